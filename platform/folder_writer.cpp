#include "platform/folder_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace platform {

namespace {

bool IsPlainName(const std::string& strName) { return !strName.empty() && strName != "." && strName != ".."; }

// The relative path's last element, and what lies before it (empty for none).
void SplitLast(const std::string& strRel, std::string& rStrFolder, std::string& rStrName) {
  const size_t nSlash = strRel.rfind('/');
  rStrFolder = nSlash == std::string::npos ? std::string() : strRel.substr(0, nSlash);
  rStrName = nSlash == std::string::npos ? strRel : strRel.substr(nSlash + 1);
}

bool ReadIdentityOf(int fd, FolderIdentity& rOut, int& nError) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    nError = errno;
    return false;
  }
  rOut = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return true;
}

// Removes what has the name in the folder, unless it is a folder; true when nothing has it.
bool ClearName(const HeldFolder& folder, const std::string& strName, int& nError) {
  if (unlinkat(folder.Descriptor(), strName.c_str(), 0) == 0 || errno == ENOENT) return true;
  nError = errno;
  return false;
}

std::string Join(const std::string& strFolder, const char* szName) {
  return strFolder.empty() ? std::string(szName) : strFolder + '/' + szName;
}

// A file's entry in WrittenTree::Files: its inode, its device's place, its name.
constexpr size_t kInodeBytes = sizeof(uint64_t);
constexpr size_t kNameAt = kInodeBytes + 1;

uint64_t InodeAt(const std::string& strEntries, size_t nAt) {
  uint64_t uInode = 0;
  std::memcpy(&uInode, strEntries.data() + nAt, kInodeBytes);
  return uInode;
}

const char* NameAt(const std::string& strEntries, size_t nAt) { return strEntries.c_str() + nAt + kNameAt; }

// Calls fnEntry(name, inode, type) for every entry of the folder open as fd, from its
// start, "." and ".." left out: the folder's own listing (getdents64), which gives each
// entry's inode and, on most file systems, its type (DT_UNKNOWN where not), without a look
// at the entry itself. fnEntry returns false to stop. False with nError.
template <class Entry>
bool ForEachEntry(int fd, int& nError, Entry fnEntry) {
  constexpr size_t kBufferBytes = 32 * 1024;
  const std::unique_ptr<char[]> spBuffer(new char[kBufferBytes]);
  for (;;) {
    const ssize_t nGot = getdents64(fd, spBuffer.get(), kBufferBytes);
    if (nGot < 0 && errno == EINTR) continue;
    if (nGot < 0) {
      nError = errno;
      return false;
    }
    if (nGot == 0) return true;
    for (ssize_t nAt = 0; nAt < nGot;) {
      const auto* pEntry = reinterpret_cast<const dirent64*>(spBuffer.get() + nAt);
      nAt += pEntry->d_reclen;
      const char* szName = pEntry->d_name;
      if (std::strcmp(szName, ".") == 0 || std::strcmp(szName, "..") == 0) continue;
      if (!fnEntry(szName, static_cast<uint64_t>(pEntry->d_ino), pEntry->d_type)) return false;
    }
  }
}

}  // namespace

// ---- WrittenTree ----

bool WrittenTree::ByElements::operator()(const std::string& a, const std::string& b) const {
  // '/' sorts before every other byte: "a/b" comes right after "a", before "a-b".
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const unsigned char ux = x == '/' ? 0 : static_cast<unsigned char>(x);
    const unsigned char uy = y == '/' ? 0 : static_cast<unsigned char>(y);
    return ux < uy;
  });
}

bool WrittenTree::OpenRoot(const std::string& strPath, int& nError) {
  if (!m_root.Open(strPath, nError)) return false;
  return ReadIdentityOf(m_root.Descriptor(), m_rootIdentity, nError);
}

bool WrittenTree::MakeRootIn(const HeldFolder& parent, const std::string& strName, int& nError) {
  return m_root.MakeChild(parent, strName, m_rootIdentity, nError);
}

bool WrittenTree::OpenRootIn(const HeldFolder& parent, const std::string& strName, int& nError) {
  return m_root.OpenChild(parent, strName, m_rootIdentity, nError);
}

