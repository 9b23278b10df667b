#include "core/librarian/handed_save_folder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "core/folder_names/content_folder_names.h"
#include "core/model/content_path.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/model/system_content_roots.h"
#include "core/product_folder/product_folder.h"
#include "platform/file_removal_if_unchanged.h"
#include "platform/regular_file_open.h"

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

std::string TempSaveLayersName() { return CContentFolderNames::STR_CONTENT_ROOT_TEMP_SAVE_LAYER_DIR.GetUTF8(); }

// The elements of an absolute path in order, the empty ones (of "//" or a trailing "/")
// included.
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

// Whether strPath begins with the folder strRoot spells, the two compared as names ("//"
// and "." the same as "/", as they name the same folder whatever lies on the way); the
// elements of strPath after it, as they are, in rBelow.
bool LiesBelowSpelling(const std::string& strPath, const std::string& strRoot, std::vector<std::string>& rBelow) {
  std::vector<std::string> vecRoot = Elements(strRoot);
  std::erase_if(vecRoot, [](const std::string& str) { return str.empty() || str == "."; });
  if (vecRoot.empty()) return false;
  const std::vector<std::string> vecPath = Elements(strPath);
  size_t nMatched = 0;
  size_t nAt = 0;
  for (; nAt < vecPath.size() && nMatched < vecRoot.size(); ++nAt) {
    if (vecPath[nAt].empty() || vecPath[nAt] == ".") continue;
    if (vecPath[nAt] != vecRoot[nMatched]) return false;
    ++nMatched;
  }
  if (nMatched < vecRoot.size()) return false;
  rBelow.assign(vecPath.begin() + static_cast<std::ptrdiff_t>(nAt), vecPath.end());
  return true;
}

// Whether strPath lies below the ".TempSaveLayers" of the content root, as the service
// spells the root or by its real path; the elements of strPath below the root, as they are
// (".TempSaveLayers" first), in rBelow.
bool LiesInTempSaveLayersOf(const std::string& strPath, const fs::path& root, std::vector<std::string>& rBelow) {
  std::vector<std::string> vecSpellings = {root.string()};
  std::error_code ec;
  const fs::path real = fs::canonical(root, ec);
  if (!ec && real != root) vecSpellings.push_back(real.string());
  for (const std::string& strSpelling : vecSpellings)
    if (LiesBelowSpelling(strPath, strSpelling, rBelow) && !rBelow.empty() && rBelow.front() == TempSaveLayersName())
      return true;
  return false;
}

// The text of a refusal for an entry (strNamed) that another user owns.
CBWString OwnedByAnother(const CBWString& strNamed, uint32_t uOwner, uint32_t uUser) {
  return strNamed + " belongs to user " + CBWString(std::to_string(uOwner)) +
         ", not to the user the service runs as (" + CBWString(std::to_string(uUser)) +
         "): a save takes only that user's own files";
}

// The folder's identity, links followed: the librarian's own folders as it names them.
bool ReadFollowedIdentity(const fs::path& folder, FolderIdentity& rOut) {
  platform::HeldFolder objFolder;
  int nError = 0;
  return !folder.empty() && objFolder.OpenFollowingLinks(folder.string(), nError) && objFolder.ReadIdentity(rOut);
}

CBWString NoSaveFrom(const fs::path& root, const CBWString& rStrWhy) {
  return CBWString("no save is taken from the content root ") + CBWString(root.string()) + ": its \"" +
         CContentFolderNames::STR_CONTENT_ROOT_TEMP_SAVE_LAYER_DIR + "\" " + rStrWhy;
}

}  // namespace

