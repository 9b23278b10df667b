#include "platform/file_below_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

namespace platform {

namespace {

constexpr size_t kCopyStep = 256 * 1024;

// Non-blocking, so that a named pipe in the folder is opened (and then refused) instead of
// waiting for a writer.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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

FolderIdentity IdentityOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

bool ReadFolderIdentity(int fd, FolderIdentity& rOut, int& nError) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    nError = errno;
    return false;
  }
  rOut = IdentityOf(info);
  return true;
}

// The folder strName in dirFd, not followed when it is a link: ELOOP then, ENOTDIR for
// anything else that is not a folder.
int OpenFolderIn(int dirFd, const char* szName, int& nError) {
  const int fd = openat(dirFd, szName, kFolderFlags);
  if (fd >= 0) return fd;
  nError = errno;
  struct stat info {};
  if (nError == ENOTDIR && fstatat(dirFd, szName, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
    nError = ELOOP;
  return -1;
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

enum class KernelCopy { kDone, kUnsupported, kFailed };

// Copies from rnOffset to the end in the kernel, fdOut written from where it stands.
// kUnsupported where the kernel cannot copy between these two files (rnOffset then says how
// far it got).
KernelCopy CopyInKernel(int fdIn, int fdOut, off_t& rnOffset, int& nError) {
  for (;;) {
    const ssize_t nCopied = copy_file_range(fdIn, &rnOffset, fdOut, nullptr, kCopyStep * 16, 0);
    if (nCopied > 0) continue;
    if (nCopied == 0) return KernelCopy::kDone;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM)
      return KernelCopy::kUnsupported;
    nError = errno;
    return KernelCopy::kFailed;
  }
}

bool CopyThroughBuffer(int fdIn, int fdOut, off_t nOffset, int& nError) {
  std::unique_ptr<char[]> spBuffer(new char[kCopyStep]);
  for (;;) {
    const ssize_t nGot = pread(fdIn, spBuffer.get(), kCopyStep, nOffset);
    if (nGot < 0 && errno == EINTR) continue;
    if (nGot < 0) {
      nError = errno;
      return false;
    }
    if (nGot == 0) return true;
    if (!WriteAll(fdOut, spBuffer.get(), static_cast<size_t>(nGot), nError)) return false;
    nOffset += nGot;
  }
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

bool ReadFolderAncestry(const std::string& strPath, std::vector<FolderIdentity>& rOut, int& nError) {
  rOut.clear();
  nError = 0;
  int fd = open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    nError = errno;
    return false;
  }
  // Up through ".." until a folder is its own parent: "/".
  for (;;) {
    FolderIdentity identity;
    if (!ReadFolderIdentity(fd, identity, nError)) break;
    if (!rOut.empty() && rOut.back() == identity) break;
    rOut.push_back(identity);
    const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
      nError = errno;
      break;
    }
    close(fd);
    fd = parent;
  }
  close(fd);
  return nError == 0;
}

bool HeldFolder::OpenFromRoot(const std::string& strPath, HeldFolder* pParent, std::vector<FolderIdentity>& rChain,
                              std::string& rStrElement, int& nError) {
  nError = 0;
  rChain.clear();
  rStrElement.clear();
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  if (strPath.empty() || strPath[0] != '/') {
    nError = EINVAL;
    return false;
  }
  int current = open("/", kFolderFlags);
  if (current < 0) {
    nError = errno;
    return false;
  }
  int parent = -1;
  FolderIdentity identity;
  bool bOk = ReadFolderIdentity(current, identity, nError);
  if (bOk) rChain.push_back(identity);
  size_t nStart = 1;
  while (bOk) {
    const size_t nSlash = strPath.find('/', nStart);
    rStrElement = strPath.substr(nStart, nSlash == std::string::npos ? std::string::npos : nSlash - nStart);
    if (rStrElement.empty() || rStrElement == "." || rStrElement == "..") {
      nError = EINVAL;
      bOk = false;
      break;
    }
    const int next = OpenFolderIn(current, rStrElement.c_str(), nError);
    if (next < 0 || !ReadFolderIdentity(next, identity, nError)) {
      if (next >= 0) close(next);
      bOk = false;
      break;
    }
    rChain.push_back(identity);
    if (parent >= 0) close(parent);
    parent = current;
    current = next;
    if (nSlash == std::string::npos) break;
    nStart = nSlash + 1;
    // A trailing "/" leaves an empty last element, refused above.
  }
  if (!bOk) {
    close(current);
    if (parent >= 0) close(parent);
    return false;
  }
  rStrElement.clear();
  m_fd = current;
  if (pParent != nullptr) {
    if (pParent->m_fd >= 0) close(pParent->m_fd);
    pParent->m_fd = parent;
  } else if (parent >= 0) {
    close(parent);
  }
  return true;
}

bool HeldFolder::OpenChild(const HeldFolder& parent, const std::string& strName, FolderIdentity& rOut, int& nError) {
  nError = 0;
  if (m_fd >= 0) close(m_fd);
  m_fd = OpenFolderIn(parent.m_fd, strName.c_str(), nError);
  if (m_fd < 0) return false;
  if (ReadFolderIdentity(m_fd, rOut, nError)) return true;
  close(m_fd);
  m_fd = -1;
  return false;
}

bool HeldFolder::OpenChildIfSame(const HeldFolder& parent, const std::string& strName, const FolderIdentity& expected,
                                 int& nError) {
  FolderIdentity identity;
  if (!OpenChild(parent, strName, identity, nError)) return false;
  if (identity == expected) return true;
  close(m_fd);
  m_fd = -1;
  nError = ESTALE;
  return false;
}

bool HeldFolder::ReadIdentity(FolderIdentity& rOut) const {
  int nError = 0;
  return m_fd >= 0 && ReadFolderIdentity(m_fd, rOut, nError);
}

bool HeldFolder::List(std::vector<FolderEntry>& rOut, int& nError) const {
  rOut.clear();
  nError = 0;
  // A listing of its own, from the start, whatever listed the folder before.
  const int fd = openat(m_fd, ".", kFolderFlags);
  if (fd < 0) {
    nError = errno;
    return false;
  }
  DIR* pDir = fdopendir(fd);
  if (pDir == nullptr) {
    nError = errno;
    close(fd);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* pEntry = readdir(pDir);
    if (pEntry == nullptr) {
      nError = errno;
      break;
    }
    const std::string strName = pEntry->d_name;
    if (strName == "." || strName == "..") continue;
    FolderEntry objEntry;
    uint32_t uMode = 0;
    if (!ReadEntryIdentity(m_fd, strName.c_str(), objEntry.objIdentity, objEntry.bSettled, uMode)) {
      // Gone since it was listed: it is not there.
      if (errno == ENOENT) continue;
      nError = errno;
      break;
    }
    objEntry.strName = strName;
    objEntry.eKind = S_ISDIR(uMode)   ? FolderEntry::Kind::kFolder
                     : S_ISREG(uMode) ? FolderEntry::Kind::kRegularFile
                     : S_ISLNK(uMode) ? FolderEntry::Kind::kLink
                                      : FolderEntry::Kind::kOther;
    rOut.push_back(std::move(objEntry));
  }
  closedir(pDir);
  return nError == 0;
}

bool HeldFolder::RemoveFileIfUnchanged(const std::string& strName, const FileIdentity& expected, int& nError) const {
  nError = 0;
  // Opened to read its identity: a name swapped for a link or a folder since is not opened.
  const int fd = openat(m_fd, strName.c_str(), kReadFlags);
  if (fd < 0) {
    nError = errno;
    return false;
  }
  FileIdentity identity;
  bool bSettled = false;
  struct stat info {};
  const bool bRead = ReadOpenFileIdentity(fd, identity, bSettled) && fstat(fd, &info) == 0;
  close(fd);
  if (!bRead) {
    nError = EIO;
    return false;
  }
  if (!S_ISREG(info.st_mode) || !(identity == expected)) {
    nError = ESTALE;
    return false;
  }
  if (unlinkat(m_fd, strName.c_str(), 0) == 0) return true;
  nError = errno;
  return false;
}

bool HeldFolder::RemoveFolderIfEmpty(const std::string& strName, const FolderIdentity& expected, int& nError) const {
  nError = 0;
  struct stat info {};
  if (fstatat(m_fd, strName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    nError = errno;
    return false;
  }
  if (!S_ISDIR(info.st_mode) || !(IdentityOf(info) == expected)) {
    nError = ESTALE;
    return false;
  }
  if (unlinkat(m_fd, strName.c_str(), AT_REMOVEDIR) == 0) return true;
  nError = errno == EEXIST ? ENOTEMPTY : errno;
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

bool ReadOnlyFile::CopyInto(const HeldFolder& folder, const std::string& strName, int& nError) const {
  nError = 0;
  const int fdOut =
      openat(folder.Descriptor(), strName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fdOut < 0) {
    nError = errno;
    return false;
  }
  const bool bOk = CopyIntoOpened(fdOut, nError);
  if (!bOk) unlinkat(folder.Descriptor(), strName.c_str(), 0);
  return bOk;
}

bool ReadOnlyFile::CopyIntoOpened(int fdOut, int& nError) const {
  off_t nOffset = 0;
  const KernelCopy eCopy = CopyInKernel(m_fd, fdOut, nOffset, nError);
  bool bOk = eCopy == KernelCopy::kDone ||
             (eCopy == KernelCopy::kUnsupported && CopyThroughBuffer(m_fd, fdOut, nOffset, nError));
  if (close(fdOut) != 0 && bOk) {
    nError = errno;
    bOk = false;
  }
  return bOk;
}

}  // namespace platform