WrittenTree::Files* WrittenTree::Note(const std::string& strRel, const FolderIdentity& identity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto [it, bNew] = m_mapFolders.try_emplace(strRel, Folder{identity, {}});
  return bNew || it->second.objIdentity == identity ? &it->second.objFiles : nullptr;
}

WrittenTree::Files* WrittenTree::FilesOf(const std::string& strFolder) {
  if (strFolder.empty()) return &m_objRootFiles;
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_mapFolders.find(strFolder);
  return it == m_mapFolders.end() ? nullptr : &it->second.objFiles;
}

bool WrittenTree::NoteFileIn(Files& rFiles, const std::string& strName, uint64_t uDevice, uint64_t uInode,
                             bool bRemoved, int& nError) {
  std::lock_guard<std::mutex> lock(m_mutex);
  unsigned char uPlace = kRemoved;
  if (!bRemoved) {
    const auto itDevice = std::find(m_vecDevices.begin(), m_vecDevices.end(), uDevice);
    if (itDevice == m_vecDevices.end() && m_vecDevices.size() >= kRemoved) {
      nError = EXDEV;
      return false;
    }
    uPlace = static_cast<unsigned char>(itDevice - m_vecDevices.begin());
    if (itDevice == m_vecDevices.end()) m_vecDevices.push_back(uDevice);
  }
  std::string& rEntries = rFiles.strEntries;
  const size_t nAt = rEntries.size();
  rEntries.resize(nAt + kNameAt);
  std::memcpy(rEntries.data() + nAt, &uInode, kInodeBytes);
  rEntries[nAt + kInodeBytes] = static_cast<char>(uPlace);
  rEntries.append(strName).push_back('\0');
  return true;
}

bool WrittenTree::NoteFile(const std::string& strRelPath, int fd, int& nError) {
  nError = 0;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    nError = errno;
    return false;
  }
  std::string strFolder;
  std::string strName;
  SplitLast(strRelPath, strFolder, strName);
  if (!S_ISREG(info.st_mode) || !IsPlainName(strName)) {
    nError = EINVAL;
    return false;
  }
  Files* pFiles = FilesOf(strFolder);
  if (pFiles == nullptr) {
    nError = ENOENT;
    return false;
  }
  return NoteFileIn(*pFiles, strName, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), false,
                    nError);
}

bool WrittenTree::IsAsWrittenAt(const HeldFolder& parent, const std::string& strName, std::string& rStrWhere,
                                int& nError) const {
  nError = 0;
  rStrWhere.assign(1, '.');
  HeldFolder objRoot;
  if (!objRoot.OpenChildIfSame(parent, strName, m_rootIdentity, nError)) return false;
  return AreFoldersAsWritten(objRoot, false, rStrWhere, nError);
}

bool WrittenTree::IsWhollyAsWrittenAt(const HeldFolder& parent, const std::string& strName, std::string& rStrWhere,
                                      int& nError) const {
  nError = 0;
  rStrWhere.assign(1, '.');
  HeldFolder objRoot;
  if (!objRoot.OpenChildIfSame(parent, strName, m_rootIdentity, nError)) return false;
  return AreFoldersAsWritten(objRoot, true, rStrWhere, nError);
}

bool WrittenTree::AreFoldersAsWritten(const HeldFolder& root, bool bFiles, std::string& rStrWhere, int& nError) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (bFiles && !HoldsWhatWasWritten(root, std::string(), m_rootIdentity, m_objRootFiles, rStrWhere, nError))
    return false;
  // The folders from the root down to the last one looked at; each path's parent is on it,
  // since a writer notes every folder on its way.
  std::vector<std::pair<std::string, std::unique_ptr<HeldFolder>>> vecChain;
  for (const auto& [strRel, objFolder] : m_mapFolders) {
    rStrWhere = strRel;
    std::string strParent;
    std::string strName;
    SplitLast(strRel, strParent, strName);
    while (!vecChain.empty() && vecChain.back().first != strParent) vecChain.pop_back();
    if (vecChain.empty() && !strParent.empty()) {
      nError = ENOENT;
      return false;
    }
    const HeldFolder& rParent = vecChain.empty() ? root : *vecChain.back().second;
    auto spFolder = std::make_unique<HeldFolder>();
    if (!spFolder->OpenChildIfSame(rParent, strName, objFolder.objIdentity, nError)) return false;
    if (bFiles && !HoldsWhatWasWritten(*spFolder, strRel, objFolder.objIdentity, objFolder.objFiles, rStrWhere, nError))
      return false;
    vecChain.emplace_back(strRel, std::move(spFolder));
  }
  rStrWhere.clear();
  return true;
}