CHandedSaveFolder::OwnFolders CHandedSaveFolder::OwnFoldersOf(const CProductFolder& rProductFolder,
                                                              const CProduct& rProduct) {
  OwnFolders objOwn;
  objOwn.productFolder = rProductFolder.GetPath();
  objOwn.contentRoot = rProductFolder.GetPath().parent_path();
  objOwn.vecContentRoots.push_back(objOwn.contentRoot);
  for (const CBWString& strRoot : CSystemContentRoots::GetSystemContentRoots()) {
    fs::path root;
    if (fs_to_path(strRoot, root) &&
        std::find(objOwn.vecContentRoots.begin(), objOwn.vecContentRoots.end(), root) == objOwn.vecContentRoots.end())
      objOwn.vecContentRoots.push_back(root);
  }
  // A layer named by `directory` may lie anywhere: each one product.xml names counts.
  const auto fnAddLayers = [&](const auto& rLayers) {
    for (const CNamedLayerPtr& spNamed : rLayers) {
      fs::path folder;
      if (spNamed && spNamed->GetLayer() && !spNamed->GetLayer()->GetLayerDir().empty() &&
          fs_to_path(spNamed->GetLayer()->GetLayerDir(), folder))
        objOwn.vecLayerFolders.push_back(folder);
    }
  };
  for (const CReleasePtr& spRelease : rProduct.GetReleases()) {
    if (!spRelease) continue;
    fnAddLayers(spRelease->GetLayers());
    for (const CPlayablePtr& spPlayable : spRelease->GetPlayables())
      if (spPlayable) fnAddLayers(spPlayable->GetLayers());
  }
  // Saves kept outside the content root (in the user's folder) have a folder of their own.
  CBWString strSaves;
  fs::path saves;
  if (rProduct.GetSavesDirectory(strSaves) && fs_to_path(strSaves, saves)) objOwn.saves = saves;
  return objOwn;
}

bool CHandedSaveFolder::Open(const CBWString& rStrFolder, const OwnFolders& rOwn, CBWString& rStrWhy) {
  // No rule on ".." yet: the part that spells the content root may hold it as the service
  // spells the root; below ".TempSaveLayers" every element is a name (OpenBelowTempSaveLayers).
  if (!IsPlainAbsolutePath(rStrFolder, &rStrWhy)) return false;
  m_strPath.assign(rStrFolder.data(), rStrFolder.size());
  m_uUser = platform::EffectiveUser();
  ReadOwnFolders(rOwn);
  fs::path root;
  std::vector<std::string> vecBelow;
  if (!FindContentRoot(rOwn, root, vecBelow, rStrWhy)) return false;
  platform::HeldFolder objTemp;
  if (!OpenTempSaveLayers(root, objTemp, rStrWhy)) return false;
  if (!OpenBelowTempSaveLayers(std::move(objTemp), vecBelow, rStrWhy)) return false;
  if (!m_folder.ReadIdentity(m_top.objIdentity))
    return Refuse(rStrWhy, CBWString("its identity cannot be read: ") + std::strerror(errno));
  uint32_t uOwner = 0;
  int nError = 0;
  if (!m_folder.ReadOwner(uOwner, nError))
    return Refuse(rStrWhy, CBWString("its owner cannot be read: ") + std::strerror(nError));
  if (uOwner != m_uUser) return Refuse(rStrWhy, OwnedByAnother("the folder handed over", uOwner, m_uUser));
  m_uDevice = m_top.objIdentity.uDevice;
  return ListLevel(m_folder, m_top, 0, std::string(), rStrWhy);
}

void CHandedSaveFolder::ReadOwnFolders(const OwnFolders& rOwn) {
  m_vecOwn.clear();
  const auto fnAdd = [&](const fs::path& folder, const std::string& strWhat) {
    FolderIdentity objIdentity;
    if (ReadFollowedIdentity(folder, objIdentity)) m_vecOwn.push_back({objIdentity, strWhat + " " + folder.string()});
  };
  for (const fs::path& root : rOwn.vecContentRoots) fnAdd(root, "the content root");
  fnAdd(rOwn.productFolder, "the product folder");
  for (const fs::path& layer : rOwn.vecLayerFolders) fnAdd(layer, "the layer folder");
  fnAdd(rOwn.saves, "the saves folder");
  // Every folder in the product folder and in the saves folder is the librarian's (layer
  // folders, the saves folder, each save's folder, folders of a step under way).
  for (const fs::path& folder : {rOwn.productFolder, rOwn.saves}) {
    platform::HeldFolder objFolder;
    std::vector<FolderEntry> vecEntries;
    int nError = 0;
    if (folder.empty() || !objFolder.OpenFollowingLinks(folder.string(), nError) || !objFolder.List(vecEntries, nError))
      continue;
    for (const FolderEntry& rEntry : vecEntries)
      if (rEntry.eKind == FolderEntry::Kind::kFolder)
        m_vecOwn.push_back({{rEntry.objIdentity.uDevice, rEntry.objIdentity.uInode},
                            "the librarian's folder " + (folder / rEntry.strName).string()});
  }
}

