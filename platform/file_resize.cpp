#include "platform/file_resize.h"

#include <fcntl.h>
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
  const bool bResized = ftruncate(fd, static_cast<off_t>(uSize)) == 0;
  if (!bResized) strCause = ErrnoText(errno);
  ::close(fd);
  return bResized ? EResizeFile::kResized : EResizeFile::kCannotResize;
}

}  // namespace platform
