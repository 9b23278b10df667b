#include "platform/regular_file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace platform {

int NeverWaitingFlags(int nFlags) { return nFlags | O_NONBLOCK | O_CLOEXEC; }

bool IsOpenRegularFile(int fd, struct stat* pInfo, int& nError) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    nError = errno;
    return false;
  }
  if (pInfo != nullptr) *pInfo = info;
  if (S_ISREG(info.st_mode)) return true;
  nError = kNotARegularFile;
  return false;
}

int OpenRegularFile(int nDirFd, const char* pszPath, int nFlags, int& nError, unsigned int nMode, struct stat* pInfo) {
  const int fd = openat(nDirFd, pszPath, NeverWaitingFlags(nFlags), static_cast<mode_t>(nMode));
  if (fd < 0) {
    nError = errno;
    return -1;
  }
  if (IsOpenRegularFile(fd, pInfo, nError)) return fd;
  close(fd);
  return -1;
}

const char* WhyNotOpened(int nError) {
  return nError == kNotARegularFile ? "it is not a regular file" : std::strerror(nError);
}

}  // namespace platform
