#include "platform/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "platform/file_replace.h"
#include "platform/regular_file_open.h"

namespace platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// At most this many folders of a tree being removed are held open at once, on the way down
// and back up; the others are opened again from the nearest one held, by name and identity.
constexpr size_t kMostHeldWhileRemoving = 32;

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

FolderEntry::Kind KindOf(uint32_t uMode) {
  return S_ISDIR(uMode)   ? FolderEntry::Kind::kFolder
         : S_ISREG(uMode) ? FolderEntry::Kind::kRegularFile
         : S_ISLNK(uMode) ? FolderEntry::Kind::kLink
                          : FolderEntry::Kind::kOther;
}

bool ReadEntryAt(int dirFd, const std::string& strName, FolderEntry& rOut, int& nError) {
  uint32_t uMode = 0;
  if (!ReadEntryIdentity(dirFd, strName.c_str(), rOut.objIdentity, rOut.bSettled, uMode, &rOut.uOwner, &rOut.uLinks)) {
    nError = errno;
    return false;
  }
  rOut.strName = strName;
  rOut.eKind = KindOf(uMode);
  return true;
}

bool NamesAreSingle(const std::string& strA, const std::string& strB, int& nError) {
  if (IsSingleName(strA) && IsSingleName(strB)) return true;
  nError = EINVAL;
  return false;
}

}  // namespace

bool ReadOpenMountPlace(int fd, MountPlace& rOut, int& nError) {
  nError = 0;
  return ReadMountPlaceAt(fd, "", rOut, nError);
}

bool IsSingleName(const std::string& strName) {
  return !strName.empty() && strName != "." && strName != ".." && strName.find('/') == std::string::npos &&
         strName.find('\0') == std::string::npos;
}

HeldFolder::~HeldFolder() { Close(); }

HeldFolder::HeldFolder(HeldFolder&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

void HeldFolder::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool HeldFolder::OpenFollowingLinks(const std::string& strPath, int& nError) {
  nError = 0;
  Close();
  m_fd = open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_fd >= 0) return true;
  nError = errno;
  return false;
}

