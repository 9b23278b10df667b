#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/disk_flush.h"
#include "platform/random_source.h"

namespace platform {

namespace {

// Name clashes are rare with 64 random bits; a few retries cover them, more would only
// hide a folder that fails for another reason.
constexpr int kNameTries = 8;

std::string FolderOf(const std::string& strPath) {
  const std::string::size_type nSlash = strPath.find_last_of('/');
  if (nSlash == std::string::npos) return ".";
  if (nSlash == 0) return "/";
  return strPath.substr(0, nSlash);
}

// The rename is done; a failed folder flush only weakens durability, so it is not an error.
void SyncFolderOf(const std::string& strPath) {
  int nIgnored = 0;
  FlushFolder(FolderOf(strPath), nIgnored);
}

// A hard link fails on an existing target in one step, for file systems without
// RENAME_NOREPLACE; the source name is dropped once the target holds the file. Folders
// cannot be linked: a check before the rename is the best left for them.
bool RenameWithoutReplacingFallback(int nFromFd, const char* szFrom, int nToFd, const char* szTo, int& nError) {
  struct stat info {};
  if (fstatat(nFromFd, szFrom, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    nError = errno;
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    if (linkat(nFromFd, szFrom, nToFd, szTo, 0) == 0) {
      unlinkat(nFromFd, szFrom, 0);
      return true;
    }
    nError = errno;
    if (nError == EEXIST) return false;
  }
  if (fstatat(nToFd, szTo, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    nError = EEXIST;
    return false;
  }
  if (renameat(nFromFd, szFrom, nToFd, szTo) == 0) return true;
  nError = errno;
  return false;
}

}  // namespace

bool ReplaceFile(const std::string& strFrom, const std::string& strTo, int& nError) {
  nError = 0;
  // Without this a crash soon after the rename could leave strTo naming an empty file.
  if (!FlushFile(strFrom, nError)) return false;
  if (std::rename(strFrom.c_str(), strTo.c_str()) != 0) {
    nError = errno;
    return false;
  }
  SyncFolderOf(strTo);
  return true;
}

bool RenameWithoutReplacing(const std::string& strFrom, const std::string& strTo, int& nError) {
  return RenameWithoutReplacingIn(AT_FDCWD, strFrom, strTo, nError);
}

bool RenameWithoutReplacingIn(int nFolderFd, const std::string& strFrom, const std::string& strTo, int& nError) {
  return RenameWithoutReplacingBetween(nFolderFd, strFrom, nFolderFd, strTo, nError);
}

bool RenameWithoutReplacingBetween(int nFromFd, const std::string& strFrom, int nToFd, const std::string& strTo,
                                   int& nError) {
  nError = 0;
  if (renameat2(nFromFd, strFrom.c_str(), nToFd, strTo.c_str(), RENAME_NOREPLACE) == 0) return true;
  nError = errno;
  if (nError != EINVAL && nError != ENOSYS && nError != ENOTSUP) return false;
  return RenameWithoutReplacingFallback(nFromFd, strFrom.c_str(), nToFd, strTo.c_str(), nError);
}

bool PutFolderInPlaceIn(const HeldFolder& from, const std::string& strFrom, const HeldFolder& to,
                        const std::string& strTo, const HeldFolder& aside, const std::string& strAside,
                        OldFolderPlace& reOld, int& nError) {
  nError = 0;
  reOld = OldFolderPlace::kNone;
  if (from.RenameWithoutReplacing(strFrom, to, strTo, nError)) return true;
  if (nError != EEXIST && nError != ENOTEMPTY) return false;
  if (from.Swap(strFrom, to, strTo, nError)) {
    reOld = OldFolderPlace::kSwapped;
    return true;
  }
  if (!HeldFolder::CannotSwap(nError)) return false;
  // No swap on this file system: the old folder steps aside to the caller's name, and waits
  // there until the caller has looked at what took its place.
  int nIgnored = 0;
  if (!to.RenameWithoutReplacing(strTo, aside, strAside, nError)) return false;
  if (!from.RenameWithoutReplacing(strFrom, to, strTo, nError)) {
    aside.RenameWithoutReplacing(strAside, to, strTo, nIgnored);
    return false;
  }
  reOld = OldFolderPlace::kSteppedAside;
  return true;
}

bool RenameNewFile(const std::string& strFrom, const std::string& strTo, int& nError) {
  nError = 0;
  if (!FlushFile(strFrom, nError)) return false;
  if (!RenameWithoutReplacing(strFrom, strTo, nError)) return false;
  SyncFolderOf(strTo);
  return true;
}

int CreateFileExclusively(const std::string& strPath, unsigned int nMode, int& nError) {
  nError = 0;
  const int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(nMode));
  if (fd < 0) nError = errno;
  return fd;
}

bool CreateEmptyFileExclusively(const std::string& strPath, unsigned int nMode, int& nError) {
  const int fd = CreateFileExclusively(strPath, nMode, nError);
  if (fd < 0) return false;
  close(fd);
  return true;
}

ReplacementFile::~ReplacementFile() { Discard(); }

namespace {

// A name from fnName for a fresh random number.
bool DrawName(const ReplacementFile::NameFunc& fnName, std::string& strPath, int& nError) {
  uint64_t uRandom = 0;
  if (!FillRandomBytes(&uRandom, sizeof(uRandom))) {
    nError = errno;
    return false;
  }
  strPath = fnName(uRandom);
  return true;
}

}  // namespace

bool ReplacementFile::Create(const NameFunc& fnName, unsigned int nMode, int& nError) {
  Discard();
  std::string strPath;
  for (int nTry = 0; nTry < kNameTries; ++nTry) {
    if (!DrawName(fnName, strPath, nError)) return false;
    m_fd = CreateFileExclusively(strPath, nMode, nError);
    if (m_fd >= 0) {
      m_strPath = strPath;
      return true;
    }
    if (nError != EEXIST) return false;
  }
  return false;
}

bool ReplacementFile::CreateIn(const HeldFolder& folder, const NameFunc& fnName, unsigned int nMode, int& nError) {
  Discard();
  if (!m_folder.Duplicate(folder, nError)) return false;
  std::string strName;
  for (int nTry = 0; nTry < kNameTries; ++nTry) {
    if (!DrawName(fnName, strName, nError)) break;
    if (!IsSingleName(strName)) {
      nError = EINVAL;
      break;
    }
    m_fd = openat(m_folder.Descriptor(), strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(nMode));
    if (m_fd >= 0) {
      m_strPath = strName;
      return true;
    }
    nError = errno;
    if (nError != EEXIST) break;
  }
  m_folder.Close();
  return false;
}

bool ReplacementFile::ChooseName(const NameFunc& fnName, int& nError) {
  Discard();
  nError = 0;
  std::string strPath;
  for (int nTry = 0; nTry < kNameTries; ++nTry) {
    if (!DrawName(fnName, strPath, nError)) return false;
    struct stat info {};
    if (lstat(strPath.c_str(), &info) == 0) {
      nError = EEXIST;
      continue;
    }
    if (errno != ENOENT) {
      nError = errno;
      return false;
    }
    m_strPath = strPath;
    return true;
  }
  return false;
}

bool ReplacementFile::CommitReplacing(const std::string& strTarget, int& nError) {
  return Commit(true, strTarget, nError);
}

bool ReplacementFile::CommitNew(const std::string& strTarget, int& nError) { return Commit(false, strTarget, nError); }

bool ReplacementFile::Commit(bool bReplace, const std::string& strTarget, int& nError) {
  nError = 0;
  if (m_strPath.empty()) {
    nError = ENOENT;
    return false;
  }
  if (m_fd >= 0) {
    // In a held folder the file is flushed through its own descriptor: no path is opened.
    const bool bFlushed = !m_folder.IsOpen() || fsync(m_fd) == 0;
    if (!bFlushed) nError = errno;
    const int nClosed = close(m_fd);
    m_fd = -1;
    // A failed close can mean lost data (a full disk on a network file system).
    if (nClosed != 0 && bFlushed) nError = errno;
    if (nError != 0) {
      Discard();
      return false;
    }
  }
  if (m_folder.IsOpen()) return CommitInFolder(bReplace, strTarget, nError);
  const bool bDone = bReplace ? ReplaceFile(m_strPath, strTarget, nError) : RenameNewFile(m_strPath, strTarget, nError);
  if (!bDone) {
    Discard();
    return false;
  }
  m_strPath.clear();
  return true;
}

bool ReplacementFile::CommitInFolder(bool bReplace, const std::string& strTarget, int& nError) {
  const bool bDone = bReplace ? m_folder.RenameReplacing(m_strPath, m_folder, strTarget, nError)
                              : m_folder.RenameWithoutReplacing(m_strPath, m_folder, strTarget, nError);
  if (!bDone) {
    Discard();
    return false;
  }
  // The rename is done; a failed folder flush only weakens durability, so it is not an error.
  int nIgnored = 0;
  m_folder.Flush(nIgnored);
  m_folder.Close();
  m_strPath.clear();
  return true;
}

void ReplacementFile::Discard() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  if (!m_strPath.empty()) {
    if (m_folder.IsOpen())
      unlinkat(m_folder.Descriptor(), m_strPath.c_str(), 0);
    else
      unlink(m_strPath.c_str());
  }
  m_strPath.clear();
  m_folder.Close();
}

}  // namespace platform
