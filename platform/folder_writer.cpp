#include "platform/folder_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/bytes_fingerprint.h"
#include "platform/regular_file_open.h"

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

// A file as the tree records and checks it, in one look (ReadEntryIdentity): of the file
// open as nFd (szName empty: a writer's own descriptor) or of the entry szName of the folder
// open as nFd (no link followed), its device, inode, size and times, and its type in ruMode.
// False with nError.
bool ReadWritten(int nFd, const char* szName, FileIdentity& rOut, uint32_t& ruMode, int& nError) {
  bool bSettled = false;
  if (ReadEntryIdentity(nFd, szName, rOut, bSettled, ruMode)) return true;
  nError = errno;
  return false;
}

// The file open as fd as its writer leaves it (WrittenTree::LeftFile): its identity and,
// where the time the tree keeps of it (its change time, for bLinked its modification time)
// has no part of a second, the fingerprint of its bytes, read through fd. False with nError
// (EINVAL for a file that is not a regular file).
bool ReadLeft(int fd, bool bLinked, WrittenTree::LeftFile& rOut, int& nError) {
  uint32_t uMode = 0;
  rOut.uBytes = 0;
  if (!ReadWritten(fd, "", rOut.objIdentity, uMode, nError)) return false;
  if (!S_ISREG(uMode)) {
    nError = EINVAL;
    return false;
  }
  return !HasWholeSecondTime(rOut.objIdentity, bLinked) || FingerprintOpenFile(fd, rOut.uBytes, nError);
}

// The fingerprint of the bytes of the entry szName of the folder, which a look has just found
// as objLooked: opened once, never waiting, and read only while it is still that very file
// with that size and those times. False with nError: ELOOP for a link, EINVAL for another kind
// of file, ESTALE for another file, WrittenTree::kWrittenSince for the same one written since.
bool ReadBytesOf(const HeldFolder& folder, const char* szName, const FileIdentity& objLooked, uint64_t& ruBytes,
                 int& nError) {
  struct stat info {};
  const int fd = OpenRegularFile(folder.Descriptor(), szName, O_RDONLY | O_NOFOLLOW, nError, 0, &info);
  if (fd < 0) {
    if (nError == kNotARegularFile) nError = EINVAL;
    return false;
  }
  bool bRead = false;
  if (static_cast<uint64_t>(info.st_ino) != objLooked.uInode || static_cast<uint64_t>(info.st_dev) != objLooked.uDevice)
    nError = ESTALE;
  else if (static_cast<uint64_t>(info.st_size) != objLooked.uSize || info.st_ctim.tv_sec != objLooked.nChangedSec ||
           info.st_ctim.tv_nsec != objLooked.nChangedNsec || info.st_mtim.tv_sec != objLooked.nModifiedSec ||
           info.st_mtim.tv_nsec != objLooked.nModifiedNsec)
    nError = WrittenTree::kWrittenSince;
  else
    bRead = FingerprintOpenFile(fd, ruBytes, nError);
  close(fd);
  return bRead;
}

