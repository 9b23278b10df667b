#include "platform/file_below_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/file_replace.h"
#include "platform/random_source.h"

namespace platform {

namespace {

constexpr size_t kCopyStep = 256 * 1024;
// A copy is private while it is written, and given the file's permission bits (without
// set-user-ID, set-group-ID and sticky: a copy never runs as anyone else) once whole.
constexpr mode_t kCopyMode = 0600;
constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;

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

// statx of szName in dirFd (the folder itself for an empty name), no link followed and no
// automount set off.
bool ReadMountPlaceAt(int dirFd, const char* szName, MountPlace& rOut, int& nError) {
  struct statx info {};
  const int nFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (szName[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(dirFd, szName, nFlags, STATX_MNT_ID, &info) != 0) {
    nError = errno;
    return false;
  }
  if ((info.stx_mask & STATX_MNT_ID) == 0 || (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    nError = ENOSYS;
    return false;
  }
  rOut.uMountId = info.stx_mnt_id;
  rOut.bMountRoot = (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return true;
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

bool WriteAllAt(int fd, const char* pData, size_t nSize, off_t nOffset, int& nError) {
  while (nSize > 0) {
    const ssize_t nWritten = pwrite(fd, pData, nSize, nOffset);
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) {
      nError = nWritten < 0 ? errno : EIO;
      return false;
    }
    pData += nWritten;
    nOffset += nWritten;
    nSize -= static_cast<size_t>(nWritten);
  }
  return true;
}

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
// write) where it can, else through memory. ENODATA when fdIn holds fewer bytes than nSize.
bool CopyData(int fdIn, int fdOut, off_t nSize, int& nError) {
  bool bKernel = true;
  std::unique_ptr<char[]> spBuffer;
  off_t nAt = 0;
  while (nAt < nSize) {
    off_t nHole = 0;
    if (!FindData(fdIn, nAt, nSize, nAt, nHole, nError)) return false;
    while (nAt < nHole) {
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
      if (!WriteAllAt(fdOut, spBuffer.get(), static_cast<size_t>(nGot), nAt, nError)) return false;
      nAt += nGot;
    }
  }
  return true;
}

// The private name a file of a game's folder is moved to while its removal checks it:
// hidden, ours by its prefix, and with 64 random bits from the system's random source, so
// that no file of the game's has it. Empty when the system gives no random bytes.
std::string AsideName() {
  uint64_t uRandom = 0;
  if (!FillRandomBytes(&uRandom, sizeof(uRandom))) return std::string();
  char szName[48];
  std::snprintf(szName, sizeof(szName), ".velmora-removing-%016llx", static_cast<unsigned long long>(uRandom));
  return szName;
}

// Moves the entry strName of the folder to a free private name, given in rStrAside, in one
// rename. Where the file system cannot refuse to replace in the rename, a plain one does:
// the name is ours and random. (A link and then a removal of strName, as
// RenameWithoutReplacingIn falls back to, would remove a file renamed over it in between.)
bool MoveAside(int dirFd, const std::string& strName, std::string& rStrAside, int& nError) {
  for (int nTry = 0; nTry < 8; ++nTry) {
    rStrAside = AsideName();
    if (rStrAside.empty()) {
      nError = EIO;
      return false;
    }
    if (renameat2(dirFd, strName.c_str(), dirFd, rStrAside.c_str(), RENAME_NOREPLACE) == 0) return true;
    nError = errno;
    if (nError == EINVAL || nError == ENOSYS || nError == ENOTSUP) {
      if (renameat(dirFd, strName.c_str(), dirFd, rStrAside.c_str()) == 0) return true;
      nError = errno;
    }
    if (nError != EEXIST) return false;
  }
  return false;
}

// Whether the entry strName of the folder is a regular file of that identity (no link
// followed); else false with nError, ESTALE for another file. Without bChangeTime its
// change time is not compared.
bool IsFileOf(int dirFd, const std::string& strName, const FileIdentity& expected, bool bChangeTime, int& nError) {
  FileIdentity identity;
  bool bSettled = false;
  uint32_t uMode = 0;
  if (!ReadEntryIdentity(dirFd, strName.c_str(), identity, bSettled, uMode)) {
    nError = errno;
    return false;
  }
  if (!bChangeTime) {
    identity.nChangedSec = expected.nChangedSec;
    identity.nChangedNsec = expected.nChangedNsec;
  }
  if (S_ISREG(uMode) && identity == expected) return true;
  nError = ESTALE;
  return false;
}

}  // namespace

HeldFolder::~HeldFolder() {
  if (m_fd >= 0) close(m_fd);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

bool HeldFolder::OpenFollowingLinks(const std::string& strPath, int& nError) {
  nError = 0;
  if (m_fd >= 0) close(m_fd);
  m_fd = open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_fd >= 0) return true;
  nError = errno;
  return false;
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

bool HeldFolder::ReadMountPlace(MountPlace& rOut, int& nError) const {
  nError = 0;
  return ReadMountPlaceAt(m_fd, "", rOut, nError);
}

bool HeldFolder::ReadEntryMountPlace(const std::string& strName, MountPlace& rOut, int& nError) const {
  nError = 0;
  if (strName.empty()) {
    nError = EINVAL;
    return false;
  }
  return ReadMountPlaceAt(m_fd, strName.c_str(), rOut, nError);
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

bool HeldFolder::RemoveFileIfUnchanged(const std::string& strName, const FileIdentity& expected,
                                       std::string& rStrKeptAs, int& nError) const {
  nError = 0;
  rStrKeptAs.clear();
  // A file written since is not even moved.
  if (!IsFileOf(m_fd, strName, expected, true, nError)) return false;
  // Off its name first, so that the file checked is the file removed: a file the game puts
  // under the name from now on (written aside and renamed over it) finds the name free.
  std::string strAside;
  if (!MoveAside(m_fd, strName, strAside, nError)) return false;
  // The move stamps the change time itself: what was moved is the file looked at when it is
  // the same inode with the same size and modification time.
  if (IsFileOf(m_fd, strAside, expected, false, nError)) {
    if (unlinkat(m_fd, strAside.c_str(), 0) == 0) return true;
    nError = errno;
  }
  // The game put another file under the name between the look and the move (or the file
  // could not go): it goes back, unless yet another took the name meanwhile, which stays
  // there as the newest; this one then stays under the private name.
  int nBack = 0;
  if (!RenameWithoutReplacingIn(m_fd, strAside, strName, nBack)) rStrKeptAs = strAside;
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
      openat(folder.Descriptor(), strName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCopyMode);
  if (fdOut < 0) {
    nError = errno;
    return false;
  }
  const bool bOk = CopyIntoOpened(fdOut, nError);
  if (!bOk) unlinkat(folder.Descriptor(), strName.c_str(), 0);
  return bOk;
}

bool ReadOnlyFile::CopyIntoOpened(int fdOut, int& nError) const {
  struct stat source {};
  bool bOk = fstat(m_fd, &source) == 0;
  if (!bOk) nError = errno;
  // The holes at its end too: the copy's size is the file's.
  bOk = bOk && CopyData(m_fd, fdOut, source.st_size, nError);
  if (bOk && ftruncate(fdOut, source.st_size) != 0) {
    nError = errno;
    bOk = false;
  }
  // Whole only while the file still holds all it held: one that shrank in a hole since it was
  // read would otherwise pass with zeros where it ends.
  struct stat after {};
  if (bOk && (fstat(m_fd, &after) != 0 || after.st_size < source.st_size)) {
    nError = ENODATA;
    bOk = false;
  }
  // A file system that keeps no mode of each file (the FAT family: its mount gives one to
  // all) refuses the change; the copy keeps the mode it gives.
  if (bOk && fchmod(fdOut, source.st_mode & kPermissionBits) != 0 && errno != EPERM && errno != EOPNOTSUPP) {
    nError = errno;
    bOk = false;
  }
  if (close(fdOut) != 0 && bOk) {
    nError = errno;
    bOk = false;
  }
  return bOk;
}

}  // namespace platform
