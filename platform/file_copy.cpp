#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "platform/file_write.h"

namespace platform {

namespace {

constexpr size_t kCopyStep = 256 * 1024;
constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;

// Where the next data of fd lies from nFrom on, below nEnd: [rnData, rnHole); rnData is nEnd
// when only a hole is left. A file system that cannot tell holes counts it all as data.
bool FindData(int fd, off_t nFrom, off_t nEnd, off_t& rnData, off_t& rnHole, int& nError) {
  rnData = lseek(fd, nFrom, SEEK_DATA);
  if (rnData < 0) {
    if (errno == ENXIO) {
      rnData = rnHole = nEnd;
      return true;
    }
    if (errno != EINVAL && errno != EOPNOTSUPP) {
      nError = errno;
      return false;
    }
    rnData = nFrom;
    rnHole = nEnd;
    return true;
  }
  rnData = std::min(rnData, nEnd);
  if (rnData == nEnd) {
    rnHole = nEnd;
    return true;
  }
  rnHole = lseek(fd, rnData, SEEK_HOLE);
  // Gone since (the file shrank): the reads tell.
  if (rnHole < 0 || rnHole > nEnd) rnHole = nEnd;
  return true;
}

// Where the kernel cannot copy between the two files (another file system, a kind of file it
// does not copy), or cannot do it now for a source open without blocking: the copy goes on
// through memory.
bool KernelCannotCopy(int nError) {
  return nError == EXDEV || nError == EINVAL || nError == ENOSYS || nError == EOPNOTSUPP || nError == EPERM ||
         nError == EAGAIN;
}

// A source that would block is read blocking from then on: it is a regular file, opened
// without blocking only so that a named pipe put in its place is refused, not waited for.
// False when it was not open without blocking (nothing would change).
bool StopNonBlocking(int fd) {
  const int nFlags = fcntl(fd, F_GETFL);
  return nFlags >= 0 && (nFlags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, nFlags & ~O_NONBLOCK) == 0;
}

// The first nSize bytes of fdIn into fdOut at the same offsets, their data only, so that a
// hole stays a hole: in the kernel (which shares blocks where the file system copies on
// write) where it can, else through memory. ENODATA when fdIn holds fewer bytes than nSize,
// ECANCELED when fnGoOn says false before a step.
bool CopyData(int fdIn, int fdOut, off_t nSize, const std::function<bool()>& fnGoOn, int& nError) {
  bool bKernel = true;
  std::unique_ptr<char[]> spBuffer;
  off_t nAt = 0;
  while (nAt < nSize) {
    off_t nHole = 0;
    if (!FindData(fdIn, nAt, nSize, nAt, nHole, nError)) return false;
    while (nAt < nHole) {
      if (fnGoOn && !fnGoOn()) {
        nError = ECANCELED;
        return false;
      }
      const size_t nWant = static_cast<size_t>(std::min<off_t>(nHole - nAt, kCopyStep * 16));
      if (bKernel) {
        off_t nIn = nAt;
        off_t nOut = nAt;
        const ssize_t nCopied = copy_file_range(fdIn, &nIn, fdOut, &nOut, nWant, 0);
        if (nCopied > 0) {
          nAt += nCopied;
          continue;
        }
        if (nCopied < 0 && errno == EINTR) continue;
        if (nCopied < 0 && !KernelCannotCopy(errno)) {
          nError = errno;
          return false;
        }
        // Also an end before the size: some file systems end the kernel's copy early, and
        // a read tells whether the file has really ended.
        bKernel = false;
        continue;
      }
      if (!spBuffer) spBuffer.reset(new char[kCopyStep]);
      const ssize_t nGot = pread(fdIn, spBuffer.get(), std::min(nWant, kCopyStep), nAt);
      if (nGot < 0 && (errno == EINTR || (errno == EAGAIN && StopNonBlocking(fdIn)))) continue;
      if (nGot < 0) {
        nError = errno;
        return false;
      }
      if (nGot == 0) {
        nError = ENODATA;
        return false;
      }
      if (!WriteAllAt(fdOut, spBuffer.get(), static_cast<size_t>(nGot), static_cast<uint64_t>(nAt), nError))
        return false;
      nAt += nGot;
    }
  }
  return true;
}

}  // namespace

bool CopyFileKeepingHoles(int fdIn, int fdOut, int& nError, const std::function<bool()>& fnGoOn) {
  nError = 0;
  struct stat source {};
  bool bOk = fstat(fdIn, &source) == 0;
  if (!bOk) nError = errno;
  // The holes at its end too: the copy's size is the file's.
  bOk = bOk && CopyData(fdIn, fdOut, source.st_size, fnGoOn, nError);
  if (bOk && ftruncate(fdOut, source.st_size) != 0) {
    nError = errno;
    bOk = false;
  }
  // Whole only while the file still holds all it held: one that shrank in a hole since it was
  // read would otherwise pass with zeros where it ends.
  struct stat after {};
  if (bOk && (fstat(fdIn, &after) != 0 || after.st_size < source.st_size)) {
    nError = ENODATA;
    bOk = false;
  }
  // A file system that keeps no mode of each file (the FAT family: its mount gives one to
  // all) refuses the change; the copy keeps the mode it gives.
  if (bOk && fchmod(fdOut, source.st_mode & kPermissionBits) != 0 && errno != EPERM && errno != EOPNOTSUPP) {
    nError = errno;
    bOk = false;
  }
  return bOk;
}

}  // namespace platform
