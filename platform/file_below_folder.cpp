#include "platform/file_below_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_copy.h"
#include "platform/regular_file_open.h"

namespace platform {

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
  struct stat info {};
  bool bMountsChecked = false;
  const int fd =
      OpenRegularFileBelow(folder.Descriptor(), strRelPath, pMount != nullptr, bMountsChecked, nError, &info);
  if (fd < 0) return false;
  // Where the path was walked, mounts on the way were crossed: the file opened is looked at.
  MountPlace objPlace;
  if (pMount != nullptr && !bMountsChecked && ReadOpenMountPlace(fd, objPlace, nError) &&
      (objPlace.bMountRoot || objPlace.uMountId != pMount->uMountId))
    nError = EXDEV;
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
                            const std::function<bool()>& fnGoOn,
                            const std::function<bool(int fdMade, int& nError)>& fnMade) const {
  nError = 0;
  if (!IsSingleName(strName)) {
    nError = EINVAL;
    return false;
  }
  const int fdOut = openat(folder.Descriptor(), strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           kCopyModeWhileWritten);
  if (fdOut < 0) {
    nError = errno;
    return false;
  }
  bool bOk = CopyFileKeepingHoles(m_fd, fdOut, nError, fnGoOn) && (!fnMade || fnMade(fdOut, nError));
  if (close(fdOut) != 0 && bOk) {
    nError = errno;
    bOk = false;
  }
  if (!bOk) unlinkat(folder.Descriptor(), strName.c_str(), 0);
  return bOk;
}

}  // namespace platform
