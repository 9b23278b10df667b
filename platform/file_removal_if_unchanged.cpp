#include "platform/file_removal_if_unchanged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/file_replace.h"
#include "platform/random_source.h"

namespace platform {

namespace {

constexpr size_t kRandomDigits = 16;
// The longest name a folder entry may have (NAME_MAX on Linux's file systems).
constexpr size_t kMostNameBytes = 255;

bool IsHexDigits(const std::string& strText, size_t nAt, size_t nCount) {
  if (strText.size() < nAt + nCount) return false;
  for (size_t n = nAt; n < nAt + nCount; ++n)
    if (!((strText[n] >= '0' && strText[n] <= '9') || (strText[n] >= 'a' && strText[n] <= 'f'))) return false;
  return true;
}

// The private name the file strName of a game's folder is moved to while its removal checks
// it: hidden, ours by its prefix, with 64 random bits from the system's random source, so
// that no file of the game's has it, and the file's own name at its end. Empty when the
// system gives no random bytes (nError EIO) or the name would be too long (ENAMETOOLONG).
std::string AsideName(const std::string& strName, int& nError) {
  char szRandom[kRandomDigits + 1];
  uint64_t uRandom = 0;
  if (!FillRandomBytes(&uRandom, sizeof(uRandom))) {
    nError = EIO;
    return std::string();
  }
  std::snprintf(szRandom, sizeof(szRandom), "%016llx", static_cast<unsigned long long>(uRandom));
  std::string strAside = std::string(kRemovingPrefix) + szRandom + "-" + strName;
  if (strAside.size() <= kMostNameBytes) return strAside;
  nError = ENAMETOOLONG;
  return std::string();
}

// Moves the entry strName of the folder to a free private name, given in rStrAside, in one
// rename. Where the file system cannot refuse to replace in the rename, a plain one does:
// the name is ours and random. (A link and then a removal of strName, as
// RenameWithoutReplacingIn falls back to, would remove a file renamed over it in between.)
bool MoveAside(int dirFd, const std::string& strName, std::string& rStrAside, int& nError) {
  for (int nTry = 0; nTry < 8; ++nTry) {
    rStrAside = AsideName(strName, nError);
    if (rStrAside.empty()) return false;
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

bool RemoveFileIfUnchanged(const HeldFolder& folder, const std::string& strName, const FileIdentity& expected,
                           std::string& rStrKeptAs, int& nError) {
  nError = 0;
  rStrKeptAs.clear();
  // A file written since is not even moved.
  if (!IsFileOf(folder.Descriptor(), strName, expected, true, nError)) return false;
  // Off its name first, so that the file checked is the file removed: a file the game puts
  // under the name from now on (written aside and renamed over it) finds the name free.
  std::string strAside;
  if (!MoveAside(folder.Descriptor(), strName, strAside, nError)) return false;
  // The move stamps the change time itself: what was moved is the file looked at when it is
  // the same inode with the same size and modification time.
  if (IsFileOf(folder.Descriptor(), strAside, expected, false, nError)) {
    if (unlinkat(folder.Descriptor(), strAside.c_str(), 0) == 0) return true;
    nError = errno;
  }
  // The game put another file under the name between the look and the move (or the file
  // could not go): it goes back, unless yet another took the name meanwhile, which stays
  // there as the newest; this one then stays under the private name.
  int nBack = 0;
  if (!RenameWithoutReplacingIn(folder.Descriptor(), strAside, strName, nBack)) rStrKeptAs = strAside;
  return false;
}

bool IsRemovingName(const std::string& strEntry, std::string& rStrOwnName) {
  rStrOwnName.clear();
  const std::string_view strPrefix(kRemovingPrefix);
  if (strEntry.compare(0, strPrefix.size(), strPrefix) != 0 || !IsHexDigits(strEntry, strPrefix.size(), kRandomDigits))
    return false;
  const size_t nDash = strPrefix.size() + kRandomDigits;
  // The older form ends with the digits.
  if (strEntry.size() == nDash) return true;
  if (strEntry[nDash] != '-' || !IsSingleName(strEntry.substr(nDash + 1))) return false;
  rStrOwnName = strEntry.substr(nDash + 1);
  return true;
}

}  // namespace platform