bool HeldFolder::Open(const std::string& strPath, int& nError) {
  nError = 0;
  Close();
  m_fd = open(strPath.c_str(), kFolderFlags);
  if (m_fd >= 0) return true;
  nError = errno;
  // A link to a folder is refused as "not a folder"; it is named as the link it is.
  struct stat info {};
  if (nError == ENOTDIR && lstat(strPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) nError = ELOOP;
  return false;
}

bool HeldFolder::OpenChild(const HeldFolder& parent, const std::string& strName, FolderIdentity& rOut, int& nError) {
  nError = 0;
  Close();
  // "..", "." or a path would lead elsewhere than directly into the parent.
  if (!IsSingleName(strName)) {
    nError = EINVAL;
    return false;
  }
  m_fd = OpenFolderIn(parent.m_fd, strName.c_str(), nError);
  if (m_fd < 0) return false;
  if (ReadFolderIdentity(m_fd, rOut, nError)) return true;
  Close();
  return false;
}

bool HeldFolder::OpenChildIfSame(const HeldFolder& parent, const std::string& strName, const FolderIdentity& expected,
                                 int& nError) {
  FolderIdentity identity;
  if (!OpenChild(parent, strName, identity, nError)) return false;
  if (identity == expected) return true;
  Close();
  nError = ESTALE;
  return false;
}

bool HeldFolder::MakeChild(const HeldFolder& parent, const std::string& strName, FolderIdentity& rOut, int& nError,
                           unsigned int nMode) {
  nError = 0;
  Close();
  if (!IsSingleName(strName)) {
    nError = EINVAL;
    return false;
  }
  if (mkdirat(parent.m_fd, strName.c_str(), static_cast<mode_t>(nMode)) != 0) {
    nError = errno;
    return false;
  }
  return OpenChild(parent, strName, rOut, nError);
}

bool HeldFolder::OpenOrMakeChild(const HeldFolder& parent, const std::string& strName, FolderIdentity& rOut,
                                 bool& rbMade, int& nError) {
  rbMade = false;
  if (OpenChild(parent, strName, rOut, nError)) return true;
  if (nError != ENOENT) return false;
  if (MakeChild(parent, strName, rOut, nError)) {
    rbMade = true;
    return true;
  }
  return nError == EEXIST && OpenChild(parent, strName, rOut, nError);
}

bool HeldFolder::OpenBelow(const HeldFolder& top, const std::string& strRelPath, int& nError) {
  if (!Duplicate(top, nError)) return false;
  size_t nStart = 0;
  while (nStart <= strRelPath.size()) {
    const size_t nEnd = std::min(strRelPath.find('/', nStart), strRelPath.size());
    const std::string strElement = strRelPath.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    if (strElement.empty() || strElement == ".") continue;
    HeldFolder objNext;
    FolderIdentity objIdentity;
    if (!objNext.OpenChild(*this, strElement, objIdentity, nError)) {
      Close();
      return false;
    }
    *this = std::move(objNext);
  }
  return true;
}

bool HeldFolder::Duplicate(const HeldFolder& other, int& nError) {
  nError = 0;
  Close();
  // A new open of the folder itself rather than a copy of the descriptor: what is asked of
  // the open file from now on (a flush of its file system, which reports the write errors
  // since it was opened) starts now.
  m_fd = openat(other.m_fd, ".", kFolderFlags);
  if (m_fd >= 0) return true;
  nError = errno;
  return false;
}

bool HeldFolder::ReadIdentity(FolderIdentity& rOut) const {
  int nError = 0;
  return m_fd >= 0 && ReadFolderIdentity(m_fd, rOut, nError);
}

bool HeldFolder::ReadOwner(uint32_t& ruOwner, int& nError) const {
  nError = 0;
  struct stat info {};
  if (fstat(m_fd, &info) != 0) {
    nError = errno;
    return false;
  }
  ruOwner = static_cast<uint32_t>(info.st_uid);
  return true;
}

bool HeldFolder::ReadMountPlace(MountPlace& rOut, int& nError) const {
  nError = 0;
  return ReadMountPlaceAt(m_fd, "", rOut, nError);
}

bool HeldFolder::ReadEntryMountPlace(const std::string& strName, MountPlace& rOut, int& nError) const {
  nError = 0;
  if (!IsSingleName(strName)) {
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
    if (!ReadEntryAt(m_fd, strName, objEntry, nError)) {
      // Gone since it was listed: it is not there.
      if (nError == ENOENT) {
        nError = 0;
        continue;
      }
      break;
    }
    rOut.push_back(std::move(objEntry));
  }
  closedir(pDir);
  return nError == 0;
}

bool HeldFolder::ReadEntry(const std::string& strName, FolderEntry& rOut, int& nError) const {
  nError = 0;
  if (!IsSingleName(strName)) {
    nError = EINVAL;
    return false;
  }
  return ReadEntryAt(m_fd, strName, rOut, nError);
}

bool HeldFolder::HasFolder(const std::string& strName, const FolderIdentity& expected, int& nError) const {
  FolderEntry objEntry;
  if (!ReadEntry(strName, objEntry, nError)) return false;
  if (objEntry.eKind != FolderEntry::Kind::kFolder) {
    nError = objEntry.eKind == FolderEntry::Kind::kLink ? ELOOP : ENOTDIR;
    return false;
  }
  if (FolderIdentity{objEntry.objIdentity.uDevice, objEntry.objIdentity.uInode} == expected) return true;
  nError = ESTALE;
  return false;
}

bool HeldFolder::RenameWithoutReplacing(const std::string& strFrom, const HeldFolder& to, const std::string& strTo,
                                        int& nError) const {
  nError = 0;
  if (!NamesAreSingle(strFrom, strTo, nError)) return false;
  return RenameWithoutReplacingBetween(m_fd, strFrom, to.m_fd, strTo, nError);
}

bool HeldFolder::RenameReplacing(const std::string& strFrom, const HeldFolder& to, const std::string& strTo,
                                 int& nError) const {
  nError = 0;
  if (!NamesAreSingle(strFrom, strTo, nError)) return false;
  if (renameat(m_fd, strFrom.c_str(), to.m_fd, strTo.c_str()) == 0) return true;
  nError = errno;
  return false;
}

bool HeldFolder::Swap(const std::string& strFrom, const HeldFolder& to, const std::string& strTo, int& nError) const {
  nError = 0;
  if (!NamesAreSingle(strFrom, strTo, nError)) return false;
  if (renameat2(m_fd, strFrom.c_str(), to.m_fd, strTo.c_str(), RENAME_EXCHANGE) == 0) return true;
  nError = errno;
  return false;
}

bool HeldFolder::CannotSwap(int nError) { return nError == EINVAL || nError == ENOSYS || nError == ENOTSUP; }

bool HeldFolder::CreateFile(const std::string& strName, unsigned int nMode, int& rFd, int& nError) const {
  nError = 0;
  rFd = -1;
  if (!IsSingleName(strName)) {
    nError = EINVAL;
    return false;
  }
  rFd = openat(m_fd, strName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(nMode));
  if (rFd >= 0) return true;
  nError = errno;
  return false;
}

bool HeldFolder::RemoveFile(const std::string& strName, int& nError) const {
  nError = 0;
  if (!IsSingleName(strName)) {
    nError = EINVAL;
    return false;
  }
  if (unlinkat(m_fd, strName.c_str(), 0) == 0) return true;
  nError = errno;
  return false;
}

bool HeldFolder::RemoveFolderIfEmpty(const std::string& strName, const FolderIdentity& expected, int& nError) const {
  if (!HasFolder(strName, expected, nError)) {
    if (nError == ELOOP || nError == ENOTDIR) nError = ESTALE;
    return false;
  }
  if (unlinkat(m_fd, strName.c_str(), AT_REMOVEDIR) == 0) return true;
  nError = errno == EEXIST ? ENOTEMPTY : errno;
  return false;
}

namespace {

// One folder on the way down a tree being removed: its name in the one above, its identity,
// what is left of it to look at, and its descriptor while it is among the nearest held.
struct RemovalLevel {
  std::string strName;
  FolderIdentity objIdentity;
  std::vector<FolderEntry> vecLeft;
  HeldFolder objHeld;
};

// Whether the entry of the folder below is on the tree's own mount, and not a mount's root;
// without mount ids (before Linux 5.8) whether it is on the tree's device.
bool IsOnMount(const MountPlace* pMount, const MountPlace& rPlace, bool bPlaceRead, uint64_t uDevice,
               uint64_t uTreeDevice) {
  if (pMount == nullptr) return uDevice == uTreeDevice;
  return bPlaceRead && !rPlace.bMountRoot && rPlace.uMountId == pMount->uMountId;
}

// Removes the folder rTop (an entry of parent, as it was listed or looked at) with everything
// below it, each folder entered only while it is the folder of the identity its listing gave,
// and held by its descriptor while what it holds is removed through that descriptor; each goes
// last, from the folder above, while it is still that folder. At most kMostHeldWhileRemoving
// levels are held open at once, going down and climbing back up alike.
bool RemoveFolderTree(const HeldFolder& parent, const FolderEntry& rTop, int& nError) {
  // The tree's mount is the parent's: the entry must not be a mount's root itself.
  MountPlace objMount;
  int nMountError = 0;
  const bool bMountIds = parent.ReadMountPlace(objMount, nMountError);
  const MountPlace* pMount = bMountIds ? &objMount : nullptr;
  const uint64_t uTreeDevice = rTop.objIdentity.uDevice;
  int nFirstError = 0;
  const auto fnNote = [&nFirstError](int nCause) {
    if (nFirstError == 0) nFirstError = nCause;
  };
  std::vector<std::unique_ptr<RemovalLevel>> vecDown;
  // Lets go of the level that falls out of the nearest kMostHeldWhileRemoving once level
  // nLevel is held.
  const auto fnKeepBound = [&vecDown](size_t nLevel) {
    if (nLevel >= kMostHeldWhileRemoving) vecDown[nLevel - kMostHeldWhileRemoving]->objHeld.Close();
  };
  const auto fnEnter = [&](const HeldFolder& rParent, const FolderEntry& rEntry) {
    MountPlace objPlace;
    int nPlaceError = 0;
    const bool bPlaceRead = !bMountIds || rParent.ReadEntryMountPlace(rEntry.strName, objPlace, nPlaceError);
    // Gone since it was listed: nothing is left to remove there.
    if (nPlaceError == ENOENT) return;
    if (!IsOnMount(pMount, objPlace, bPlaceRead, rEntry.objIdentity.uDevice, uTreeDevice)) {
      fnNote(EBUSY);
      return;
    }
    auto spLevel = std::make_unique<RemovalLevel>();
    spLevel->strName = rEntry.strName;
    spLevel->objIdentity = {rEntry.objIdentity.uDevice, rEntry.objIdentity.uInode};
    int nOpenError = 0;
    // Decided again on what is held: something mounted there since the look is not entered.
    MountPlace objHeldPlace;
    if (!spLevel->objHeld.OpenChildIfSame(rParent, rEntry.strName, spLevel->objIdentity, nOpenError) ||
        (bMountIds && (!spLevel->objHeld.ReadMountPlace(objHeldPlace, nOpenError) ||
                       !IsOnMount(pMount, objHeldPlace, true, 0, 0))) ||
        !spLevel->objHeld.List(spLevel->vecLeft, nOpenError)) {
      // Gone meanwhile: nothing is left to remove there.
      if (nOpenError != ENOENT) fnNote(nOpenError != 0 ? nOpenError : EBUSY);
      return;
    }
    vecDown.push_back(std::move(spLevel));
    fnKeepBound(vecDown.size() - 1);
  };
  // The folder above level n (the parent for the first), opened again where it was let go
  // of: from the deepest level above that is still held (the parent where none is), each by
  // its name and identity, keeping the bound as on the way down.
  const auto fnParentOf = [&](size_t nLevel) -> const HeldFolder* {
    if (nLevel == 0) return &parent;
    size_t nHeld = nLevel;
    while (nHeld > 0 && !vecDown[nHeld - 1]->objHeld.IsOpen()) --nHeld;
    for (size_t n = nHeld; n < nLevel; ++n) {
      int nOpenError = 0;
      const HeldFolder& rAbove = n == 0 ? parent : vecDown[n - 1]->objHeld;
      if (!vecDown[n]->objHeld.OpenChildIfSame(rAbove, vecDown[n]->strName, vecDown[n]->objIdentity, nOpenError)) {
        fnNote(nOpenError);
        return nullptr;
      }
      fnKeepBound(n);
    }
    return &vecDown[nLevel - 1]->objHeld;
  };
  fnEnter(parent, rTop);
  while (!vecDown.empty()) {
    RemovalLevel& rLevel = *vecDown.back();
    if (!rLevel.vecLeft.empty()) {
      const FolderEntry objEntry = std::move(rLevel.vecLeft.back());
      rLevel.vecLeft.pop_back();
      if (objEntry.eKind == FolderEntry::Kind::kFolder) {
        fnEnter(rLevel.objHeld, objEntry);
      } else if (int nRemoveError = 0;
                 !rLevel.objHeld.RemoveFile(objEntry.strName, nRemoveError) && nRemoveError != ENOENT) {
        fnNote(nRemoveError);
      }
      continue;
    }
    // Emptied (or as empty as it may be made): it goes from the folder above, while it is
    // still the folder emptied.
    const size_t nLevel = vecDown.size() - 1;
    const std::unique_ptr<RemovalLevel> spDone = std::move(vecDown.back());
    vecDown.pop_back();
    spDone->objHeld.Close();
    const HeldFolder* pParent = fnParentOf(nLevel);
    int nRemoveError = 0;
    if (pParent != nullptr && !pParent->RemoveFolderIfEmpty(spDone->strName, spDone->objIdentity, nRemoveError) &&
        nRemoveError != ENOENT)
      fnNote(nRemoveError);
    if (pParent == nullptr) break;
  }
  nError = nFirstError;
  return nFirstError == 0;
}

}  // namespace

bool HeldFolder::RemoveTree(const std::string& strName, int& nError) const {
  nError = 0;
  FolderEntry objTop;
  if (!ReadEntry(strName, objTop, nError)) {
    if (nError != ENOENT) return false;
    nError = 0;
    return true;
  }
  if (objTop.eKind != FolderEntry::Kind::kFolder) return RemoveFile(strName, nError);
  return RemoveFolderTree(*this, objTop, nError);
}

bool HeldFolder::RemoveTree(const std::string& strName, const FolderIdentity& expected, int& nError) const {
  nError = 0;
  FolderEntry objTop;
  if (!ReadEntry(strName, objTop, nError)) {
    if (nError != ENOENT) return false;
    nError = 0;
    return true;
  }
  if (objTop.eKind != FolderEntry::Kind::kFolder ||
      !(FolderIdentity{objTop.objIdentity.uDevice, objTop.objIdentity.uInode} == expected)) {
    nError = ESTALE;
    return false;
  }
  return RemoveFolderTree(*this, objTop, nError);
}

bool HeldFolder::Flush(int& nError) const {
  nError = 0;
  if (fsync(m_fd) == 0) return true;
  nError = errno;
  return false;
}

namespace {

// Flushes what rFolder holds on uDevice, folders depth first, then rFolder itself; strWhere
// is rFolder's path below the top ("" for the top, else ending in '/'). A file is opened
// only as a regular file and never waiting (regular_file_open.h): a named pipe put at a
// listed name since is refused, not waited on. False with nError and, in rStrFailed, the
// path of what failed.
bool FlushBelow(const HeldFolder& rFolder, uint64_t uDevice, const std::string& strWhere, int& nError,
                std::string& rStrFailed) {
  std::vector<FolderEntry> vecEntries;
  rStrFailed = strWhere.empty() ? std::string(".") : strWhere.substr(0, strWhere.size() - 1);
  if (!rFolder.List(vecEntries, nError)) return false;
  for (const FolderEntry& rEntry : vecEntries) {
    if (rEntry.objIdentity.uDevice != uDevice) continue;
    if (rEntry.eKind == FolderEntry::Kind::kFolder) {
      HeldFolder objChild;
      FolderIdentity objIdentity;
      rStrFailed = strWhere + rEntry.strName;
      if (!objChild.OpenChild(rFolder, rEntry.strName, objIdentity, nError) ||
          !FlushBelow(objChild, uDevice, strWhere + rEntry.strName + "/", nError, rStrFailed))
        return false;
    } else if (rEntry.eKind == FolderEntry::Kind::kRegularFile) {
      const int fd = OpenRegularFile(rFolder.Descriptor(), rEntry.strName.c_str(), O_RDONLY | O_NOFOLLOW, nError);
      const bool bFlushed = fd >= 0 && fsync(fd) == 0;
      if (fd >= 0 && !bFlushed) nError = errno;
      if (fd >= 0) close(fd);
      if (!bFlushed) {
        rStrFailed = strWhere + rEntry.strName;
        return false;
      }
    }
  }
  rStrFailed = strWhere.empty() ? std::string(".") : strWhere.substr(0, strWhere.size() - 1);
  return rFolder.Flush(nError);
}

}  // namespace

bool HeldFolder::FlushWithAllItHolds(int& nError, std::string* pStrFailed) const {
  nError = 0;
  std::string strFailed = ".";
  FolderIdentity objIdentity;
  const bool bFlushed =
      ReadFolderIdentity(m_fd, objIdentity, nError) && FlushBelow(*this, objIdentity.uDevice, "", nError, strFailed);
  if (!bFlushed && pStrFailed != nullptr) *pStrFailed = strFailed;
  return bFlushed;
}

}  // namespace platform
