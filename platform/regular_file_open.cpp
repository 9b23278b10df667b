#include "platform/regular_file_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW;
constexpr int kWalkedFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Cleared once the kernel (or a filter in front of it) refuses openat2: the walk below does
// the same one element at a time.
std::atomic<bool> g_bOpenat2{true};

// Each folder on the way is opened without following a link, from the one before it, and
// the file last, as OpenRegularFile opens it.
int OpenByWalking(int dirFd, const std::string& strRel) {
  int current = dirFd;
  size_t nStart = 0;
  for (;;) {
    const size_t nSlash = strRel.find('/', nStart);
    const bool bLast = nSlash == std::string::npos;
    const std::string strName = strRel.substr(nStart, bLast ? std::string::npos : nSlash - nStart);
    nStart = nSlash + 1;
    int fd = -1;
    int nError = 0;
    if (strName == "..") {
      nError = EXDEV;
    } else if (strName.empty() || strName == ".") {
      if (!bLast) continue;
      nError = EINVAL;
    } else {
      fd = openat(current, strName.c_str(), bLast ? NeverWaitingFlags(kReadFlags) : kWalkedFolderFlags);
      if (fd < 0) nError = errno;
    }
    if (current != dirFd) close(current);
    if (fd < 0 || bLast) {
      errno = nError;
      return fd;
    }
    current = fd;
  }
}

}  // namespace

int NeverWaitingFlags(int nFlags) { return nFlags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY; }

int KeepIfRegularFile(int fd, struct stat* pInfo, int& nError) {
  if (fd < 0) {
    // What only another kind of file answers an open with.
    nError = errno == ENXIO ? kNotARegularFile : errno;
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    nError = errno;
  } else if (!S_ISREG(info.st_mode)) {
    nError = kNotARegularFile;
  } else {
    if (pInfo != nullptr) *pInfo = info;
    return fd;
  }
  close(fd);
  return -1;
}

int OpenRegularFile(int nDirFd, const char* pszPath, int nFlags, int& nError, unsigned int nMode, struct stat* pInfo) {
  const bool bMake = (nFlags & O_CREAT) != 0;
  const bool bOnlyNew = bMake && (nFlags & O_EXCL) != 0;
  const int nOpenThere = NeverWaitingFlags(nFlags & ~(O_CREAT | O_EXCL));
  // Mostly the file is there: one open. Where it is missing it is made exclusively, and one
  // made by another meanwhile is opened as it is.
  int fd = bOnlyNew ? -1 : openat(nDirFd, pszPath, nOpenThere);
  if ((fd < 0 && errno == ENOENT && bMake) || bOnlyNew) {
    fd = openat(nDirFd, pszPath, NeverWaitingFlags(nFlags | O_EXCL), static_cast<mode_t>(nMode));
    if (fd < 0 && errno == EEXIST && !bOnlyNew) fd = openat(nDirFd, pszPath, nOpenThere);
  }
  return KeepIfRegularFile(fd, pInfo, nError);
}

int OpenRegularFileBelow(int nDirFd, const std::string& strRelPath, bool bNoMounts, bool& rbMountsChecked, int& nError,
                         struct stat* pInfo) {
  rbMountsChecked = false;
  if (g_bOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(NeverWaitingFlags(kReadFlags));
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | (bNoMounts ? RESOLVE_NO_XDEV : 0);
    const long fd = syscall(SYS_openat2, nDirFd, strRelPath.c_str(), &how, sizeof(how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != ENAMETOOLONG)) {
      rbMountsChecked = bNoMounts;
      return KeepIfRegularFile(static_cast<int>(fd), pInfo, nError);
    }
    // A path longer than the system takes in one call (PATH_MAX) is walked: an unpacked
    // layer may hold one, each of its names short.
    if (errno != ENAMETOOLONG) g_bOpenat2.store(false, std::memory_order_relaxed);
  }
  return KeepIfRegularFile(OpenByWalking(nDirFd, strRelPath), pInfo, nError);
}

const char* WhyNotOpened(int nError) {
  return nError == kNotARegularFile ? "it is not a regular file" : std::strerror(nError);
}

}  // namespace platform
