/*
 * Opens a file by path and hands its descriptor to ResizeFileAt, which picks between reserving
 * blocks and truncating; the path version closes the descriptor on success and failure alike.
 */
#include "platform/file_resize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

namespace {

std::string ErrnoText(int nError) { return std::error_code(nError, std::generic_category()).message(); }

}  // namespace

EResizeFile ResizeFile(const std::string& strPath, uint64_t uSize, std::string& strCause) {
  strCause.clear();
  const int fd = ::open(strPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    strCause = ErrnoText(errno);
    return EResizeFile::kCannotOpen;
  }
  const EResizeFile eResult = ResizeFileAt(fd, uSize, strCause);
  ::close(fd);
  return eResult;
}

EResizeFile ResizeFileAt(int fd, uint64_t uSize, std::string& strCause) {
  strCause.clear();
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    strCause = ErrnoText(errno);
    return EResizeFile::kCannotResize;
  }
  const off_t nOld = info.st_size;
  const off_t nNew = static_cast<off_t>(uSize);
  // Growing from 100 to 150 bytes reserves 50 from offset 100; an equal size goes to ftruncate
  // below, since posix_fallocate rejects a length of zero.
  if (nNew > nOld) {
    // Blocks, not a hole: a store into a hole that the disk cannot fill kills the process.
    const int nError = posix_fallocate(fd, nOld, nNew - nOld);
    if (nError == 0) return EResizeFile::kResized;
    // posix_fallocate returns its error instead of setting errno.
    strCause = ErrnoText(nError);
    // A failed reservation may already have lengthened the file, so it is cut back to its old
    // size.
    if (ftruncate(fd, nOld) != 0) strCause += "; the file may have grown";
    return EResizeFile::kCannotResize;
  }
  if (ftruncate(fd, nNew) != 0) {
    strCause = ErrnoText(errno);
    return EResizeFile::kCannotResize;
  }
  return EResizeFile::kResized;
}

}  // namespace platform