bool CHandedSaveFolder::FindContentRoot(const OwnFolders& rOwn, fs::path& rRoot, std::vector<std::string>& rBelow,
                                        CBWString& rStrWhy) const {
  const CBWString strHolding = CBWString(" (") + CBWString(rOwn.contentRoot.string()) + ")";
  if (!rOwn.contentRoot.empty() && LiesInTempSaveLayersOf(m_strPath, rOwn.contentRoot, rBelow)) {
    if (rBelow.size() == 1)
      return Refuse(rStrWhy, CBWString("it is the content root's \"") +
                                 CContentFolderNames::STR_CONTENT_ROOT_TEMP_SAVE_LAYER_DIR +
                                 "\" itself, where a save may come only from a folder inside");
    // Below ".TempSaveLayers" each element is a folder's name, looked at before anything is
    // opened.
    for (size_t n = 1; n < rBelow.size(); ++n)
      if (rBelow[n].empty() || rBelow[n] == "." || rBelow[n] == "..")
        return Refuse(rStrWhy, CBWString("its element '") + CBWString(rBelow[n]) +
                                   "' is not a folder's name (empty, \".\", \"..\" or after a trailing \"/\")");
    rRoot = rOwn.contentRoot;
    return true;
  }
  // Another content root's (the machine's, say, which other users write too) is named.
  for (const fs::path& root : rOwn.vecContentRoots)
    if (root != rOwn.contentRoot && LiesInTempSaveLayersOf(m_strPath, root, rBelow))
      return Refuse(rStrWhy, CBWString("it lies in the \"") +
                                 CContentFolderNames::STR_CONTENT_ROOT_TEMP_SAVE_LAYER_DIR + "\" of the content root " +
                                 CBWString(root.string()) +
                                 ", but a save comes only from the content root that holds its product" + strHolding);
  return Refuse(rStrWhy, CBWString("it lies outside the \"") +
                             CContentFolderNames::STR_CONTENT_ROOT_TEMP_SAVE_LAYER_DIR +
                             "\" of the content root that holds its product" + strHolding +
                             ", where the game client writes the saves it hands over");
}

bool CHandedSaveFolder::OpenTempSaveLayers(const fs::path& root, platform::HeldFolder& rTemp, CBWString& rStrWhy) {
  platform::HeldFolder objRoot;
  int nError = 0;
  if (!objRoot.OpenFollowingLinks(root.string(), nError))
    return Refuse(rStrWhy, CBWString("the content root ") + CBWString(root.string()) +
                               " cannot be opened: " + std::strerror(nError));
  platform::MountPlace objRootMount;
  if (!objRoot.ReadMountPlace(objRootMount, nError)) {
    if (nError == ENOSYS)
      return Refuse(rStrWhy, "the system tells no mount apart from another here (Linux 5.8 or later does)");
    return Refuse(rStrWhy, CBWString("the content root's mount cannot be read: ") + std::strerror(nError));
  }
  FolderIdentity objIdentity;
  if (!rTemp.OpenChild(objRoot, TempSaveLayersName(), objIdentity, nError)) {
    if (nError == ELOOP) return Refuse(rStrWhy, NoSaveFrom(root, "is a symbolic link, which is not followed"));
    if (nError == ENOTDIR) return Refuse(rStrWhy, NoSaveFrom(root, "is not a folder"));
    return Refuse(rStrWhy, NoSaveFrom(root, CBWString("cannot be opened: ") + std::strerror(nError)));
  }
  if (!rTemp.ReadMountPlace(m_objMount, nError))
    return Refuse(rStrWhy, NoSaveFrom(root, CBWString("cannot be looked at: ") + std::strerror(nError)));
  if (m_objMount.bMountRoot || m_objMount.uMountId != objRootMount.uMountId)
    return Refuse(rStrWhy, NoSaveFrom(root, "is a mount, not a folder of the content root"));
  return true;
}

