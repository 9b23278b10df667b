#include "platform/file_below_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace platform {

namespace {

constexpr size_t kCopyStep = 256 * 1024;

// Non-blocking, so that a named pipe in the folder is opened (and then refused) instead of
// waiting for a writer.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Cleared once the kernel (or a filter in front of it) refuses openat2: the walk below does
// the same one element at a time.
std::atomic<bool> g_bOpenat2{true};

// Each folder on the way is opened without following a link, from the one before it.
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
      fd = openat(current, strName.c_str(), bLast ? kReadFlags : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

int OpenWithoutLinks(int dirFd, const std::string& strRel) {
  if (g_bOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kReadFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, dirFd, strRel.c_str(), &how, sizeof(how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    g_bOpenat2.store(false, std::memory_order_relaxed);
  }
  return OpenByWalking(dirFd, strRel);
}

bool WriteAll(int fd, const char* pData, size_t nSize, int& nError) {
  while (nSize > 0) {
    const ssize_t nWritten = write(fd, pData, nSize);
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) {
      nError = nWritten < 0 ? errno : EIO;
      return false;
    }
    pData += nWritten;
    nSize -= static_cast<size_t>(nWritten);
  }
  return true;
}

}  // namespace

HeldFolder::~HeldFolder() {
  if (m_fd >= 0) close(m_fd);
}

bool HeldFolder::Open(const std::string& strPath, int& nError) {
  nError = 0;
  if (m_fd >= 0) close(m_fd);
  m_fd = open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (m_fd >= 0) return true;
  nError = errno;
  // A link to a folder is refused as "not a folder"; it is named as the link it is.
  struct stat info {};
  if (nError == ENOTDIR && lstat(strPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) nError = ELOOP;
  return false;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (m_fd >= 0) close(m_fd);
}

bool ReadOnlyFile::OpenBelow(const HeldFolder& folder, const std::string& strRelPath, int& nError) {
  nError = 0;
  if (m_fd >= 0) close(m_fd);
  m_uSize = 0;
  m_fd = OpenWithoutLinks(folder.Descriptor(), strRelPath);
  if (m_fd < 0) {
    nError = errno;
    return false;
  }
  struct stat info {};
  if (fstat(m_fd, &info) != 0)
    nError = errno;
  else if (!S_ISREG(info.st_mode))
    nError = EINVAL;
  if (nError != 0) {
    close(m_fd);
    m_fd = -1;
    return false;
  }
  m_uSize = static_cast<uint64_t>(info.st_size);
  return true;
}

bool ReadOnlyFile::ReadIdentity(FileIdentity& rOut) const {
  bool bSettled = false;
  return m_fd >= 0 && ReadOpenFileIdentity(m_fd, rOut, bSettled);
}

bool ReadOnlyFile::Read(void* pBuffer, size_t nSize, size_t& nRead, int& nError) {
  nRead = 0;
  for (;;) {
    const ssize_t nGot = read(m_fd, pBuffer, nSize);
    if (nGot >= 0) {
      nRead = static_cast<size_t>(nGot);
      return true;
    }
    if (errno != EINTR) {
      nError = errno;
      return false;
    }
  }
}

bool ReadOnlyFile::LinkAs(const std::string& strTarget, int& nError) const {
  nError = 0;
  // The descriptor's entry in /proc names the open file itself; where /proc is missing, the
  // empty-path form does the same for a process allowed to use it.
  char szSelf[64];
  std::snprintf(szSelf, sizeof(szSelf), "/proc/self/fd/%d", m_fd);
  if (linkat(AT_FDCWD, szSelf, AT_FDCWD, strTarget.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  nError = errno;
  if (nError != ENOENT || linkat(m_fd, "", AT_FDCWD, strTarget.c_str(), AT_EMPTY_PATH) != 0) return false;
  nError = 0;
  return true;
}

bool ReadOnlyFile::CopyTo(const std::string& strTarget, int& nError) const {
  nError = 0;
  const int fdOut = open(strTarget.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fdOut < 0) {
    nError = errno;
    return false;
  }
  std::unique_ptr<char[]> spBuffer(new char[kCopyStep]);
  off_t nOffset = 0;
  bool bOk = true;
  for (;;) {
    const ssize_t nGot = pread(m_fd, spBuffer.get(), kCopyStep, nOffset);
    if (nGot < 0 && errno == EINTR) continue;
    if (nGot < 0) {
      nError = errno;
      bOk = false;
      break;
    }
    if (nGot == 0) break;
    if (!WriteAll(fdOut, spBuffer.get(), static_cast<size_t>(nGot), nError)) {
      bOk = false;
      break;
    }
    nOffset += nGot;
  }
  if (close(fdOut) != 0 && bOk) {
    nError = errno;
    bOk = false;
  }
  if (!bOk) unlink(strTarget.c_str());
  return bOk;
}

}  // namespace platform