bool WrittenTree::HoldsWhatWasWritten(const HeldFolder& folder, const std::string& strRel,
                                      const FolderIdentity& identity, const Files& files, std::string& rStrWhere,
                                      int& nError) const {
  const std::string& rEntries = files.strEntries;
  // The files written here by name, in a table of open addressing (one look per entry
  // listed, as cheap as the listing itself): each slot holds an entry's place + 1, a later
  // entry of a name taking the slot of the earlier ones; kSeen marks those found listed.
  constexpr uint32_t kSeen = 0x80000000u;
  if (rEntries.size() >= kSeen) {
    nError = EOVERFLOW;
    return false;
  }
  size_t nEntries = 0;
  for (size_t nAt = 0; nAt < rEntries.size(); nAt += kNameAt + std::strlen(NameAt(rEntries, nAt)) + 1) ++nEntries;
  size_t nSlots = 16;
  while (nSlots < 2 * nEntries) nSlots *= 2;
  std::vector<uint32_t> vecSlots(nSlots, 0);
  const std::hash<std::string_view> fnHash;
  // The slot of the name: the one that holds it, else the free one where it would go.
  const auto fnSlotOf = [&](std::string_view name) {
    for (size_t n = fnHash(name) & (nSlots - 1);; n = (n + 1) & (nSlots - 1))
      if (vecSlots[n] == 0 || NameAt(rEntries, (vecSlots[n] & ~kSeen) - 1) == name) return n;
  };
  size_t nWritten = 0;
  for (size_t nAt = 0; nAt < rEntries.size();) {
    const std::string_view name(NameAt(rEntries, nAt));
    uint32_t& rSlot = vecSlots[fnSlotOf(name)];
    const bool bRemoved = static_cast<unsigned char>(rEntries[nAt + kInodeBytes]) == kRemoved;
    const bool bWasWritten = rSlot != 0 && static_cast<unsigned char>(rEntries[rSlot - 1 + kInodeBytes]) != kRemoved;
    if (bWasWritten) --nWritten;
    if (!bRemoved) ++nWritten;
    rSlot = static_cast<uint32_t>(nAt + 1);
    nAt += kNameAt + name.size() + 1;
  }
  size_t nSeen = 0;
  const auto fnFail = [&](const char* szName, int nWhy) {
    rStrWhere = Join(strRel, szName);
    nError = nWhy;
    return false;
  };
  const auto fnEntry = [&](const char* szName, uint64_t uListedInode, unsigned char uType) {
    uint32_t& rSlot = vecSlots[fnSlotOf(szName)];
    const size_t nAt = (rSlot & ~kSeen) - 1;
    if (rSlot == 0 || static_cast<unsigned char>(rEntries[nAt + kInodeBytes]) == kRemoved) {
      // Only the folders the writers made, each looked at by itself when it is reached.
      struct stat info {};
      const bool bFolder = uType == DT_DIR || (uType == DT_UNKNOWN &&
                                               fstatat(folder.Descriptor(), szName, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                                               S_ISDIR(info.st_mode));
      return bFolder && m_mapFolders.count(Join(strRel, szName)) != 0 ? true : fnFail(szName, EEXIST);
    }
    const uint64_t uInode = InodeAt(rEntries, nAt);
    const uint64_t uDevice = m_vecDevices[static_cast<unsigned char>(rEntries[nAt + kInodeBytes])];
    // The listing tells where the file system gives an entry's type and the inode numbers a
    // look gives (an overlay's may not); else the entry itself is looked at.
    if (uType != DT_REG || uListedInode != uInode || uDevice != identity.uDevice) {
      if (uType == DT_LNK) return fnFail(szName, ELOOP);
      if (uType != DT_REG && uType != DT_UNKNOWN) return fnFail(szName, EINVAL);
      struct stat info {};
      if (fstatat(folder.Descriptor(), szName, &info, AT_SYMLINK_NOFOLLOW) != 0) return fnFail(szName, errno);
      if (S_ISLNK(info.st_mode)) return fnFail(szName, ELOOP);
      if (!S_ISREG(info.st_mode)) return fnFail(szName, EINVAL);
      if (static_cast<uint64_t>(info.st_ino) != uInode || static_cast<uint64_t>(info.st_dev) != uDevice)
        return fnFail(szName, ESTALE);
    }
    rSlot |= kSeen;
    ++nSeen;
    return true;
  };
  int nListError = 0;
  if (!ForEachEntry(folder.Descriptor(), nListError, fnEntry)) {
    if (nListError != 0) {
      rStrWhere = strRel.empty() ? std::string(1, '.') : strRel;
      nError = nListError;
    }
    return false;
  }
  if (nSeen == nWritten) return true;
  // The first file written and not listed, in the order written.
  for (size_t nAt = 0; nAt < rEntries.size(); nAt += kNameAt + std::strlen(NameAt(rEntries, nAt)) + 1) {
    const uint32_t uSlot = vecSlots[fnSlotOf(NameAt(rEntries, nAt))];
    if ((uSlot & kSeen) == 0 && static_cast<unsigned char>(rEntries[(uSlot & ~kSeen) - 1 + kInodeBytes]) != kRemoved)
      return fnFail(NameAt(rEntries, nAt), ENOENT);
  }
  return fnFail(".", ENOENT);
}

// ---- FolderWriter ----

FolderWriter::Held* FolderWriter::Find(const std::string& strRel) {
  for (Held& rHeld : m_vecHeld)
    if (rHeld.strRel == strRel) return &rHeld;
  return nullptr;
}

void FolderWriter::Keep(std::vector<Held>& rNew) {
  for (Held& rHeld : rNew) m_vecHeld.push_back(std::move(rHeld));
  // The ones used longest ago go; the folder just readied was used last and stays.
  while (m_vecHeld.size() > kMostHeld) {
    const auto itOldest = std::min_element(m_vecHeld.begin(), m_vecHeld.end(),
                                           [](const Held& a, const Held& b) { return a.uLastUse < b.uLastUse; });
    m_vecHeld.erase(itOldest);
  }
}

bool FolderWriter::ReadyFolder(const std::string& strRel, const HeldFolder*& rpOut, int& nError) {
  WrittenTree::Files* pFiles = nullptr;
  return ReadyFolderAndFiles(strRel, rpOut, pFiles, nError);
}

bool FolderWriter::ReadyFolderAndFiles(const std::string& strRel, const HeldFolder*& rpOut,
                                       WrittenTree::Files*& rpFiles, int& nError) {
  nError = 0;
  rpOut = nullptr;
  rpFiles = nullptr;
  if (strRel.empty()) {
    rpOut = &m_tree.Root();
    rpFiles = &m_tree.m_objRootFiles;
    return true;
  }
  if (Held* pHeld = Find(strRel)) {
    pHeld->uLastUse = ++m_uUses;
    rpOut = pHeld->spFolder.get();
    rpFiles = pHeld->pFiles;
    return true;
  }
  // From the nearest folder held on the way, or the root.
  size_t nStart = 0;
  const HeldFolder* pParent = &m_tree.Root();
  for (size_t nSlash = strRel.rfind('/'); nSlash != std::string::npos && nSlash > 0;
       nSlash = strRel.rfind('/', nSlash - 1)) {
    if (Held* pHeld = Find(strRel.substr(0, nSlash))) {
      pHeld->uLastUse = ++m_uUses;
      pParent = pHeld->spFolder.get();
      nStart = nSlash + 1;
      break;
    }
  }
  std::vector<Held> vecNew;
  while (nStart <= strRel.size()) {
    const size_t nSlash = std::min(strRel.find('/', nStart), strRel.size());
    const std::string strName = strRel.substr(nStart, nSlash - nStart);
    if (!IsPlainName(strName)) {
      nError = EINVAL;
      return false;
    }
    // Writers on other lanes may make the same folder at the same moment.
    if (mkdirat(pParent->Descriptor(), strName.c_str(), 0777) != 0 && errno != EEXIST) {
      nError = errno;
      return false;
    }
    Held objHeld{strRel.substr(0, nSlash), std::make_unique<HeldFolder>(), nullptr, ++m_uUses};
    FolderIdentity identity;
    if (!objHeld.spFolder->OpenChild(*pParent, strName, identity, nError)) return false;
    objHeld.pFiles = m_tree.Note(objHeld.strRel, identity);
    if (objHeld.pFiles == nullptr) {
      nError = ESTALE;
      return false;
    }
    pParent = objHeld.spFolder.get();
    rpFiles = objHeld.pFiles;
    vecNew.push_back(std::move(objHeld));
    nStart = nSlash + 1;
  }
  Keep(vecNew);
  rpOut = pParent;
  return true;
}

bool FolderWriter::ReadyParent(const std::string& strRelPath, const HeldFolder*& rpParent, WrittenTree::Files*& rpFiles,
                               std::string& rStrName, int& nError) {
  std::string strFolder;
  SplitLast(strRelPath, strFolder, rStrName);
  if (!IsPlainName(rStrName)) {
    nError = EINVAL;
    return false;
  }
  return ReadyFolderAndFiles(strFolder, rpParent, rpFiles, nError);
}

template <class Make>
bool FolderWriter::MakeEntry(const std::string& strRelPath, bool bReplace, int& nError, Make fnMake) {
  const HeldFolder* pParent = nullptr;
  WrittenTree::Files* pFiles = nullptr;
  std::string strName;
  if (!ReadyParent(strRelPath, pParent, pFiles, strName, nError)) return false;
  FolderIdentity objMade;
  bool bMade = fnMake(*pParent, strName, objMade, nError);
  // Mostly the name is free: what has it is removed only when it is there.
  if (!bMade && nError == EEXIST && bReplace && ClearName(*pParent, strName, nError))
    bMade = fnMake(*pParent, strName, objMade, nError);
  return bMade && m_tree.NoteFileIn(*pFiles, strName, objMade.uDevice, objMade.uInode, false, nError);
}

bool FolderWriter::CreateFile(const std::string& strRelPath, bool bReplace, int& rFd, int& nError) {
  rFd = -1;
  const bool bMade = MakeEntry(
      strRelPath, bReplace, nError,
      [&rFd](const HeldFolder& folder, const std::string& strName, FolderIdentity& rMade, int& rnError) {
        rFd = openat(folder.Descriptor(), strName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (rFd < 0) {
          rnError = errno;
          return false;
        }
        return ReadIdentityOf(rFd, rMade, rnError);
      });
  if (!bMade && rFd >= 0) {
    close(rFd);
    rFd = -1;
  }
  return bMade;
}

bool FolderWriter::CopyFile(const ReadOnlyFile& file, const std::string& strRelPath, bool bReplace, int& nError,
                            const std::function<bool()>& fnGoOn) {
  return MakeEntry(
      strRelPath, bReplace, nError,
      [&file, &fnGoOn](const HeldFolder& folder, const std::string& strName, FolderIdentity& rMade, int& rnError) {
        FileIdentity objCopy;
        if (!file.CopyInto(folder, strName, rnError, fnGoOn, &objCopy)) return false;
        rMade = {objCopy.uDevice, objCopy.uInode};
        return true;
      });
}

bool FolderWriter::LinkFile(const ReadOnlyFile& file, const std::string& strRelPath, bool bReplace, int& nError) {
  FileIdentity objFile;
  if (!file.ReadIdentity(objFile)) {
    nError = errno;
    return false;
  }
  return MakeEntry(
      strRelPath, bReplace, nError,
      [&file, &objFile](const HeldFolder& folder, const std::string& strName, FolderIdentity& rMade, int& rnError) {
        rMade = {objFile.uDevice, objFile.uInode};
        return file.LinkInto(folder, strName, rnError);
      });
}

bool FolderWriter::RemoveFile(const std::string& strRelPath, int& nError) {
  const HeldFolder* pParent = nullptr;
  WrittenTree::Files* pFiles = nullptr;
  std::string strName;
  return ReadyParent(strRelPath, pParent, pFiles, strName, nError) && ClearName(*pParent, strName, nError) &&
         m_tree.NoteFileIn(*pFiles, strName, 0, 0, true, nError);
}

bool FolderWriter::OpenFile(const std::string& strRelPath, ReadOnlyFile& rOut, int& nError) {
  const HeldFolder* pParent = nullptr;
  WrittenTree::Files* pFiles = nullptr;
  std::string strName;
  return ReadyParent(strRelPath, pParent, pFiles, strName, nError) && rOut.OpenBelow(*pParent, strName, nError);
}

}  // namespace platform
