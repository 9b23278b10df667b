#include "platform/folder_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

bool WrittenTree::Note(const std::string& strRel, const FolderIdentity& identity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto [it, bNew] = m_mapFolders.emplace(strRel, identity);
  return bNew || it->second == identity;
}

bool WrittenTree::IsAsWrittenAt(const HeldFolder& parent, const std::string& strName, std::string& rStrWhere,
                                int& nError) const {
  nError = 0;
  rStrWhere.assign(1, '.');
  HeldFolder objRoot;
  if (!objRoot.OpenChildIfSame(parent, strName, m_rootIdentity, nError)) return false;
  return AreFoldersAsWritten(objRoot, rStrWhere, nError);
}

bool WrittenTree::AreFoldersAsWritten(const HeldFolder& root, std::string& rStrWhere, int& nError) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The folders from the root down to the last one looked at; each path's parent is on it,
  // since a writer notes every folder on its way.
  std::vector<std::pair<std::string, std::unique_ptr<HeldFolder>>> vecChain;
  for (const auto& [strRel, expected] : m_mapFolders) {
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
    if (!spFolder->OpenChildIfSame(rParent, strName, expected, nError)) return false;
    vecChain.emplace_back(strRel, std::move(spFolder));
  }
  rStrWhere.clear();
  return true;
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
  nError = 0;
  rpOut = nullptr;
  if (strRel.empty()) {
    rpOut = &m_tree.Root();
    return true;
  }
  if (Held* pHeld = Find(strRel)) {
    pHeld->uLastUse = ++m_uUses;
    rpOut = pHeld->spFolder.get();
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
    Held objHeld{strRel.substr(0, nSlash), std::make_unique<HeldFolder>(), ++m_uUses};
    FolderIdentity identity;
    if (!objHeld.spFolder->OpenChild(*pParent, strName, identity, nError)) return false;
    if (!m_tree.Note(objHeld.strRel, identity)) {
      nError = ESTALE;
      return false;
    }
    pParent = objHeld.spFolder.get();
    vecNew.push_back(std::move(objHeld));
    nStart = nSlash + 1;
  }
  Keep(vecNew);
  rpOut = pParent;
  return true;
}

bool FolderWriter::ReadyParent(const std::string& strRelPath, const HeldFolder*& rpParent, std::string& rStrName,
                               int& nError) {
  std::string strFolder;
  SplitLast(strRelPath, strFolder, rStrName);
  if (!IsPlainName(rStrName)) {
    nError = EINVAL;
    return false;
  }
  return ReadyFolder(strFolder, rpParent, nError);
}

template <class Make>
bool FolderWriter::MakeEntry(const std::string& strRelPath, bool bReplace, int& nError, Make fnMake) {
  const HeldFolder* pParent = nullptr;
  std::string strName;
  if (!ReadyParent(strRelPath, pParent, strName, nError)) return false;
  if (fnMake(*pParent, strName, nError)) return true;
  // Mostly the name is free: what has it is removed only when it is there.
  if (nError != EEXIST || !bReplace || !ClearName(*pParent, strName, nError)) return false;
  return fnMake(*pParent, strName, nError);
}

bool FolderWriter::CreateFile(const std::string& strRelPath, bool bReplace, int& rFd, int& nError) {
  rFd = -1;
  return MakeEntry(
      strRelPath, bReplace, nError, [&rFd](const HeldFolder& folder, const std::string& strName, int& rnError) {
        rFd = openat(folder.Descriptor(), strName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (rFd < 0) rnError = errno;
        return rFd >= 0;
      });
}

bool FolderWriter::CopyFile(const ReadOnlyFile& file, const std::string& strRelPath, bool bReplace, int& nError,
                            const std::atomic<bool>* pStop) {
  return MakeEntry(strRelPath, bReplace, nError,
                   [&file, pStop](const HeldFolder& folder, const std::string& strName, int& rnError) {
                     return file.CopyInto(folder, strName, rnError, pStop);
                   });
}

bool FolderWriter::LinkFile(const ReadOnlyFile& file, const std::string& strRelPath, bool bReplace, int& nError) {
  return MakeEntry(strRelPath, bReplace, nError,
                   [&file](const HeldFolder& folder, const std::string& strName, int& rnError) {
                     return file.LinkInto(folder, strName, rnError);
                   });
}

bool FolderWriter::RemoveFile(const std::string& strRelPath, int& nError) {
  const HeldFolder* pParent = nullptr;
  std::string strName;
  return ReadyParent(strRelPath, pParent, strName, nError) && ClearName(*pParent, strName, nError);
}

bool FolderWriter::OpenFile(const std::string& strRelPath, ReadOnlyFile& rOut, int& nError) {
  const HeldFolder* pParent = nullptr;
  std::string strName;
  return ReadyParent(strRelPath, pParent, strName, nError) && rOut.OpenBelow(*pParent, strName, nError);
}

}  // namespace platform
