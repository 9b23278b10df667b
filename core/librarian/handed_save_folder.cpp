#include "core/librarian/handed_save_folder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "core/folder_names/content_folder_names.h"
#include "core/model/content_path.h"
#include "core/model/layer.h"
#include "core/model/product.h"
#include "core/model/system_content_roots.h"
#include "core/product_folder/product_folder.h"

namespace fs = std::filesystem;
using platform::FolderEntry;
using platform::FolderIdentity;

namespace {

// A file copied while the game writes it is copied again, this many times at most.
constexpr int kCopyTries = 3;
// How long a file's change time may take to lie far enough back to show any later write.
constexpr auto kSettleBound = std::chrono::seconds(5);
constexpr auto kSettleStep = std::chrono::milliseconds(5);

bool Refuse(CBWString& rStrWhy, const CBWString& rStrText) {
  rStrWhy = rStrText;
  return false;
}

std::string Join(const std::string& strRel, const std::string& strName) {
  return strRel.empty() ? strName : strRel + "/" + strName;
}

bool Holds(const std::vector<FolderIdentity>& rChain, const FolderIdentity& rFolder) {
  return std::find(rChain.begin(), rChain.end(), rFolder) != rChain.end();
}

// The element names of an absolute path, in order (the path has been checked: no empty one).
std::vector<std::string> Elements(const std::string& strPath) {
  std::vector<std::string> vecOut;
  size_t nStart = 1;
  while (nStart <= strPath.size()) {
    const size_t nSlash = strPath.find('/', nStart);
    const size_t nEnd = nSlash == std::string::npos ? strPath.size() : nSlash;
    vecOut.push_back(strPath.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  return vecOut;
}

}  // namespace

CHandedSaveFolder::OwnFolders CHandedSaveFolder::OwnFoldersOf(const CProductFolder& rProductFolder,
                                                              const CProduct& rProduct) {
  OwnFolders objOwn;
  objOwn.vecContentRoots.push_back(rProductFolder.GetPath().parent_path());
  for (const CBWString& strRoot : CSystemContentRoots::GetSystemContentRoots()) {
    fs::path root;
    if (fs_to_path(strRoot, root)) objOwn.vecContentRoots.push_back(root);
  }
  // Saves kept outside the content root (in the user's folder) have a folder of their own.
  CBWString strSaves;
  fs::path saves;
  if (rProduct.GetSavesDirectory(strSaves) && fs_to_path(strSaves, saves)) objOwn.saves = saves;
  return objOwn;
}

bool CHandedSaveFolder::Open(const CBWString& rStrFolder, const OwnFolders& rOwn, CBWString& rStrWhy) {
  if (!IsSafeAbsoluteFolderPath(rStrFolder, &rStrWhy)) return false;
  m_strPath.assign(rStrFolder.data(), rStrFolder.size());
  std::vector<FolderIdentity> vecChain;
  std::string strElement;
  int nError = 0;
  if (!m_folder.OpenFromRoot(m_strPath, &m_parent, vecChain, strElement, nError)) {
    const CBWString strNamed = CBWString("its element '") + CBWString(strElement) + "'";
    switch (nError) {
      case ELOOP:
        return Refuse(rStrWhy, strNamed + " is a symbolic link, which is not followed");
      case EINVAL:
        return Refuse(rStrWhy, strNamed + " is not a folder's name (empty, \".\", \"..\" or after a trailing \"/\")");
      case ENOTDIR:
        return Refuse(rStrWhy, strNamed + " is not a folder");
      default:
        return Refuse(rStrWhy, strNamed + " cannot be opened: " + std::strerror(nError));
    }
  }
  if (!CheckAgainstOwn(vecChain, rOwn, rStrWhy)) return false;
  m_top.objIdentity = vecChain.back();
  m_uDevice = m_top.objIdentity.uDevice;
  return ListLevel(m_folder, m_top, 0, std::string(), rStrWhy);
}

bool CHandedSaveFolder::CheckAgainstOwn(const std::vector<FolderIdentity>& rChain, const OwnFolders& rOwn,
                                        CBWString& rStrWhy) const {
  const FolderIdentity& rFolder = rChain.back();
  const std::vector<std::string> vecNames = Elements(m_strPath);
  std::vector<FolderIdentity> vecOwn;
  int nError = 0;
  for (const fs::path& root : rOwn.vecContentRoots) {
    if (!platform::ReadFolderAncestry(root.string(), vecOwn, nError)) continue;
    if (Holds(vecOwn, rFolder))
      return Refuse(rStrWhy, CBWString("it is or holds the content root ") + CBWString(root.string()));
    const auto itRoot = std::find(rChain.begin(), rChain.end(), vecOwn.front());
    if (itRoot == rChain.end()) continue;
    // rChain[k] is the folder vecNames[k - 1] names; the one below the root must be the
    // game client's folder, itself below the root, and the save a folder in it.
    const size_t nBelow = static_cast<size_t>(itRoot - rChain.begin()) + 1;
    if (nBelow + 1 >= rChain.size() ||
        vecNames[nBelow - 1] != CContentFolderNames::STR_CONTENT_ROOT_TEMP_SAVE_LAYER_DIR.GetUTF8())
      return Refuse(rStrWhy, CBWString("it lies in the content root ") + CBWString(root.string()) +
                                 ", where a save may come only from a folder in \"" +
                                 CContentFolderNames::STR_CONTENT_ROOT_TEMP_SAVE_LAYER_DIR + "\"");
  }
  if (!rOwn.saves.empty() && platform::ReadFolderAncestry(rOwn.saves.string(), vecOwn, nError) &&
      (Holds(vecOwn, rFolder) || Holds(rChain, vecOwn.front())))
    return Refuse(rStrWhy, CBWString("it is, holds or lies in the saves folder ") + CBWString(rOwn.saves.string()));
  return true;
}

bool CHandedSaveFolder::GoOn(CBWString& rStrWhy) const {
  return !m_bStopped || Refuse(rStrWhy, "the service is quitting");
}

bool CHandedSaveFolder::ListLevel(const platform::HeldFolder& rHeld, Level& rLevel, size_t nDepth,
                                  const std::string& strRel, CBWString& rStrWhy) {
  if (!GoOn(rStrWhy)) return false;
  std::vector<FolderEntry> vecEntries;
  int nError = 0;
  if (!rHeld.List(vecEntries, nError))
    return Refuse(rStrWhy,
                  CBWString("its folder '") + CBWString(strRel) + "' cannot be listed: " + std::strerror(nError));
  std::sort(vecEntries.begin(), vecEntries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.strName < b.strName; });
  for (const FolderEntry& rEntry : vecEntries) {
    const std::string strEntry = Join(strRel, rEntry.strName);
    const CBWString strNamed = CBWString("its entry '") + CBWString(strEntry) + "'";
    if (!CBWString(rEntry.strName).IsValidUTF8()) return Refuse(rStrWhy, strNamed + " is not named in valid UTF-8");
    // The save's own chunk list and document are written there by the service.
    if (nDepth == 0 && (rEntry.strName == CLayer::STR_CHUNKS_FILE.GetUTF8() ||
                        rEntry.strName == CContentFolderNames::STR_SAVE_PRODUCT_FILENAME.GetUTF8()))
      return Refuse(rStrWhy, strNamed + " bears a name a save keeps for its own documents");
    switch (rEntry.eKind) {
      case FolderEntry::Kind::kRegularFile:
        rLevel.vecFiles.push_back({rEntry.strName, {}, false});
        break;
      case FolderEntry::Kind::kFolder: {
        if (rEntry.objIdentity.uDevice != m_uDevice) return Refuse(rStrWhy, strNamed + " is on another file system");
        if (nDepth + 1 > kMaxDepth)
          return Refuse(rStrWhy, CBWString("it is deeper than ") + CBWString(std::to_string(kMaxDepth)) +
                                     " folders, at '" + CBWString(strEntry) + "'");
        platform::HeldFolder objChild;
        Level objLevel;
        objLevel.strName = rEntry.strName;
        if (!objChild.OpenChild(rHeld, rEntry.strName, objLevel.objIdentity, nError))
          return Refuse(rStrWhy, strNamed + " cannot be opened as a folder: " + std::strerror(nError));
        if (!ListLevel(objChild, objLevel, nDepth + 1, strEntry, rStrWhy)) return false;
        rLevel.vecFolders.push_back(std::move(objLevel));
        break;
      }
      case FolderEntry::Kind::kLink:
        return Refuse(rStrWhy, strNamed + " is a symbolic link, which is not followed");
      case FolderEntry::Kind::kOther:
        return Refuse(rStrWhy, strNamed + " is neither a regular file nor a folder");
    }
  }
  return true;
}

bool CHandedSaveFolder::CopyInto(const fs::path& newSave, CBWString& rStrWhy) {
  std::error_code ec;
  if (!fs::create_directory(newSave, ec))
    return Refuse(rStrWhy, CBWString("the new save folder could not be made: ") +
                               (ec ? CBWString(ec.message()) : CBWString("the name is taken")));
  return CopyLevel(m_folder, m_top, newSave, std::string(), rStrWhy);
}

bool CHandedSaveFolder::CopyLevel(const platform::HeldFolder& rHeld, Level& rLevel, const fs::path& target,
                                  const std::string& strRel, CBWString& rStrWhy) {
  for (TakenFile& rFile : rLevel.vecFiles)
    if (!GoOn(rStrWhy) || !CopyFile(rHeld, rFile, target / rFile.strName, Join(strRel, rFile.strName), rStrWhy))
      return false;
  for (Level& rChild : rLevel.vecFolders) {
    const std::string strChild = Join(strRel, rChild.strName);
    platform::HeldFolder objChild;
    int nError = 0;
    if (!objChild.OpenChildIfSame(rHeld, rChild.strName, rChild.objIdentity, nError))
      return Refuse(rStrWhy, CBWString("its folder '") + CBWString(strChild) +
                                 "' changed while the save was taken: " + std::strerror(nError));
    std::error_code ec;
    if (!fs::create_directory(target / rChild.strName, ec))
      return Refuse(rStrWhy, CBWString("a folder of the new save could not be made: ") +
                                 (ec ? CBWString(ec.message()) : CBWString("the name is taken")));
    if (!CopyLevel(objChild, rChild, target / rChild.strName, strChild, rStrWhy)) return false;
  }
  return true;
}

bool CHandedSaveFolder::CopyFile(const platform::HeldFolder& rHeld, TakenFile& rFile, const fs::path& target,
                                 const std::string& strRel, CBWString& rStrWhy) {
  const CBWString strNamed = CBWString("its file '") + CBWString(strRel) + "'";
  for (int nTry = 0; nTry < kCopyTries; ++nTry) {
    platform::ReadOnlyFile objFile;
    int nError = 0;
    if (!objFile.OpenBelow(rHeld, rFile.strName, nError)) {
      if (nError == ELOOP) return Refuse(rStrWhy, strNamed + " is now a symbolic link, which is not followed");
      if (nError == EINVAL) return Refuse(rStrWhy, strNamed + " is no longer a regular file");
      return Refuse(rStrWhy, strNamed + " cannot be opened: " + std::strerror(nError));
    }
    // A write is seen only once the file's change time lies a clock tick back: until then
    // one more could keep it.
    platform::FileIdentity objBefore;
    bool bSettled = false;
    const auto settleEnd = std::chrono::steady_clock::now() + kSettleBound;
    // A quit ends the wait at its next step.
    while (objFile.ReadIdentity(objBefore, bSettled) && !bSettled && !m_bStopped &&
           std::chrono::steady_clock::now() < settleEnd)
      std::this_thread::sleep_for(kSettleStep);
    if (!GoOn(rStrWhy)) return false;
    if (!bSettled) continue;
    if (!objFile.CopyTo(target.string(), nError)) {
      if (nError == ENOSPC) return Refuse(rStrWhy, CBWString("the disk is full: ") + strNamed + " could not be copied");
      return Refuse(rStrWhy, strNamed + " could not be copied: " + std::strerror(nError));
    }
    platform::FileIdentity objAfter;
    if (objFile.ReadIdentity(objAfter) && objAfter == objBefore) {
      rFile.objIdentity = objAfter;
      rFile.bCopied = true;
      return true;
    }
    BW_LOG_INFO(VELMORA, "The save's file '%s' in '%s' changed while it was copied: copying it again", strRel.c_str(),
                m_strPath.c_str());
    std::error_code ec;
    fs::remove(target, ec);
  }
  return Refuse(rStrWhy, strNamed + " kept changing while it was copied");
}

void CHandedSaveFolder::RemoveTaken() {
  BW_LOG_INFO(VELMORA, "        Removing what the save took from the game's folder: %s", m_strPath.c_str());
  if (!RemoveLevel(m_folder, m_top, std::string())) {
    if (m_bStopped)
      BW_LOG_WARN(VELMORA, "The service is quitting: what the save took and is not removed yet stays in '%s'",
                  m_strPath.c_str());
    return;
  }
  int nError = 0;
  const std::string strName = Elements(m_strPath).back();
  if (!m_parent.RemoveFolderIfEmpty(strName, m_top.objIdentity, nError))
    BW_LOG_WARN(VELMORA, "The game's folder '%s' stays (%s)", m_strPath.c_str(), std::strerror(nError));
}

bool CHandedSaveFolder::RemoveLevel(const platform::HeldFolder& rHeld, const Level& rLevel, const std::string& strRel) {
  bool bEmptied = true;
  int nError = 0;
  for (const TakenFile& rFile : rLevel.vecFiles) {
    if (m_bStopped) return false;
    if (!rFile.bCopied || rHeld.RemoveFileIfUnchanged(rFile.strName, rFile.objIdentity, nError)) continue;
    bEmptied = false;
    if (nError == ESTALE)
      BW_LOG_WARN(VELMORA, "The file '%s' in '%s' stays: the game wrote it after it was saved",
                  Join(strRel, rFile.strName).c_str(), m_strPath.c_str());
    else
      BW_LOG_WARN(VELMORA, "The file '%s' in '%s' stays (%s)", Join(strRel, rFile.strName).c_str(), m_strPath.c_str(),
                  std::strerror(nError));
  }
  for (const Level& rChild : rLevel.vecFolders) {
    const std::string strChild = Join(strRel, rChild.strName);
    platform::HeldFolder objChild;
    if (!objChild.OpenChildIfSame(rHeld, rChild.strName, rChild.objIdentity, nError)) {
      BW_LOG_WARN(VELMORA, "The folder '%s' in '%s' stays: it is not the one saved (%s)", strChild.c_str(),
                  m_strPath.c_str(), std::strerror(nError));
      bEmptied = false;
      continue;
    }
    if (!RemoveLevel(objChild, rChild, strChild)) {
      bEmptied = false;
    } else if (!rHeld.RemoveFolderIfEmpty(rChild.strName, rChild.objIdentity, nError)) {
      BW_LOG_WARN(VELMORA, "The folder '%s' in '%s' stays (%s)", strChild.c_str(), m_strPath.c_str(),
                  std::strerror(nError));
      bEmptied = false;
    }
  }
  if (!bEmptied) return false;
  // What the game wrote after the listing stays, and so does its folder.
  std::vector<FolderEntry> vecLeft;
  if (!rHeld.List(vecLeft, nError) || !vecLeft.empty()) {
    for (const FolderEntry& rEntry : vecLeft)
      BW_LOG_WARN(VELMORA, "'%s' in '%s' stays: the game wrote it after the save was taken",
                  Join(strRel, rEntry.strName).c_str(), m_strPath.c_str());
    return false;
  }
  return true;
}