bool CHandedSaveFolder::OpenBelowTempSaveLayers(platform::HeldFolder objTemp, const std::vector<std::string>& rBelow,
                                                CBWString& rStrWhy) {
  platform::HeldFolder objAbove = std::move(objTemp);
  platform::HeldFolder objHere;
  for (size_t n = 1; n < rBelow.size(); ++n) {
    const std::string& strName = rBelow[n];
    const CBWString strNamed = CBWString("its element '") + CBWString(strName) + "'";
    if (n > 1) objAbove = std::move(objHere);
    FolderIdentity objIdentity;
    int nError = 0;
    if (!objHere.OpenChild(objAbove, strName, objIdentity, nError)) {
      if (nError == ELOOP) return Refuse(rStrWhy, strNamed + " is a symbolic link, which is not followed");
      if (nError == ENOTDIR) return Refuse(rStrWhy, strNamed + " is not a folder");
      return Refuse(rStrWhy, strNamed + " cannot be opened: " + std::strerror(nError));
    }
    platform::MountPlace objPlace;
    if (!objHere.ReadMountPlace(objPlace, nError))
      return Refuse(rStrWhy, strNamed + " cannot be looked at: " + std::strerror(nError));
    if (!CheckMount(objPlace, strNamed, rStrWhy) || !CheckAgainstOwn(objIdentity, strNamed, rStrWhy)) return false;
  }
  m_strName = rBelow.back();
  m_parent = std::move(objAbove);
  m_folder = std::move(objHere);
  return true;
}

bool CHandedSaveFolder::CheckAgainstOwn(const FolderIdentity& rFolder, const CBWString& strNamed,
                                        CBWString& rStrWhy) const {
  for (const OwnFolder& rOwn : m_vecOwn)
    if (rOwn.objIdentity == rFolder)
      return Refuse(rStrWhy, strNamed + " is " + CBWString(rOwn.strWhat) + ", which a save never takes");
  return true;
}

bool CHandedSaveFolder::CheckMount(const platform::MountPlace& rPlace, const CBWString& strNamed,
                                   CBWString& rStrWhy) const {
  if (rPlace.bMountRoot || rPlace.uMountId != m_objMount.uMountId)
    return Refuse(rStrWhy, strNamed + " is a mount (something is mounted there), which a save never takes");
  return true;
}

bool CHandedSaveFolder::GoOn(CBWString& rStrWhy) const {
  return !m_bStopped || Refuse(rStrWhy, "the service is quitting");
}

bool CHandedSaveFolder::PutBackRemoved(const platform::HeldFolder& rHeld, const std::vector<FolderEntry>& rEntries,
                                       const std::string& strRel) const {
  bool bPutBack = false;
  for (const FolderEntry& rEntry : rEntries) {
    std::string strOwnName;
    if (!platform::IsRemovingName(rEntry.strName, strOwnName)) continue;
    const std::string strAside = Join(strRel, rEntry.strName);
    if (strOwnName.empty()) {
      BW_LOG_WARN(VELMORA, "'%s' in '%s' was left by a removal and names no file: it stays, and no save takes it",
                  strAside.c_str(), m_strPath.c_str());
      continue;
    }
    const std::string strOwn = Join(strRel, strOwnName);
    if (rEntry.eKind != FolderEntry::Kind::kRegularFile || rEntry.uOwner != m_uUser) {
      BW_LOG_WARN(VELMORA, "'%s' in '%s' stays, and no save takes it: it is not a file of the service's user",
                  strAside.c_str(), m_strPath.c_str());
      continue;
    }
    int nError = 0;
    if (rHeld.RenameWithoutReplacing(rEntry.strName, rHeld, strOwnName, nError)) {
      BW_LOG_INFO(VELMORA, "The file '%s' in '%s', left as '%s' by a removal cut short, is back under its name",
                  strOwn.c_str(), m_strPath.c_str(), strAside.c_str());
      bPutBack = true;
      continue;
    }
    BW_LOG_WARN(VELMORA,
                "The file '%s' in '%s' stays as '%s', where a removal cut short left it, and no save takes it: %s",
                strOwn.c_str(), m_strPath.c_str(), strAside.c_str(),
                nError == EEXIST ? "its name holds another file, the newer one" : std::strerror(nError));
  }
  return bPutBack;
}