// What an entry of WrittenTree::Files keeps of a file's size and change time (for a file
// linked in, bLinked, its modification time: a linked file has other names by design, a kept
// file of the layer folder it was linked from, and the removal of any of them stamps its
// change time; a write stamps both) and, where that time has no part of a second, of its
// bytes (uBytes, their fingerprint; 0 elsewhere): mixed into 32 bits, so that a tree of a
// hundred thousand files grows by 4 bytes a file. Bytes written in place since go unseen
// only where what changed mixes to the same 32 bits, one time in four billion.
uint32_t StampOf(const FileIdentity& identity, bool bLinked, uint64_t uBytes) {
  const int64_t nTime = bLinked ? identity.nModifiedSec * 1000000000 + identity.nModifiedNsec
                                : identity.nChangedSec * 1000000000 + identity.nChangedNsec;
  // splitmix64's finalizer over all three.
  uint64_t u = identity.uSize * 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(nTime) ^ uBytes * 0xd6e8feb86659fd93ull;
  u = (u ^ (u >> 30)) * 0xbf58476d1ce4e5b9ull;
  u = (u ^ (u >> 27)) * 0x94d049bb133111ebull;
  u ^= u >> 31;
  return static_cast<uint32_t>(u ^ (u >> 32));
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

// A file's entry in WrittenTree::Files: its inode, its device's place, its size and change
// time (StampOf), its name.
constexpr size_t kInodeBytes = sizeof(uint64_t);
constexpr size_t kStampAt = kInodeBytes + 1;
constexpr size_t kNameAt = kStampAt + sizeof(uint32_t);

template <class Value>
Value ValueAt(const std::string& strEntries, size_t nAt) {
  Value value{};
  std::memcpy(&value, strEntries.data() + nAt, sizeof(Value));
  return value;
}

template <class Value>
void PutValue(std::string& rEntries, size_t nAt, Value value) {
  std::memcpy(rEntries.data() + nAt, &value, sizeof(Value));
}

const char* NameAt(const std::string& strEntries, size_t nAt) { return strEntries.c_str() + nAt + kNameAt; }

// Calls fnEntry(name, type) for every entry of the folder open as fd, from its start, "."
// and ".." left out: the folder's own listing (getdents64), which gives each entry's type on
// most file systems (DT_UNKNOWN where not), without a look at the entry itself. fnEntry
// returns false to stop. False with nError.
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
      if (!fnEntry(szName, pEntry->d_type)) return false;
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

bool WrittenTree::NoteFileIn(Files& rFiles, const std::string& strName, const LeftFile& left, bool bRemoved,
                             int& nError, bool bLinked) {
  const FileIdentity& identity = left.objIdentity;
  std::lock_guard<std::mutex> lock(m_mutex);
  unsigned char uPlace = kRemoved;
  if (!bRemoved) {
    const uint64_t uDevice = identity.uDevice;
    const auto itDevice = std::find(m_vecDevices.begin(), m_vecDevices.end(), uDevice);
    if (itDevice == m_vecDevices.end() && m_vecDevices.size() >= kLinked - 1) {
      nError = EXDEV;
      return false;
    }
    uPlace = static_cast<unsigned char>((itDevice - m_vecDevices.begin()) | (bLinked ? kLinked : 0));
    if (itDevice == m_vecDevices.end()) m_vecDevices.push_back(uDevice);
  }
  std::string& rEntries = rFiles.strEntries;
  const size_t nAt = rEntries.size();
  rEntries.resize(nAt + kNameAt);
  PutValue(rEntries, nAt, bRemoved ? uint64_t{0} : identity.uInode);
  rEntries[nAt + kInodeBytes] = static_cast<char>(uPlace);
  PutValue(rEntries, nAt + kStampAt, bRemoved ? uint32_t{0} : StampOf(identity, bLinked, left.uBytes));
  rEntries.append(strName).push_back('\0');
  return true;
}

bool WrittenTree::NoteRenamedFile(const std::string& strRelPath, int fd, const std::function<bool()>& fnRename,
                                  int& nError) {
  nError = 0;
  std::string strFolder;
  std::string strName;
  SplitLast(strRelPath, strFolder, strName);
  Files* pFiles = FilesOf(strFolder);
  if (!IsPlainName(strName) || pFiles == nullptr) {
    nError = pFiles == nullptr ? ENOENT : EINVAL;
    return false;
  }
  // Held across the rename, which may close fd: the file is read as the rename leaves it.
  const int fdKept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fdKept < 0) {
    nError = errno;
    return false;
  }
  bool bNoted = false;
  if (fnRename()) {
    LeftFile objWritten;
    bNoted = ReadLeft(fdKept, false, objWritten, nError) && NoteFileIn(*pFiles, strName, objWritten, false, nError);
  }
  close(fdKept);
  return bNoted;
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
  // With the files, each folder's files are looked at one by one (an fstatat each): the folders
  // are reached in order, and their files looked at side by side, a batch of folders at a
  // time (so that few are held open at once); the first folder in order that is not as
  // written is the one reported, as a look in order would.
  struct Look {
    std::shared_ptr<const HeldFolder> spFolder;
    const std::string* pStrRel;
    const Files* pFiles;
    bool bAsWritten = true;
    std::string strWhere;
    int nError = 0;
  };
  std::vector<Look> vecBatch;
  const auto fnLookAtBatch = [&]() {
    std::atomic<size_t> nNext{0};
    const auto fnWork = [&]() {
      for (size_t n = nNext++; n < vecBatch.size(); n = nNext++) {
        Look& rLook = vecBatch[n];
        rLook.bAsWritten =
            HoldsWhatWasWritten(*rLook.spFolder, *rLook.pStrRel, *rLook.pFiles, rLook.strWhere, rLook.nError);
      }
    };
    std::vector<std::thread> vecThreads;
    // A thread that cannot be had leaves its share to the others.
    try {
      for (size_t n = 1; n < std::min(kLookers, vecBatch.size()); ++n) vecThreads.emplace_back(fnWork);
    } catch (const std::system_error&) {
    }
    fnWork();
    for (std::thread& rThread : vecThreads) rThread.join();
    for (const Look& rLook : vecBatch) {
      if (rLook.bAsWritten) continue;
      rStrWhere = rLook.strWhere;
      nError = rLook.nError;
      return false;
    }
    vecBatch.clear();
    return true;
  };
  static const std::string kRoot;
  if (bFiles)
    vecBatch.push_back(
        {std::shared_ptr<const HeldFolder>(&root, [](const HeldFolder*) {}), &kRoot, &m_objRootFiles, true, {}, 0});
  // The folders from the root down to the last one looked at; each path's parent is on it,
  // since a writer notes every folder on its way.
  std::vector<std::pair<std::string, std::shared_ptr<HeldFolder>>> vecChain;
  for (const auto& [strRel, objFolder] : m_mapFolders) {
    std::string strParent;
    std::string strName;
    SplitLast(strRel, strParent, strName);
    while (!vecChain.empty() && vecChain.back().first != strParent) vecChain.pop_back();
    const HeldFolder& rParent = vecChain.empty() ? root : *vecChain.back().second;
    auto spFolder = std::make_shared<HeldFolder>();
    int nOpenError = 0;
    if ((vecChain.empty() && !strParent.empty()) ||
        !spFolder->OpenChildIfSame(rParent, strName, objFolder.objIdentity, nOpenError)) {
      // A folder looked at before it comes first.
      if (!fnLookAtBatch()) return false;
      rStrWhere = strRel;
      nError = nOpenError != 0 ? nOpenError : ENOENT;
      return false;
    }
    if (bFiles) vecBatch.push_back({spFolder, &strRel, &objFolder.objFiles, true, {}, 0});
    if (vecBatch.size() >= kFoldersLookedAtOnce && !fnLookAtBatch()) return false;
    vecChain.emplace_back(strRel, std::move(spFolder));
  }
  if (!fnLookAtBatch()) return false;
  rStrWhere.clear();
  return true;
}

