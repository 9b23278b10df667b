#include "platform/file_below_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/file_copy.h"
#include "platform/regular_file_open.h"

namespace platform {

namespace {

// The file is first only looked at (nothing at its name is opened: not a named pipe's other
// end, not a device's driver) and opened once it is shown to be a regular file: see
// regular_file_open.h.
constexpr int kLookFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int kWalkedFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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
      fd = openat(current, strName.c_str(), bLast ? kLookFlags : kWalkedFolderFlags);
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

// With bNoMounts, openat2 crosses no mount on the way either; the walk does, and the caller
// then looks at the mount of what it opened. A path longer than the system takes in one call
// (PATH_MAX) is walked too: an unpacked layer may hold one, each of its names short.
int OpenWithoutLinks(int dirFd, const std::string& strRel, bool bNoMounts) {
  if (g_bOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kLookFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | (bNoMounts ? RESOLVE_NO_XDEV : 0);
    const long fd = syscall(SYS_openat2, dirFd, strRel.c_str(), &how, sizeof(how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != ENAMETOOLONG)) return static_cast<int>(fd);
    if (errno != ENAMETOOLONG) g_bOpenat2.store(false, std::memory_order_relaxed);
  }
  return OpenByWalking(dirFd, strRel);
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() {
  if (m_fd >= 0) close(m_fd);
}

bool ReadOnlyFile::OpenBelow(const HeldFolder& folder, const std::string& strRelPath, int& nError) {
  return Open(folder, strRelPath, nullptr, nError);
}

bool ReadOnlyFile::OpenBelow(const HeldFolder& folder, const std::string& strRelPath, const MountPlace& mount,
                             int& nError) {
  return Open(folder, strRelPath, &mount, nError);
}

bool ReadOnlyFile::Open(const HeldFolder& folder, const std::string& strRelPath, const MountPlace* pMount,
                        int& nError) {
  nError = 0;
  Forget();
  const int fdLooked = OpenWithoutLinks(folder.Descriptor(), strRelPath, pMount != nullptr);
  if (fdLooked < 0) {
    nError = errno;
    return false;
  }
  struct stat info {};
  MountPlace objPlace;
  // Decided on the file looked at: the walk (and a mount made on the file itself) is caught
  // here, and only a regular file is opened.
  if (IsOpenRegularFile(fdLooked, &info, nError) && pMount != nullptr &&
      ReadOpenMountPlace(fdLooked, objPlace, nError) && (objPlace.bMountRoot || objPlace.uMountId != pMount->uMountId))
    nError = EXDEV;
  const int fd =
      nError == 0 ? OpenLookedAtFile(fdLooked, O_RDONLY, folder.Descriptor(), strRelPath.c_str(), nError) : -1;
  close(fdLooked);
  if (fd < 0) return false;
  return Hold(fd, info, nError);
}

bool ReadOnlyFile::OpenPath(const std::string& strPath, int& nError) {
  nError = 0;
  Forget();
  // No file's path holds a NUL: cut there, it would name another file.
  if (strPath.find('\0') != std::string::npos) {
    nError = ENOENT;
    return false;
  }
  struct stat info {};
  const int fd = OpenRegularFile(AT_FDCWD, strPath.c_str(), O_RDONLY, nError, 0, &info);
  return fd >= 0 && Hold(fd, info, nError);
}

void ReadOnlyFile::Forget() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_uSize = 0;
  m_uOwner = 0;
}

bool ReadOnlyFile::Hold(int fd, const struct stat& rInfo, int nError) {
  if (nError != 0) {
    close(fd);
    return false;
  }
  m_fd = fd;
  m_uSize = static_cast<uint64_t>(rInfo.st_size);
  m_uOwner = static_cast<uint32_t>(rInfo.st_uid);
  return true;
}

bool ReadOnlyFile::ReadIdentity(FileIdentity& rOut) const {
  bool bSettled = false;
  return ReadIdentity(rOut, bSettled);
}

bool ReadOnlyFile::ReadIdentity(FileIdentity& rOut, bool& rbSettled) const {
  rbSettled = false;
  return m_fd >= 0 && ReadOpenFileIdentity(m_fd, rOut, rbSettled);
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

bool ReadOnlyFile::Flush(int& nError) const {
  nError = 0;
  if (fsync(m_fd) == 0) return true;
  nError = errno;
  return false;
}

bool ReadOnlyFile::LinkInto(const HeldFolder& folder, const std::string& strName, int& nError) const {
  nError = 0;
  // The descriptor's entry in /proc names the open file itself; where /proc is missing, the
  // empty-path form does the same for a process allowed to use it.
  char szSelf[64];
  std::snprintf(szSelf, sizeof(szSelf), "/proc/self/fd/%d", m_fd);
  if (linkat(AT_FDCWD, szSelf, folder.Descriptor(), strName.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  nError = errno;
  if (nError != ENOENT || linkat(m_fd, "", folder.Descriptor(), strName.c_str(), AT_EMPTY_PATH) != 0) return false;
  nError = 0;
  return true;
}

bool ReadOnlyFile::CopyInto(const HeldFolder& folder, const std::string& strName, int& nError,
                            const std::function<bool()>& fnGoOn, FileIdentity* pMade) const {
  nError = 0;
  if (!IsSingleName(strName)) {
    nError = EINVAL;
    return false;
  }
  const int fdOut = openat(folder.Descriptor(), strName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           kCopyModeWhileWritten);
  if (fdOut < 0) {
    nError = errno;
    return false;
  }
  bool bOk = CopyFileKeepingHoles(m_fd, fdOut, nError, fnGoOn);
  bool bSettled = false;
  if (bOk && pMade != nullptr && !ReadOpenFileIdentity(fdOut, *pMade, bSettled)) {
    nError = errno;
    bOk = false;
  }
  if (close(fdOut) != 0 && bOk) {
    nError = errno;
    bOk = false;
  }
  if (!bOk) unlinkat(folder.Descriptor(), strName.c_str(), 0);
  return bOk;
}

}  // namespace platform