bool CHandedSaveFolder::ListLevel(const platform::HeldFolder& rHeld, Level& rLevel, size_t nDepth,
                                  const std::string& strRel, CBWString& rStrWhy) {
  if (!GoOn(rStrWhy)) return false;
  const CBWString strFolder =
      strRel.empty() ? CBWString("the folder handed over") : CBWString("its folder '") + CBWString(strRel) + "'";
  std::vector<FolderEntry> vecEntries;
  int nError = 0;
  if (!rHeld.List(vecEntries, nError))
    return Refuse(rStrWhy, strFolder + " cannot be listed: " + std::strerror(nError));
  // A file a removal was killed with, under its private name, goes back under its own first,
  // and is listed there.
  if (PutBackRemoved(rHeld, vecEntries, strRel) && !rHeld.List(vecEntries, nError))
    return Refuse(rStrWhy, strFolder + " cannot be listed: " + std::strerror(nError));
  // Its names are checked as the disk gives them (a text conversion would cut them short),
  // before any entry is looked at: the save's chunk list names each file under its own name,
  // and one it cannot carry as itself (read back, it would name another file, or none) is
  // refused here, before anything is copied. A private name of a removal is not the game's.
  for (const FolderEntry& rEntry : vecEntries) {
    if (std::string strOwnName; platform::IsRemovingName(rEntry.strName, strOwnName)) continue;
    const std::string strEntry = Join(strRel, rEntry.strName);
    const CBWString strWhy = WhyChunkListCannotCarry(rEntry.strName);
    // Shown with its bytes escaped where they are no printable text.
    if (!strWhy.empty())
      return Refuse(rStrWhy, CBWString("its entry '") + CBWString(strEntry.data(), strEntry.size()).ToPrintable(4096) +
                                 "' " + strWhy + ", so no save can keep it under its own name");
    // The copy and its hashing reach each file by its path below the folder held, which the
    // system takes only shorter than this: refused here, not after every other file is copied.
    if (strEntry.size() >= kMostPathBytes)
      return Refuse(rStrWhy, CBWString("its entry '") + CBWString(strEntry) + "' lies " +
                                 CBWString(std::to_string(strEntry.size())) +
                                 " bytes below the folder handed over, and a save holds no path of " +
                                 CBWString(std::to_string(kMostPathBytes)) +
                                 " bytes or more there: its copy could not be written or read under it");
  }
  std::sort(vecEntries.begin(), vecEntries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.strName < b.strName; });
  for (const FolderEntry& rEntry : vecEntries) {
    const std::string strEntry = Join(strRel, rEntry.strName);
    const CBWString strNamed = CBWString("its entry '") + CBWString(strEntry) + "'";
    // Left by a removal and not put back (logged above): never the game's file.
    if (std::string strOwnName; platform::IsRemovingName(rEntry.strName, strOwnName)) continue;
    // The save's own chunk list and document are written there by the service.
    if (nDepth == 0 && (rEntry.strName == CLayer::STR_CHUNKS_FILE.GetUTF8() ||
                        rEntry.strName == CContentFolderNames::STR_SAVE_PRODUCT_FILENAME.GetUTF8()))
      return Refuse(rStrWhy, strNamed + " bears a name a save keeps for its own documents");
    if (rEntry.eKind == FolderEntry::Kind::kRegularFile || rEntry.eKind == FolderEntry::Kind::kFolder) {
      platform::MountPlace objPlace;
      if (!rHeld.ReadEntryMountPlace(rEntry.strName, objPlace, nError))
        return Refuse(rStrWhy, strNamed + " cannot be looked at: " + std::strerror(nError));
      if (!CheckMount(objPlace, strNamed, rStrWhy)) return false;
    }
    switch (rEntry.eKind) {
      case FolderEntry::Kind::kRegularFile:
        // Looked at again on the file opened to copy it.
        if (rEntry.uOwner != m_uUser) return Refuse(rStrWhy, OwnedByAnother(strNamed, rEntry.uOwner, m_uUser));
        rLevel.vecFiles.push_back({rEntry.strName, {}, false, rEntry.uLinks > 1, false});
        rLevel.bHoldsFile = true;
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
        // Decided again on what is held: the folder opened is the one looked at.
        platform::MountPlace objHeldPlace;
        if (!objChild.ReadMountPlace(objHeldPlace, nError))
          return Refuse(rStrWhy, strNamed + " cannot be looked at: " + std::strerror(nError));
        if (!CheckMount(objHeldPlace, strNamed, rStrWhy) || !CheckAgainstOwn(objLevel.objIdentity, strNamed, rStrWhy))
          return false;
        uint32_t uOwner = 0;
        if (!objChild.ReadOwner(uOwner, nError))
          return Refuse(rStrWhy, strNamed + " cannot be looked at: " + std::strerror(nError));
        if (uOwner != m_uUser) return Refuse(rStrWhy, OwnedByAnother(strNamed, uOwner, m_uUser));
        if (!ListLevel(objChild, objLevel, nDepth + 1, strEntry, rStrWhy)) return false;
        rLevel.bHoldsFile = rLevel.bHoldsFile || objLevel.bHoldsFile;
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

bool CHandedSaveFolder::CopyInto(platform::WrittenTree& rCopy, CBWString& rStrWhy) {
  platform::FolderWriter objTarget(rCopy);
  return CopyLevel(m_folder, m_top, objTarget, std::string(), rStrWhy);
}

bool CHandedSaveFolder::IsCopyAsWritten(const platform::WrittenTree& rCopy, const platform::HeldFolder& rParent,
                                        const std::string& strName, CBWString& rStrWhy) const {
  std::string strWhere;
  int nError = 0;
  if (rCopy.IsAsWrittenAt(rParent, strName, strWhere, nError)) return true;
  return Refuse(rStrWhy, CBWString("the new save's folder '") + CBWString(strWhere) +
                             "' is no longer the one its copies were made in (" + std::strerror(nError) + ")");
}

bool CHandedSaveFolder::CopyLevel(const platform::HeldFolder& rHeld, Level& rLevel, platform::FolderWriter& rTarget,
                                  const std::string& strRel, CBWString& rStrWhy) {
  for (TakenFile& rFile : rLevel.vecFiles)
    if (!GoOn(rStrWhy) || !CopyFile(rHeld, rFile, rTarget, Join(strRel, rFile.strName), rStrWhy)) return false;
  for (Level& rChild : rLevel.vecFolders) {
    const std::string strChild = Join(strRel, rChild.strName);
    platform::HeldFolder objChild;
    int nError = 0;
    if (!objChild.OpenChildIfSame(rHeld, rChild.strName, rChild.objIdentity, nError))
      return Refuse(rStrWhy, CBWString("its folder '") + CBWString(strChild) +
                                 "' changed while the save was taken: " + std::strerror(nError));
    // Something mounted on it since the listing is not read.
    platform::MountPlace objPlace;
    if (!objChild.ReadMountPlace(objPlace, nError))
      return Refuse(
          rStrWhy, CBWString("its folder '") + CBWString(strChild) + "' cannot be looked at: " + std::strerror(nError));
    if (!CheckMount(objPlace, CBWString("its folder '") + CBWString(strChild) + "'", rStrWhy)) return false;
    // Made even when it holds nothing, as the game's folder has it.
    const platform::HeldFolder* pMade = nullptr;
    if (!rTarget.ReadyFolder(strChild, pMade, nError))
      return Refuse(rStrWhy, CBWString("the folder '") + CBWString(strChild) +
                                 "' of the new save could not be made: " + std::strerror(nError));
    if (!CopyLevel(objChild, rChild, rTarget, strChild, rStrWhy)) return false;
  }
  return true;
}

bool CHandedSaveFolder::CopyFile(const platform::HeldFolder& rHeld, TakenFile& rFile, platform::FolderWriter& rTarget,
                                 const std::string& strRel, CBWString& rStrWhy) {
  const CBWString strNamed = CBWString("its file '") + CBWString(strRel) + "'";
  for (int nTry = 0; nTry < kCopyTries; ++nTry) {
    platform::ReadOnlyFile objFile;
    int nError = 0;
    // On the mount of ".TempSaveLayers" alone: a file mounted over the name since the listing
    // is not read.
    if (!objFile.OpenBelow(rHeld, rFile.strName, m_objMount, nError)) {
      if (nError == ELOOP) return Refuse(rStrWhy, strNamed + " is now a symbolic link, which is not followed");
      if (nError == platform::kNotARegularFile) return Refuse(rStrWhy, strNamed + " is no longer a regular file");
      if (nError == EXDEV)
        return Refuse(rStrWhy,
                      strNamed + " is now a mount (mounted there after it was listed), which a save never takes");
      return Refuse(rStrWhy, strNamed + " cannot be opened: " + std::strerror(nError));
    }
    if (objFile.Owner() != m_uUser) return Refuse(rStrWhy, OwnedByAnother(strNamed, objFile.Owner(), m_uUser));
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
    // A try before left its copy under the name. A quit ends the copy of a large file
    // between its steps.
    const bool bCopied = rTarget.CopyFile(objFile, strRel, nTry > 0, nError, [this] { return !m_bStopped; });
    if (!bCopied && nError == ECANCELED && !GoOn(rStrWhy)) return false;
    if (!bCopied && nError == ENOSPC)
      return Refuse(rStrWhy, CBWString("the disk is full: ") + strNamed + " could not be copied");
    // A copy cut short by a file that shrank is made again; by one that did not, refused.
    if (!bCopied && nError != ENODATA)
      return Refuse(rStrWhy, strNamed + " could not be copied: " + std::strerror(nError));
    platform::FileIdentity objAfter;
    const bool bUnchanged = objFile.ReadIdentity(objAfter) && objAfter == objBefore;
    if (!bCopied && bUnchanged) return Refuse(rStrWhy, strNamed + " held fewer bytes than its size when it was copied");
    if (bCopied && bUnchanged) {
      rFile.objIdentity = objAfter;
      rFile.bCopied = true;
      return true;
    }
    BW_LOG_INFO(VELMORA, "The save's file '%s' in '%s' changed while it was copied: copying it again", strRel.c_str(),
                m_strPath.c_str());
  }
  return Refuse(rStrWhy, strNamed + " kept changing while it was copied");
}

void CHandedSaveFolder::RemoveTaken(bool bEveryFolderSaved) {
  BW_LOG_INFO(VELMORA, "        Removing what the save took from the game's folder: %s", m_strPath.c_str());
  KeepFilesOfManyNames();
  if (!RemoveLevel(m_folder, m_top, std::string(), bEveryFolderSaved)) {
    if (m_bStopped)
      BW_LOG_WARN(VELMORA, "The service is quitting: what the save took and is not removed yet stays in '%s'",
                  m_strPath.c_str());
    return;
  }
  int nError = 0;
  if (!m_parent.RemoveFolderIfEmpty(m_strName, m_top.objIdentity, nError))
    BW_LOG_WARN(VELMORA, "The game's folder '%s' stays (%s)", m_strPath.c_str(), std::strerror(nError));
}

void CHandedSaveFolder::KeepFilesOfManyNames() {
  // Each file copied that had more than one name when listed (most saves have none), by its
  // device and inode as copied, sorted so that a file's names meet; paths are spelled only
  // for the files whose names meet here.
  struct Copied {
    uint64_t uDevice;
    uint64_t uInode;
    TakenFile* pFile;
  };
  std::vector<Copied> vecCopied;
  const std::function<void(Level&)> fnGather = [&](Level& rLevel) {
    for (TakenFile& rFile : rLevel.vecFiles)
      if (rFile.bCopied && rFile.bManyLinks)
        vecCopied.push_back({rFile.objIdentity.uDevice, rFile.objIdentity.uInode, &rFile});
    for (Level& rChild : rLevel.vecFolders) fnGather(rChild);
  };
  fnGather(m_top);
  const auto fnKey = [](const Copied& r) { return std::make_pair(r.uDevice, r.uInode); };
  std::sort(vecCopied.begin(), vecCopied.end(), [&](const Copied& a, const Copied& b) { return fnKey(a) < fnKey(b); });
  bool bAny = false;
  for (size_t nAt = 0; nAt + 1 < vecCopied.size(); ++nAt) {
    if (fnKey(vecCopied[nAt]) != fnKey(vecCopied[nAt + 1])) continue;
    vecCopied[nAt].pFile->bOtherNames = vecCopied[nAt + 1].pFile->bOtherNames = true;
    bAny = true;
  }
  if (!bAny) return;
  // The names of each file of more than one name, by its device and inode as copied.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<std::string>> mapNames;
  const std::function<void(const Level&, const std::string&)> fnName = [&](const Level& rLevel,
                                                                           const std::string& strRel) {
    for (const TakenFile& rFile : rLevel.vecFiles)
      if (rFile.bOtherNames)
        mapNames[{rFile.objIdentity.uDevice, rFile.objIdentity.uInode}].push_back(Join(strRel, rFile.strName));
    for (const Level& rChild : rLevel.vecFolders) fnName(rChild, Join(strRel, rChild.strName));
  };
  fnName(m_top, std::string());
  for (const auto& [objInode, vecNames] : mapNames) {
    std::string strNames;
    for (const std::string& strName : vecNames) strNames += (strNames.empty() ? "'" : ", '") + strName + "'";
    // Removing one name stamps the file's change time, so that under its other names it
    // could no longer be told from a file the game wrote since.
    BW_LOG_WARN(VELMORA,
                "%s in '%s' stay: they are one file under %zu names (hard links), which the save holds as a copy "
                "under each, and a file with more than one name is left under all of them",
                strNames.c_str(), m_strPath.c_str(), vecNames.size());
  }
}

bool CHandedSaveFolder::RemoveLevel(const platform::HeldFolder& rHeld, const Level& rLevel, const std::string& strRel,
                                    bool bEveryFolderSaved) {
  bool bEmptied = true;
  int nError = 0;
  for (const TakenFile& rFile : rLevel.vecFiles) {
    if (m_bStopped) return false;
    // Logged with its other names (KeepFilesOfManyNames).
    if (rFile.bOtherNames) {
      bEmptied = false;
      continue;
    }
    std::string strKeptAs;
    if (!rFile.bCopied || platform::RemoveFileIfUnchanged(rHeld, rFile.strName, rFile.objIdentity, strKeptAs, nError))
      continue;
    bEmptied = false;
    if (!strKeptAs.empty())
      BW_LOG_WARN(VELMORA,
                  "The file '%s' in '%s' stays as '%s': the game put another file under its name while it was "
                  "being removed (%s)",
                  Join(strRel, rFile.strName).c_str(), m_strPath.c_str(), Join(strRel, strKeptAs).c_str(),
                  nError == ESTALE ? "the game wrote it after it was saved" : std::strerror(nError));
    else if (nError == ESTALE)
      BW_LOG_WARN(VELMORA, "The file '%s' in '%s' stays: the game wrote it after it was saved",
                  Join(strRel, rFile.strName).c_str(), m_strPath.c_str());
    else if (nError == ENAMETOOLONG)
      BW_LOG_WARN(VELMORA, "The file '%s' in '%s' stays: its name is too long to be moved aside to be removed",
                  Join(strRel, rFile.strName).c_str(), m_strPath.c_str());
    else
      BW_LOG_WARN(VELMORA, "The file '%s' in '%s' stays (%s)", Join(strRel, rFile.strName).c_str(), m_strPath.c_str(),
                  std::strerror(nError));
  }
  for (const Level& rChild : rLevel.vecFolders) {
    const std::string strChild = Join(strRel, rChild.strName);
    // A chunk list names files alone: a folder with no file in it is in the save only where
    // the copy made of it is the save recorded.
    if (!bEveryFolderSaved && !rChild.bHoldsFile) {
      BW_LOG_WARN(VELMORA,
                  "The folder '%s' in '%s' stays: it holds no file, and the save recorded is a copy made before, "
                  "which need not hold it",
                  strChild.c_str(), m_strPath.c_str());
      bEmptied = false;
      continue;
    }
    platform::HeldFolder objChild;
    if (!objChild.OpenChildIfSame(rHeld, rChild.strName, rChild.objIdentity, nError)) {
      BW_LOG_WARN(VELMORA, "The folder '%s' in '%s' stays: it is not the one saved (%s)", strChild.c_str(),
                  m_strPath.c_str(), std::strerror(nError));
      bEmptied = false;
      continue;
    }
    if (!RemoveLevel(objChild, rChild, strChild, bEveryFolderSaved)) {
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
    for (const FolderEntry& rEntry : vecLeft) {
      std::string strOwnName;
      BW_LOG_WARN(VELMORA, "'%s' in '%s' stays: %s", Join(strRel, rEntry.strName).c_str(), m_strPath.c_str(),
                  platform::IsRemovingName(rEntry.strName, strOwnName) ? "a removal cut short left it (see above)"
                                                                       : "the game wrote it after the save was taken");
    }
    return false;
  }
  return true;
}