bool WrittenTree::HoldsWhatWasWritten(const HeldFolder& folder, const std::string& strRel, const Files& files,
                                      std::string& rStrWhere, int& nError) const {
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
  const auto fnEntry = [&](const char* szName, unsigned char uType) {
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
    if (uType == DT_LNK) return fnFail(szName, ELOOP);
    if (uType != DT_REG && uType != DT_UNKNOWN) return fnFail(szName, EINVAL);
    // Each file is looked at by itself: the listing gives no size or change time.
    FileIdentity objNow;
    uint32_t uMode = 0;
    int nWhy = 0;
    if (!ReadWritten(folder.Descriptor(), szName, objNow, uMode, nWhy)) return fnFail(szName, nWhy);
    if (S_ISLNK(uMode)) return fnFail(szName, ELOOP);
    if (!S_ISREG(uMode)) return fnFail(szName, EINVAL);
    const auto uPlace = static_cast<unsigned char>(rEntries[nAt + kInodeBytes]);
    const uint64_t uDevice = m_vecDevices[uPlace & ~kLinked];
    if (objNow.uInode != ValueAt<uint64_t>(rEntries, nAt) || objNow.uDevice != uDevice) return fnFail(szName, ESTALE);
    const bool bLinked = (uPlace & kLinked) != 0;
    uint64_t uBytes = 0;
    if (HasWholeSecondTime(objNow, bLinked) && !ReadBytesOf(folder, szName, objNow, uBytes, nWhy))
      return fnFail(szName, nWhy);
    if (StampOf(objNow, bLinked, uBytes) != ValueAt<uint32_t>(rEntries, nAt + kStampAt))
      return fnFail(szName, kWrittenSince);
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
bool FolderWriter::MakeEntry(const std::string& strRelPath, bool bReplace, bool bNote, int& nError, Make fnMake,
                             bool bLinked) {
  const HeldFolder* pParent = nullptr;
  WrittenTree::Files* pFiles = nullptr;
  std::string strName;
  if (!ReadyParent(strRelPath, pParent, pFiles, strName, nError)) return false;
  WrittenTree::LeftFile objMade;
  bool bMade = fnMake(*pParent, strName, objMade, nError);
  // Mostly the name is free: what has it is removed only when it is there.
  if (!bMade && nError == EEXIST && bReplace && ClearName(*pParent, strName, nError))
    bMade = fnMake(*pParent, strName, objMade, nError);
  return bMade && (!bNote || m_tree.NoteFileIn(*pFiles, strName, objMade, false, nError, bLinked));
}

bool FolderWriter::CreateFile(const std::string& strRelPath, bool bReplace, int& rFd, int& nError) {
  rFd = -1;
  // Noted as it is closed (CloseFile).
  return MakeEntry(strRelPath, bReplace, false, nError,
                   [&rFd](const HeldFolder& folder, const std::string& strName, WrittenTree::LeftFile&, int& rnError) {
                     // Readable too: where times have no part of a second, its bytes are read as it is
                     // closed.
                     rFd = openat(folder.Descriptor(), strName.c_str(),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                     if (rFd >= 0) return true;
                     rnError = errno;
                     return false;
                   });
}

bool FolderWriter::CloseFile(const std::string& strRelPath, int& rFd, int& nError) {
  nError = 0;
  // The writer's last look at its file, through its own descriptor.
  WrittenTree::LeftFile objWritten;
  const bool bRead = ReadLeft(rFd, false, objWritten, nError);
  const int fd = rFd;
  rFd = -1;
  if (close(fd) != 0 && bRead) {
    nError = errno;
    return false;
  }
  if (!bRead) return false;
  const HeldFolder* pParent = nullptr;
  WrittenTree::Files* pFiles = nullptr;
  std::string strName;
  return ReadyParent(strRelPath, pParent, pFiles, strName, nError) &&
         m_tree.NoteFileIn(*pFiles, strName, objWritten, false, nError);
}

bool FolderWriter::CopyFile(const ReadOnlyFile& file, const std::string& strRelPath, bool bReplace, int& nError,
                            const std::function<bool()>& fnGoOn) {
  // The copy as its writer left it, read through its descriptor before it is closed.
  return MakeEntry(strRelPath, bReplace, true, nError,
                   [&file, &fnGoOn](const HeldFolder& folder, const std::string& strName, WrittenTree::LeftFile& rMade,
                                    int& rnError) {
                     return file.CopyInto(folder, strName, rnError, fnGoOn, [&rMade](int fdMade, int& rnReadError) {
                       return ReadLeft(fdMade, false, rMade, rnReadError);
                     });
                   });
}

bool FolderWriter::LinkFile(const ReadOnlyFile& file, const std::string& strRelPath,
                            const WrittenTree::LeftFile& checked, bool bReplace, int& nError) {
  // Counted as the caller checked it, before its check: a write while it was checked is one
  // since. A new name stamps the file's change time, so the tree keeps its modification time
  // instead (StampOf).
  return MakeEntry(
      strRelPath, bReplace, true, nError,
      [&file, &checked](const HeldFolder& folder, const std::string& strName, WrittenTree::LeftFile& rMade,
                        int& rnError) {
        rMade = checked;
        return file.LinkInto(folder, strName, rnError);
      },
      true);
}

bool FolderWriter::RemoveFile(const std::string& strRelPath, int& nError) {
  const HeldFolder* pParent = nullptr;
  WrittenTree::Files* pFiles = nullptr;
  std::string strName;
  return ReadyParent(strRelPath, pParent, pFiles, strName, nError) && ClearName(*pParent, strName, nError) &&
         m_tree.NoteFileIn(*pFiles, strName, WrittenTree::LeftFile{}, true, nError);
}

bool FolderWriter::OpenFile(const std::string& strRelPath, ReadOnlyFile& rOut, int& nError) {
  const HeldFolder* pParent = nullptr;
  WrittenTree::Files* pFiles = nullptr;
  std::string strName;
  return ReadyParent(strRelPath, pParent, pFiles, strName, nError) && rOut.OpenBelow(*pParent, strName, nError);
}

}  // namespace platform
