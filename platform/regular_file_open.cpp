#include "platform/regular_file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// What only looks at a name: no link followed where the caller follows none.
int LookFlags(int nFlags) { return O_PATH | O_CLOEXEC | (nFlags & O_NOFOLLOW); }

}  // namespace

int NeverWaitingFlags(int nFlags) { return nFlags | O_NONBLOCK | O_CLOEXEC; }

bool IsOpenRegularFile(int fd, struct stat* pInfo, int& nError) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    nError = errno;
    return false;
  }
  if (pInfo != nullptr) *pInfo = info;
  if (S_ISREG(info.st_mode)) return true;
  // Only a look that follows no link holds one: refused as an open that follows none is.
  nError = S_ISLNK(info.st_mode) ? ELOOP : kNotARegularFile;
  return false;
}

int OpenLookedAtFile(int fdLooked, int nFlags, int nDirFd, const char* pszPath, int& nError) {
  // The file is there already: nothing is made, and the entry in /proc is a link to follow.
  const int nOpen = NeverWaitingFlags(nFlags & ~(O_CREAT | O_EXCL | O_NOFOLLOW));
  char szSelf[64];
  std::snprintf(szSelf, sizeof(szSelf), "/proc/self/fd/%d", fdLooked);
  int fd = open(szSelf, nOpen);
  if (fd >= 0 || errno != ENOENT) {
    if (fd < 0) nError = errno;
    return fd;
  }
  fd = openat(nDirFd, pszPath, nOpen | O_NOFOLLOW);
  if (fd < 0) {
    nError = errno;
    return -1;
  }
  struct stat looked {};
  struct stat opened {};
  if (fstat(fdLooked, &looked) == 0 && fstat(fd, &opened) == 0 && looked.st_dev == opened.st_dev &&
      looked.st_ino == opened.st_ino)
    return fd;
  nError = ESTALE;
  close(fd);
  return -1;
}

int OpenRegularFile(int nDirFd, const char* pszPath, int nFlags, int& nError, unsigned int nMode, struct stat* pInfo) {
  int fdLooked = openat(nDirFd, pszPath, LookFlags(nFlags));
  if (fdLooked < 0 && errno == ENOENT && (nFlags & O_CREAT) != 0) {
    const int fd = openat(nDirFd, pszPath, NeverWaitingFlags(nFlags | O_EXCL), static_cast<mode_t>(nMode));
    if (fd >= 0) {
      if (IsOpenRegularFile(fd, pInfo, nError)) return fd;
      close(fd);
      return -1;
    }
    if (errno != EEXIST || (nFlags & O_EXCL) != 0) {
      nError = errno;
      return -1;
    }
    // Made by another meanwhile: looked at as it is.
    fdLooked = openat(nDirFd, pszPath, LookFlags(nFlags));
  }
  if (fdLooked < 0) {
    nError = errno;
    return -1;
  }
  int fd = -1;
  if ((nFlags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
    nError = EEXIST;
  else if (IsOpenRegularFile(fdLooked, pInfo, nError))
    fd = OpenLookedAtFile(fdLooked, nFlags, nDirFd, pszPath, nError);
  close(fdLooked);
  return fd;
}

const char* WhyNotOpened(int nError) {
  return nError == kNotARegularFile ? "it is not a regular file" : std::strerror(nError);
}

}  // namespace platform
