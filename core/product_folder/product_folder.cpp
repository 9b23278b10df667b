#include "core/product_folder/product_folder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/fs/bw_fs.h"
#include "common/fs/replacement_file.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/product_xml_parser.h"
#include "core/content_files/product_xml_writer.h"
#include "core/folder_names/content_folder_names.h"
#include "core/model/layer.h"
#include "core/model/product.h"
#include "core/product_folder/product_folder_name.h"
#include "core/product_folder/product_folders.h"
#include "core/product_folder/save_layer_grace_ledger.h"
#include "platform/disk_flush.h"
#include "platform/file_below_folder.h"
#include "platform/file_lock.h"
#include "platform/file_replace.h"
#include "platform/file_write.h"
#include "platform/folder_writer.h"
#include "platform/random_source.h"
#include "platform/regular_file_open.h"

namespace fs = std::filesystem;
using platform::FolderEntry;
using platform::HeldFolder;

namespace {

// The path without "." elements, its ".." taken back, and no trailing separator.
fs::path Normal(const fs::path& path) {
  fs::path normal = fs_normalize(path);
  return normal.has_filename() ? normal : normal.parent_path();
}

// The product folder's saves folder, by the rule the documents name it by.
fs::path SavesFolderOf(const fs::path& productFolder) {
  return fs::path(CContentFolderNames::SavesFolder(fs_to_string(productFolder)).GetUTF8());
}

// The entry strName of the folder is a real folder (not a link) now.
bool IsFolderIn(const HeldFolder& folder, const std::string& strName) {
  FolderEntry objEntry;
  int nError = 0;
  return folder.ReadEntry(strName, objEntry, nError) && objEntry.eKind == FolderEntry::Kind::kFolder;
}

// Something (a link too) has the name strName in the folder now.
bool HasEntry(const HeldFolder& folder, const std::string& strName) {
  FolderEntry objEntry;
  int nError = 0;
  return folder.ReadEntry(strName, objEntry, nError) || nError != ENOENT;
}

// A name of kind kBeingRemoved, drawn from the system's random source; empty when none can be.
std::string NewBeingRemovedName() {
  uint64_t uRandom = 0;
  if (!platform::FillRandomBytes(&uRandom, sizeof(uRandom))) return std::string();
  return ProductFolderName::BeingRemoved(uRandom);
}

// The system's reason, with the words a link or another folder under a name earns.
CBWString ReasonOf(int nError) {
  if (nError == ELOOP) return CBWString("it is a symbolic link, which is not followed");
  if (nError == ESTALE) return CBWString("it is another folder than the one written");
  return CBWString(std::strerror(nError));
}

// Why a folder written could not be flushed: the system's reason, and what failed below it
// when that is known ("." for the folder itself, which names nothing more).
CBWString WhyNotFlushed(const std::string& strFailed, int nError) {
  const CBWString strWhy(platform::WhyNotOpened(nError));
  if (strFailed.empty() || strFailed == ".") return strWhy;
  return CBWString("'") + CBWString(strFailed) + "': " + strWhy;
}

// How an entry of a tree put in place is not as written (WrittenTree::IsWhollyAsWrittenAt).
CBWString NotAsWritten(int nError) {
  switch (nError) {
    case ELOOP:
      return "is a symbolic link";
    case ESTALE:
      return "is another file or folder than the one written";
    case EINVAL:
    case ENOTDIR:
      return "is not of the kind written (a named pipe, a device, a socket, a file for a folder or a folder for a "
             "file)";
    case EEXIST:
      return "was never written there";
    case platform::WrittenTree::kWrittenSince:
      return "was written to after its writer closed it (its size, its change time or, where that time has no part "
             "of a second, its bytes are not those it left)";
    case ENOENT:
      return "is missing";
    default:
      return CBWString("cannot be looked at: ") + std::strerror(nError);
  }
}

// Whether the name strName of the product folder is a mount of its own: something mounted on
// the name, or a folder of another mount than the product folder's. With pHeld, the folder
// opened under that name is looked at instead of the name. Where the kernel tells no mount
// (before Linux 5.8) only another device tells one. False with nError where it cannot be
// looked at.
bool IsMountThere(const platform::HeldFolder& product, const std::string& strName, const platform::HeldFolder* pHeld,
                  bool& rbMount, int& nError) {
  platform::MountPlace objOwn;
  if (product.ReadMountPlace(objOwn, nError)) {
    platform::MountPlace objThere;
    if (pHeld != nullptr ? !pHeld->ReadMountPlace(objThere, nError)
                         : !product.ReadEntryMountPlace(strName, objThere, nError))
      return false;
    rbMount = objThere.bMountRoot || objThere.uMountId != objOwn.uMountId;
    return true;
  }
  if (nError != ENOSYS) return false;
  platform::FolderIdentity objProduct;
  platform::FolderIdentity objThere;
  platform::FolderEntry objEntry;
  if (!product.ReadIdentity(objProduct) ||
      (pHeld != nullptr ? !pHeld->ReadIdentity(objThere) : !product.ReadEntry(strName, objEntry, nError))) {
    if (nError == 0 || nError == ENOSYS) nError = EIO;
    return false;
  }
  rbMount = (pHeld != nullptr ? objThere.uDevice : objEntry.objIdentity.uDevice) != objProduct.uDevice;
  return true;
}

// Moves rEntry (no folder: a link, a file) of the product folder aside to a name of kind
// kBeingRemoved, then removes it there as what it is (a link as the link) while it is still
// what was looked at; anything else moved in its place meanwhile stays under that name, for a
// sweep. False with nError when it could not be moved.
bool MoveAsideAndRemove(const platform::HeldFolder& product, const fs::path& productPath,
                        const platform::FolderEntry& rEntry, int& nError) {
  const std::string strAside = NewBeingRemovedName();
  if (strAside.empty()) {
    nError = EAGAIN;
    return false;
  }
  if (!product.RenameWithoutReplacing(rEntry.strName, product, strAside, nError)) return false;
  platform::FolderEntry objMoved;
  int nRemoveError = 0;
  const bool bSame = product.ReadEntry(strAside, objMoved, nRemoveError) &&
                     objMoved.eKind != platform::FolderEntry::Kind::kFolder &&
                     objMoved.objIdentity.uDevice == rEntry.objIdentity.uDevice &&
                     objMoved.objIdentity.uInode == rEntry.objIdentity.uInode;
  if (!bSame || !product.RemoveFile(strAside, nRemoveError))
    BW_LOG_WARN(VELMORA, "Left '%s' in %s: %s", strAside.c_str(), productPath.c_str(),
                bSame ? std::strerror(nRemoveError) : "not what was moved aside");
  return true;
}

// The device and inode of an entry as it was looked at.
platform::FolderIdentity IdentityOf(const FolderEntry& rEntry) {
  return {rEntry.objIdentity.uDevice, rEntry.objIdentity.uInode};
}

// Whether the entry strName of the folder is rExpected itself now: the same kind, device and
// inode, no link followed.
bool IsEntry(const HeldFolder& folder, const std::string& strName, const FolderEntry& rExpected) {
  FolderEntry objNow;
  int nError = 0;
  return folder.ReadEntry(strName, objNow, nError) && objNow.eKind == rExpected.eKind &&
         IdentityOf(objNow) == IdentityOf(rExpected);
}

// Moves the entry strName of `from` to strAside in `to` (a free name of its own) only as the
// entry rExpected looked at before: the rename moves whatever has the name at that instant,
// so what moved is looked at under its new name, and one that is not it goes back under
// strName (where another has taken that name meanwhile, it stays under strAside, logged).
// False with nError, ESTALE where something else was moved.
bool MoveAsideIfSame(const HeldFolder& from, const std::string& strName, const FolderEntry& rExpected,
                     const HeldFolder& to, const std::string& strAside, int& nError) {
  if (!from.RenameWithoutReplacing(strName, to, strAside, nError)) return false;
  if (IsEntry(to, strAside, rExpected)) return true;
  if (int nBack = 0; !to.RenameWithoutReplacing(strAside, from, strName, nBack))
    BW_LOG_WARN(VELMORA, "Another entry came in at '%s' as it was moved aside; it stays under '%s' (%s)",
                strName.c_str(), strAside.c_str(), std::strerror(nBack));
  nError = ESTALE;
  return false;
}

// Swaps strTo in `to` (rIn) back with strFrom in `from` (rOld) in one step, counted only where
// the two moved were those looked at: otherwise they are swapped again, each back under the
// name it had. False with nError, ESTALE where another entry had either name.
bool SwapBackIfSame(const HeldFolder& from, const std::string& strFrom, const FolderEntry& rOld, const HeldFolder& to,
                    const std::string& strTo, const FolderEntry& rIn, int& nError) {
  if (!to.Swap(strTo, from, strFrom, nError)) return false;
  if (IsEntry(to, strTo, rOld) && IsEntry(from, strFrom, rIn)) return true;
  if (int nBack = 0; !to.Swap(strTo, from, strFrom, nBack))
    BW_LOG_WARN(VELMORA, "Could not swap '%s' and '%s' back as they were (%s)", strTo.c_str(), strFrom.c_str(),
                std::strerror(nBack));
  nError = ESTALE;
  return false;
}

// Removes the temporary documents an owner killed mid-write left in the folder (a product
// folder, or with bInLayer a layer folder). Errors are ignored: a leftover is only clutter.
void RemoveTemporaryDocuments(const HeldFolder& folder, const fs::path& shown, bool bInLayer) {
  std::vector<FolderEntry> vecEntries;
  int nError = 0;
  if (!folder.List(vecEntries, nError)) return;
  for (const FolderEntry& rEntry : vecEntries) {
    if (rEntry.eKind != FolderEntry::Kind::kRegularFile ||
        !ProductFolderName::IsTemporaryDocument(rEntry.strName, bInLayer))
      continue;
    BW_LOG_INFO(VELMORA, "Removing '%s' left by an earlier owner", (shown / rEntry.strName).c_str());
    folder.RemoveFile(rEntry.strName, nError);
  }
}

}  // namespace

CProductFolder::CProductFolder(const fs::path& path, platform::HeldFolder held,
                               std::unique_ptr<platform::FileLock> pLock, std::weak_ptr<CProductFolders> wpFolders)
    : m_path(path), m_held(std::move(held)), m_pLock(std::move(pLock)), m_wpFolders(std::move(wpFolders)) {}

CProductFolder::~CProductFolder() {
  BW_LOG_INFO(VELMORA, "Letting go of the product folder %s", m_path.c_str());
  // Emptied while still held, so that nobody reads a dead owner's PID from it.
  int nError = 0;
  BW_CALL_FAILED(m_pLock->WriteContents(std::string(), nError));
  BW_CALL_FAILED(m_pLock->Unlock(nError));
}

// ---- Names ----

fs::path CProductFolder::LayerFolder(const CBWString& rStrHash) const {
  const std::string strName = CContentFolderNames::LayerName(rStrHash).GetUTF8();
  return strName.empty() ? fs::path() : m_path / strName;
}

bool CProductFolder::HasLayerFolder(const CLayer& rLayer) const {
  if (!rLayer.IsExplicitDir()) {
    const std::string strName = CContentFolderNames::LayerName(rLayer.GetHash()).GetUTF8();
    return !strName.empty() && IsFolderIn(m_held, strName);
  }
  const fs::path folder(rLayer.GetLayerDir().GetUTF8());
  HeldFolder objFolder;
  int nError = 0;
  if (HoldBelow(folder, objFolder, nError)) return true;
  // A `directory` outside the product folder is the user's own set-up, looked at by its path.
  std::error_code ec;
  return nError == EXDEV && fs::is_directory(folder, ec);
}

CLayerPtr CProductFolder::MakeLayer(const CBWString& rStrHash) const {
  if (LayerFolder(rStrHash).empty()) return nullptr;
  return CLayer::CreateFromHash(fs_to_string(m_path), rStrHash, 0);
}

bool CProductFolder::HoldLayerFolder(const fs::path& layerFolder, HeldFolder& rOut, int& nError) const {
  if (HoldBelow(layerFolder, rOut, nError)) return true;
  if (nError != EXDEV) return false;
  // A `directory` outside the product folder is the user's own set-up, reached by its path.
  const fs::path folder = layerFolder.has_filename() ? layerFolder : layerFolder.parent_path();
  return rOut.Open(folder.string(), nError);
}

fs::path CProductFolder::SaveOwnLayerFolder(const CBWString& rStrSaveHash, const CBWString& rStrLayerHash) const {
  if (!CProduct::IsSavesInProductSubdirectory(CProduct::ms_eSavesLocation.load())) return LayerFolder(rStrLayerHash);
  const CBWString strFolder = CContentFolderNames::SaveFolder(fs_to_string(SavesFolderOf(m_path)), rStrSaveHash);
  return strFolder.empty() ? fs::path() : fs::path(strFolder.GetUTF8());
}

bool CProductFolder::HasSaveOwnLayerFolder(const CBWString& rStrSaveHash, const CLayer& rLayer) const {
  if (!CProduct::IsSavesInProductSubdirectory(CProduct::ms_eSavesLocation.load())) return HasLayerFolder(rLayer);
  const std::string strHash = rStrSaveHash.GetUTF8();
  const std::string strName = CContentFolderNames::LayerName(rStrSaveHash).GetUTF8();
  HeldFolder objSaves;
  HeldFolder objSave;
  platform::FolderIdentity objIdentity;
  FolderEntry objDocument;
  int nError = 0;
  // Either form of the save folder's name, a real folder of the saves folder held, with the
  // save's own document in it: a folder emptied since the save was made holds no save.
  return !strName.empty() &&
         objSaves.OpenChild(m_held, SavesFolderOf(m_path).filename().string(), objIdentity, nError) &&
         (objSave.OpenChild(objSaves, strHash, objIdentity, nError) ||
          objSave.OpenChild(objSaves, strName, objIdentity, nError)) &&
         objSave.ReadEntry(CContentFolderNames::STR_SAVE_PRODUCT_FILENAME.GetUTF8(), objDocument, nError) &&
         objDocument.eKind == FolderEntry::Kind::kRegularFile;
}

fs::path CProductFolder::SavePlayableDocument(const CBWString& rStrSaveHash) const {
  const std::string strName = ProductFolderName::SavePlayableDocument(rStrSaveHash);
  return strName.empty() ? fs::path() : m_path / strName;
}

bool CProductFolder::WriteSavePlayableDocument(CProduct& rSaveProduct, const CBWString& rStrSaveHash) const {
  const fs::path document = SavePlayableDocument(rStrSaveHash);
  if (document.empty()) {
    BW_LOG_ERROR(VELMORA, "The save '%s' cannot name a document", rStrSaveHash.c_str());
    return false;
  }
  BW_LOG_INFO(VELMORA, "Writing save playable product to: %s", document.c_str());
  fs_set_last_error(std::string());
  if (CProductXMLWriter::WriteProductFileIn(&rSaveProduct, m_held, CBWString(document.filename().string()),
                                            ProductFolderName::kSavePlayableTempPattern))
    return true;
  BW_LOG_ERROR(VELMORA, "The save's document %s was not written (%s)", document.c_str(),
               *fs_last_error() != '\0' ? fs_last_error() : "see above");
  return false;
}

std::vector<CBWString> CProductFolder::SavesWithPlayableDocument() const {
  std::vector<CBWString> vecSaves;
  std::vector<FolderEntry> vecEntries;
  int nError = 0;
  if (!m_held.List(vecEntries, nError)) {
    BW_LOG_WARN(VELMORA, "Could not list '%s' (%s)", m_path.c_str(), std::strerror(nError));
    return vecSaves;
  }
  for (const FolderEntry& rEntry : vecEntries) {
    const std::string strHash = ProductFolderName::SaveOfSavePlayableDocument(rEntry.strName);
    if (!strHash.empty() && rEntry.eKind == FolderEntry::Kind::kRegularFile)
      vecSaves.emplace_back(strHash.data(), strHash.size());
  }
  return vecSaves;
}

bool CProductFolder::HasSavePlayableDocument(const CBWString& rStrSaveHash) const {
  const std::string strName = ProductFolderName::SavePlayableDocument(rStrSaveHash);
  return !strName.empty() && HasEntry(m_held, strName);
}

bool CProductFolder::RemoveSavePlayableDocument(const CBWString& rStrSaveHash) const {
  const std::string strName = ProductFolderName::SavePlayableDocument(rStrSaveHash);
  int nError = EINVAL;
  if (!strName.empty() && (m_held.RemoveFile(strName, nError) || nError == ENOENT)) return true;
  BW_LOG_ERROR(VELMORA, "Could not remove the save's document %s (%s)", (m_path / strName).c_str(),
               std::strerror(nError));
  return false;
}

bool CProductFolder::ReadSavePlayableDocument(const CBWString& rStrSaveHash, std::string& rStrBytes,
                                              bool& rbThere) const {
  rStrBytes.clear();
  rbThere = false;
  const std::string strName = ProductFolderName::SavePlayableDocument(rStrSaveHash);
  if (strName.empty()) {
    BW_LOG_ERROR(VELMORA, "The save '%s' cannot name a document", rStrSaveHash.c_str());
    return false;
  }
  const fs::path shown = m_path / strName;
  FolderEntry objEntry;
  int nError = 0;
  if (!m_held.ReadEntry(strName, objEntry, nError)) {
    if (nError == ENOENT) return true;
    BW_LOG_ERROR(VELMORA, "Could not look at the save's document %s (%s)", shown.c_str(), std::strerror(nError));
    return false;
  }
  if (objEntry.eKind != FolderEntry::Kind::kRegularFile) {
    BW_LOG_WARN(VELMORA, "%s is no regular file: it is no document of the save to keep", shown.c_str());
    return true;
  }
  platform::ReadOnlyFile objFile;
  if (!objFile.OpenBelow(m_held, strName, nError)) {
    if (nError == ENOENT) return true;
    BW_LOG_ERROR(VELMORA, "Could not open the save's document %s (%s)", shown.c_str(), platform::WhyNotOpened(nError));
    return false;
  }
  char aBuffer[4096];
  for (size_t nRead = 0;;) {
    if (!objFile.Read(aBuffer, sizeof(aBuffer), nRead, nError)) {
      BW_LOG_ERROR(VELMORA, "Could not read the save's document %s (%s)", shown.c_str(), std::strerror(nError));
      rStrBytes.clear();
      return false;
    }
    if (nRead == 0) break;
    rStrBytes.append(aBuffer, nRead);
  }
  rbThere = true;
  return true;
}

bool CProductFolder::PutBackSavePlayableDocument(const CBWString& rStrSaveHash, const std::string& strBytes) const {
  const std::string strName = ProductFolderName::SavePlayableDocument(rStrSaveHash);
  if (strName.empty()) {
    BW_LOG_ERROR(VELMORA, "The save '%s' cannot name a document", rStrSaveHash.c_str());
    return false;
  }
  CReplacementFile objTemp(m_held, CBWString(strName));
  int nError = 0;
  const bool bCreated = objTemp.CreateTemp(ProductFolderName::kSavePlayableTempPattern);
  const bool bWritten =
      bCreated && platform::WriteAllAt(objTemp.GetDescriptor(), strBytes.data(), strBytes.size(), 0, nError);
  if (bWritten && objTemp.CommitReplacing()) {
    BW_LOG_INFO(VELMORA, "Put the save's document %s back as it was", (m_path / strName).c_str());
    return true;
  }
  BW_LOG_ERROR(VELMORA, "Could not put the save's document %s back as it was (%s)", (m_path / strName).c_str(),
               bCreated && !bWritten ? std::strerror(nError) : objTemp.GetErrorText().c_str());
  return false;
}

fs::path CProductFolder::NewSaveFolder() const {
  uint64_t uRandom = 0;
  if (!platform::FillRandomBytes(&uRandom, sizeof(uRandom))) return {};
  return m_path / ProductFolderName::SaveBeingAdded(uRandom);
}

bool CProductFolder::MakeSaveFolder(const fs::path& newSave, platform::WrittenTree& rTree, CBWString& rStrError) const {
  std::string strNewSave;
  if (!NewSaveNameHere(newSave, strNewSave)) {
    rStrError =
        CBWString("'") + CBWString(newSave.string()) + "' is no new save folder of " + CBWString(m_path.string());
    BW_LOG_ERROR(VELMORA, "Not making %s", rStrError.c_str());
    return false;
  }
  int nError = 0;
  if (rTree.MakeRootIn(m_held, strNewSave, nError)) return true;
  rStrError = CBWString("the new save folder could not be made: ") +
              (nError == EEXIST ? CBWString("the name is taken") : CBWString(std::strerror(nError)));
  BW_LOG_ERROR(VELMORA, "Unable to make %s (%s)", newSave.c_str(), rStrError.c_str());
  return false;
}

bool CProductFolder::HoldSaveParent(const fs::path& saveFolder, bool bMake, HeldFolder& rSaves,
                                    const HeldFolder*& rpParent, std::string& rStrName, CBWString& rStrError,
                                    int& nError) const {
  nError = 0;
  rpParent = nullptr;
  const fs::path normal = Normal(saveFolder);
  rStrName = normal.filename().string();
  if (normal.parent_path() == Normal(m_path) && platform::IsSingleName(rStrName)) {
    rpParent = &m_held;
    return true;
  }
  const fs::path saves = Normal(SavesFolderOf(m_path));
  if (normal.parent_path() != saves || !platform::IsSingleName(rStrName)) {
    rStrError =
        CBWString("'") + CBWString(saveFolder.string()) + "' is no save's folder of " + CBWString(m_path.string());
    nError = EINVAL;
    return false;
  }
  // The games' folder, but in the product folder: never followed out of it.
  const std::string strSaves = saves.filename().string();
  platform::FolderIdentity objIdentity;
  bool bMade = false;
  bool bHeld = bMake ? rSaves.OpenOrMakeChild(m_held, strSaves, objIdentity, bMade, nError)
                     : rSaves.OpenChild(m_held, strSaves, objIdentity, nError);
  // The new folder's name is on disk before anything is put in it.
  int nFlushError = 0;
  if (bMade && !m_held.Flush(nFlushError)) {
    nError = nFlushError;
    bHeld = false;
  }
  if (bHeld) {
    rpParent = &rSaves;
    return true;
  }
  rStrError = CBWString("the saves folder ") + CBWString(saves.string()) +
              (nError == ENOTDIR ? CBWString(" is not a folder") : CBWString(": ") + ReasonOf(nError));
  return false;
}

CProductFolder::SaveFolderLook CProductFolder::HoldSaveFolder(const fs::path& saveFolder, HeldFolder& rOut,
                                                              CBWString& rStrWhy) const {
  HeldFolder objSaves;
  const HeldFolder* pParent = nullptr;
  std::string strSave;
  int nError = 0;
  if (!HoldSaveParent(saveFolder, false, objSaves, pParent, strSave, rStrWhy, nError)) {
    // ELOOP: a link at the saves folder's name, never followed (said so in rStrWhy).
    return nError == ENOENT ? SaveFolderLook::kAbsent : SaveFolderLook::kRefused;
  }
  FolderEntry objEntry;
  if (!pParent->ReadEntry(strSave, objEntry, nError)) {
    if (nError == ENOENT) return SaveFolderLook::kAbsent;
    rStrWhy = CBWString("the save's folder ") + CBWString(saveFolder.string()) + ": " + ReasonOf(nError);
    return SaveFolderLook::kRefused;
  }
  if (objEntry.eKind != FolderEntry::Kind::kFolder) {
    rStrWhy = CBWString("the save's folder ") + CBWString(saveFolder.string()) +
              (objEntry.eKind == FolderEntry::Kind::kLink ? " is a symbolic link, which is not followed"
                                                          : " is not a folder");
    return SaveFolderLook::kRefused;
  }
  platform::FolderIdentity objIdentity;
  if (rOut.OpenChild(*pParent, strSave, objIdentity, nError)) return SaveFolderLook::kHeld;
  rStrWhy = CBWString("the save's folder ") + CBWString(saveFolder.string()) + " cannot be opened: " + ReasonOf(nError);
  return SaveFolderLook::kRefused;
}

bool CProductFolder::PutSaveInPlace(const platform::WrittenTree& tree, const fs::path& newSave,
                                    const fs::path& saveFolder, bool bReplace, platform::FileSystemFlush* pFlush,
                                    CBWString& rStrError) const {
  std::string strNewSave;
  if (!NewSaveNameHere(newSave, strNewSave)) {
    rStrError =
        CBWString("'") + CBWString(newSave.string()) + "' is no new save folder of " + CBWString(m_path.string());
    BW_LOG_ERROR(VELMORA, "Not putting a save in place: %s", rStrError.c_str());
    return false;
  }
  int nError = 0;
  std::string strFailed;
  if (pFlush != nullptr ? !pFlush->Flush(nError) : !tree.Root().FlushWithAllItHolds(nError, &strFailed)) {
    rStrError = CBWString("the save could not be flushed to disk: ") + WhyNotFlushed(strFailed, nError);
    BW_LOG_ERROR(VELMORA, "Unable to flush %s (%s)", newSave.c_str(), rStrError.c_str());
    return false;
  }
  HeldFolder objSaves;
  const HeldFolder* pParent = nullptr;
  std::string strSave;
  if (!HoldSaveParent(saveFolder, true, objSaves, pParent, strSave, rStrError, nError)) {
    BW_LOG_ERROR(VELMORA, "Not putting %s in place as %s: %s", newSave.c_str(), saveFolder.c_str(), rStrError.c_str());
    return false;
  }
  // On a file system without the swap the save's folder is missing between the two renames.
  // The old copy's name there says which new copy takes its place, and that copy is whole on
  // disk before the first rename, so a kill then has the next owner put the new copy in
  // place (SweepLeftoversOfADeadOwner); until this plan records the save, the game's folder
  // still holds its files too.
  const std::string strAside = bReplace ? ProductFolderName::SaveSteppedAside(strNewSave, strSave) : std::string();
  if (bReplace && strAside.empty()) {
    rStrError = "the old copy of the save has no name to step aside to";
    BW_LOG_ERROR(VELMORA, "Unable to replace %s with %s (%s)", saveFolder.c_str(), newSave.c_str(), rStrError.c_str());
    return false;
  }
  bool bSwapped = false;
  if (!PutWrittenInPlace(tree, m_held, strNewSave, *pParent, strSave, strAside, bSwapped, rStrError, nError)) {
    BW_LOG_ERROR(VELMORA, "Unable to put %s in place as %s (%s)", newSave.c_str(), saveFolder.c_str(),
                 rStrError.c_str());
    return false;
  }
  // The rename is made; a flush that fails now only leaves it to the system to write out.
  if (!pParent->Flush(nError))
    BW_LOG_WARN(VELMORA, "Unable to flush %s (%s)", saveFolder.parent_path().c_str(), std::strerror(nError));
  if (pParent != &m_held && !m_held.Flush(nError))
    BW_LOG_WARN(VELMORA, "Unable to flush %s (%s)", m_path.c_str(), std::strerror(nError));
  BW_LOG_INFO(VELMORA, "Save folder %s in place", saveFolder.c_str());
  return true;
}

bool CProductFolder::TakeSaveBack(const platform::WrittenTree& tree, const fs::path& saveFolder,
                                  const fs::path& newSave) const {
  std::string strNewSave;
  HeldFolder objSaves;
  const HeldFolder* pParent = nullptr;
  std::string strSave;
  CBWString strError;
  int nError = 0;
  FolderEntry objPlaced;
  objPlaced.eKind = FolderEntry::Kind::kFolder;
  objPlaced.objIdentity.uDevice = tree.RootIdentity().uDevice;
  objPlaced.objIdentity.uInode = tree.RootIdentity().uInode;
  if (!NewSaveNameHere(newSave, strNewSave) ||
      !HoldSaveParent(saveFolder, false, objSaves, pParent, strSave, strError, nError) ||
      !MoveAsideIfSame(*pParent, strSave, objPlaced, m_held, strNewSave, nError)) {
    BW_LOG_ERROR(VELMORA, "Failed to take the save back from '%s' (%s)", saveFolder.c_str(),
                 !strError.empty()  ? strError.c_str()
                 : nError == ESTALE ? "it no longer holds the folder put there"
                                    : std::strerror(nError));
    return false;
  }
  int nIgnored = 0;
  pParent->Flush(nIgnored);
  if (pParent != &m_held) m_held.Flush(nIgnored);
  BW_LOG_INFO(VELMORA, "Took the save back from '%s' to '%s'", saveFolder.c_str(), newSave.c_str());
  return true;
}

bool CProductFolder::PutOldSaveBack(const platform::WrittenTree& tree, const fs::path& saveFolder,
                                    const fs::path& newSave) {
  std::string strNewSave;
  HeldFolder objSaves;
  const HeldFolder* pParent = nullptr;
  std::string strSave;
  CBWString strError;
  int nError = 0;
  if (!NewSaveNameHere(newSave, strNewSave) ||
      !HoldSaveParent(saveFolder, false, objSaves, pParent, strSave, strError, nError)) {
    BW_LOG_ERROR(VELMORA, "Could not put the old copy of the save '%s' back (%s)", saveFolder.c_str(),
                 !strError.empty() ? strError.c_str() : "no save's folder of this product folder");
    return false;
  }
  // Only the folder put in place goes, and only for the old copy looked at.
  FolderEntry objIn;
  FolderEntry objOld;
  if (!pParent->ReadEntry(strSave, objIn, nError) || objIn.eKind != FolderEntry::Kind::kFolder ||
      IdentityOf(objIn) != tree.RootIdentity()) {
    BW_LOG_ERROR(VELMORA, "Could not put the old copy of the save '%s' back: it no longer holds the folder put there",
                 saveFolder.c_str());
    return false;
  }
  if (!m_held.ReadEntry(strNewSave, objOld, nError) || objOld.eKind != FolderEntry::Kind::kFolder) {
    BW_LOG_ERROR(VELMORA, "Could not put the old copy of the save '%s' back: it is no longer under '%s'",
                 saveFolder.c_str(), strNewSave.c_str());
    return false;
  }
  BW_LOG_INFO(VELMORA, "Putting the old copy of the save '%s' back from '%s'", saveFolder.c_str(), strNewSave.c_str());
  std::string strRemoving;
  TakeOut(m_held, strNewSave, *pParent, strSave, platform::OldFolderPlace::kSwapped,
          ProductFolderName::SaveSteppedAside(strNewSave, strSave), &strRemoving);
  if (!strRemoving.empty()) QueueDeletion(strRemoving);
  FolderEntry objNow;
  if (pParent->ReadEntry(strSave, objNow, nError) && objNow.eKind == FolderEntry::Kind::kFolder &&
      IdentityOf(objNow) == IdentityOf(objOld))
    return true;
  BW_LOG_ERROR(VELMORA, "The old copy of the save '%s' is not back under its name", saveFolder.c_str());
  return false;
}

bool CProductFolder::IsSaveAsWritten(const platform::WrittenTree& tree, const fs::path& saveFolder,
                                     CBWString& rStrError) const {
  HeldFolder objSaves;
  const HeldFolder* pParent = nullptr;
  std::string strSave;
  int nError = 0;
  if (!HoldSaveParent(saveFolder, false, objSaves, pParent, strSave, rStrError, nError)) return false;
  std::string strWhere;
  if (tree.IsWhollyAsWrittenAt(*pParent, strSave, strWhere, nError)) return true;
  rStrError = CBWString("the save's folder is no longer as written: '") + CBWString(strWhere) + "' in it " +
              NotAsWritten(nError);
  BW_LOG_ERROR(VELMORA, "%s: %s", saveFolder.c_str(), rStrError.c_str());
  return false;
}

bool CProductFolder::IsFolderOfItsProduct(const fs::path& folder, const std::string& strProduct) {
  std::error_code ec;
  const fs::path productFile = folder / CProduct::ms_strDefaultProductFilename.GetUTF8();
  if (!fs::exists(fs::symlink_status(productFile, ec)))
    return fs::is_regular_file(fs::symlink_status(folder / ProductFolderName::kLockFile, ec));
  if (!fs::is_regular_file(fs::symlink_status(productFile, ec))) return false;
  // The name is the document's first element: a document damaged further on still says
  // whose it is.
  CProductPtr spProduct = CProduct::Create();
  if (!spProduct) return false;
  CProductXMLParser::ParseProductFile(CBWString(productFile.string()), spProduct);
  if (spProduct->GetName().GetUTF8() == strProduct) return true;
  BW_LOG_INFO(VELMORA, "Leaving '%s' as it is: its product file names the product '%s'", folder.c_str(),
              spProduct->GetName().c_str());
  return false;
}

fs::path CProductFolder::StagingOf(const fs::path& layerFolder) {
  return layerFolder.parent_path() / ProductFolderName::Staging(layerFolder.filename().string());
}

fs::path CProductFolder::ArchivesOf(const fs::path& layerFolder) {
  return layerFolder.parent_path() / ProductFolderName::Archives(layerFolder.filename().string());
}

// ---- A layer's new folder ----

bool CProductFolder::FlushesWholeFileSystem(size_t nFiles) {
  return nFiles > kFilesFlushedOneByOne && platform::FileSystemFlushSeesWriteErrors();
}

bool CProductFolder::MakeStagingFolder(const fs::path& layerFolder, platform::WrittenTree& rTree,
                                       platform::FileSystemFlush* pFlush, CBWString& rStrError) const {
  std::string strLayer;
  if (!NameHere(layerFolder, strLayer)) {
    rStrError =
        CBWString("'") + CBWString(layerFolder.string()) + "' is no layer folder of " + CBWString(m_path.string());
    BW_LOG_ERROR(VELMORA, "Not making a staging folder: %s", rStrError.c_str());
    return false;
  }
  const fs::path staging = StagingOf(layerFolder);
  if (int nMakeError = 0; !rTree.MakeRootIn(m_held, ProductFolderName::Staging(strLayer), nMakeError)) {
    rStrError = CBWString(nMakeError == EEXIST ? "the name is taken" : std::strerror(nMakeError));
    BW_LOG_ERROR(VELMORA, "Unable to create the staging folder %s (%s)", staging.c_str(), rStrError.c_str());
    return false;
  }
  int nError = 0;
  if (pFlush == nullptr || pFlush->OpenOn(rTree.Root(), nError)) return true;
  rStrError = CBWString("the staging folder could not be opened for its flush: ") + std::strerror(nError);
  BW_LOG_ERROR(VELMORA, "Unable to open %s (%s)", staging.c_str(), rStrError.c_str());
  return false;
}

bool CProductFolder::PutStagingInPlace(const fs::path& layerFolder, const ChunkVec& vecChunks,
                                       platform::WrittenTree& rTree, platform::FileSystemFlush* pFlush,
                                       CBWString& rStrError) const {
  const platform::WrittenTree& tree = rTree;
  std::string strLayer;
  if (!NameHere(layerFolder, strLayer)) {
    rStrError =
        CBWString("'") + CBWString(layerFolder.string()) + "' is no layer folder of " + CBWString(m_path.string());
    BW_LOG_ERROR(VELMORA, "Not putting a layer in place: %s", rStrError.c_str());
    return false;
  }
  const std::string strStaging = ProductFolderName::Staging(strLayer);
  const fs::path staging = m_path / strStaging;
  fs_set_last_error(std::string());
  // In the folder written, whatever its name leads to by now.
  if (!CLayer::WriteChunksFile(rTree, vecChunks, fs_to_string(staging))) {
    rStrError = *fs_last_error() != '\0' ? CBWString(fs_last_error()) : CBWString("the chunk list was not written");
    BW_LOG_ERROR(VELMORA, "Unable to write the chunk list in %s (%s)", staging.c_str(), rStrError.c_str());
    return false;
  }
  // Every file written or linked into the folder, and its folders, reach the disk before the
  // folder takes the layer's name.
  int nError = 0;
  std::string strFailed;
  const bool bFlushed = pFlush != nullptr ? pFlush->Flush(nError) : tree.Root().FlushWithAllItHolds(nError, &strFailed);
  if (!bFlushed) {
    rStrError = CBWString("the new folder could not be flushed to disk: ") + WhyNotFlushed(strFailed, nError);
    BW_LOG_ERROR(VELMORA, "Unable to flush %s (%s)", staging.c_str(), rStrError.c_str());
    return false;
  }
  bool bSwapped = false;
  if (PutWrittenInPlace(tree, m_held, strStaging, m_held, strLayer, ProductFolderName::SteppedAside(strLayer), bSwapped,
                        rStrError, nError)) {
    BW_LOG_INFO(VELMORA, "Layer folder %s in place", layerFolder.c_str());
    return true;
  }
  // The folder that cannot move, as it is now: only that folder is removed where it stands.
  if (FolderEntry objOld;
      nError == EXDEV && m_held.ReadEntry(strLayer, objOld, nError) && objOld.eKind == FolderEntry::Kind::kFolder)
    return ReplaceUnmovable(tree, strStaging, strLayer, IdentityOf(objOld), rStrError);
  BW_LOG_ERROR(VELMORA, "Unable to put %s in place of %s (%s)", staging.c_str(), layerFolder.c_str(),
               rStrError.c_str());
  return false;
}

bool CProductFolder::PutWrittenInPlace(const platform::WrittenTree& tree, const HeldFolder& from,
                                       const std::string& strFrom, const HeldFolder& to, const std::string& strTo,
                                       const std::string& strAside, bool& rbSwapped, CBWString& rStrError,
                                       int& rnError) const {
  rbSwapped = false;
  // Only the folder as it was written takes the name, before the rename and after it: a
  // folder of it swapped for a link, or for another folder, would leave the layer or the
  // save with files that are not its own, or without the files written.
  std::string strWhere;
  if (!tree.IsAsWrittenAt(from, strFrom, strWhere, rnError)) {
    rStrError =
        CBWString("its folder '") + CBWString(strWhere) + "' is no longer the one written (" + ReasonOf(rnError) + ")";
    return false;
  }
  platform::OldFolderPlace eOld = platform::OldFolderPlace::kNone;
  const bool bPut = strAside.empty()
                        ? from.RenameWithoutReplacing(strFrom, to, strTo, rnError)
                        : platform::PutFolderInPlaceIn(from, strFrom, to, strTo, m_held, strAside, eOld, rnError);
  if (!bPut) {
    rStrError = CBWString(std::strerror(rnError));
    return false;
  }
  rbSwapped = eOld == platform::OldFolderPlace::kSwapped;
  // Every file too, before anything records the tree: one swapped inside after the chunk
  // list named it (for a link, a named pipe, other bytes) would be recorded as written, and
  // for a save the game's own file then removed.
  if (tree.IsWhollyAsWrittenAt(to, strTo, strWhere, rnError)) {
    // The old folder stepped aside is handed over under strFrom only now that the new one is
    // in place: until then its name there is the one the next owner puts back.
    int nHandError = 0;
    if (eOld == platform::OldFolderPlace::kSteppedAside) {
      rbSwapped = m_held.RenameWithoutReplacing(strAside, from, strFrom, nHandError);
      if (!rbSwapped)
        BW_LOG_WARN(VELMORA, "The old folder stays under '%s' for a sweep (%s)", strAside.c_str(),
                    std::strerror(nHandError));
    }
    return true;
  }
  rStrError = CBWString("what the rename put in place is not the folder written: '") + CBWString(strWhere) +
              "' in it " + NotAsWritten(rnError);
  TakeOut(from, strFrom, to, strTo, eOld, strAside);
  rbSwapped = false;
  return false;
}

void CProductFolder::TakeOut(const HeldFolder& from, const std::string& strFrom, const HeldFolder& to,
                             const std::string& strTo, platform::OldFolderPlace eOld, const std::string& strAside,
                             std::string* pStrRemoving) const {
  // What the rename put there, as it is now: only that entry is taken out.
  FolderEntry objIn;
  int nError = 0;
  if (!to.ReadEntry(strTo, objIn, nError) && nError != ENOENT) {
    BW_LOG_ERROR(VELMORA, "Could not look at '%s' to take it back out of place (%s)", strTo.c_str(),
                 std::strerror(nError));
    return;
  }
  const bool bThere = nError == 0;
  // Swapped back in one step: the old folder is under its name again at once.
  if (eOld == platform::OldFolderPlace::kSwapped && bThere) {
    FolderEntry objOld;
    const bool bOldSeen = from.ReadEntry(strFrom, objOld, nError);
    if (bOldSeen && SwapBackIfSame(from, strFrom, objOld, to, strTo, objIn, nError)) {
      BW_LOG_WARN(VELMORA, "Swapped '%s' back out of place: it was not the folder written", strTo.c_str());
      to.Flush(nError);
      if (&from != &to) from.Flush(nError);
      return;
    }
    // Where it cannot be swapped back, the old folder steps aside (under a name the next
    // owner puts back) until the name is free for it: only the old folder looked at, since
    // the rename moves whatever has the name at that instant.
    BW_LOG_WARN(VELMORA, "Could not swap '%s' back out of place (%s): the old folder steps aside to '%s' meanwhile",
                strTo.c_str(), std::strerror(nError), strAside.c_str());
    if (bOldSeen && !strAside.empty() && MoveAsideIfSame(from, strFrom, objOld, m_held, strAside, nError)) {
      eOld = platform::OldFolderPlace::kSteppedAside;
    } else if (bOldSeen && !strAside.empty() && nError == ESTALE) {
      // Another entry came in at the old folder's name and stays there: no old folder is left
      // to put back, and what the rename put in place still goes.
      BW_LOG_ERROR(VELMORA, "The old folder of '%s' is no longer under '%s': another entry came in there meanwhile",
                   strTo.c_str(), strFrom.c_str());
      eOld = platform::OldFolderPlace::kNone;
    } else {
      BW_LOG_ERROR(VELMORA, "Could not take '%s' back out of place, which is not the folder written (%s)",
                   strTo.c_str(),
                   !bOldSeen          ? "the old folder could not be looked at"
                   : strAside.empty() ? "no name to step aside to"
                                      : std::strerror(nError));
      return;
    }
  }
  // Moved to a name of its own for the sweep, and counted out only as the entry looked at;
  // until the old folder has its name again, it waits under its stepped-aside name, which
  // the next owner puts back where the name is free.
  if (bThere) {
    const std::string strRemoving = NewBeingRemovedName();
    if (strRemoving.empty() || !MoveAsideIfSame(to, strTo, objIn, m_held, strRemoving, nError)) {
      BW_LOG_ERROR(VELMORA, "Could not take '%s' back out of place, which is not the folder written (%s)",
                   strTo.c_str(),
                   strRemoving.empty() ? "no random name"
                   : nError == ESTALE  ? "another entry came in at its name meanwhile"
                                       : std::strerror(nError));
      return;
    }
    BW_LOG_WARN(VELMORA, "Took '%s' back out of place to '%s', for its deletion: it was not the folder written",
                strTo.c_str(), (m_path / strRemoving).c_str());
    if (pStrRemoving != nullptr) *pStrRemoving = strRemoving;
  }
  // The old folder takes its name again (from where it stepped aside, or, where nothing came
  // in after all, from where the swap left it).
  const bool bAside = eOld == platform::OldFolderPlace::kSteppedAside;
  if ((bAside || eOld == platform::OldFolderPlace::kSwapped) &&
      !(bAside ? m_held.RenameWithoutReplacing(strAside, to, strTo, nError)
               : from.RenameWithoutReplacing(strFrom, to, strTo, nError)))
    BW_LOG_ERROR(VELMORA, "Could not put the old folder '%s' back as '%s' (%s); it waits under that name",
                 (bAside ? strAside : strFrom).c_str(), strTo.c_str(), std::strerror(nError));
  to.Flush(nError);
  if (&to != &m_held) m_held.Flush(nError);
}

bool CProductFolder::ReplaceUnmovable(const platform::WrittenTree& tree, const std::string& strStaging,
                                      const std::string& strLayer, const platform::FolderIdentity& old,
                                      CBWString& rStrError) const {
  const fs::path layerFolder = m_path / strLayer;
  BW_LOG_WARN(VELMORA,
              "The layer folder %s cannot be moved (%s: a folder of an overlay's lower layer): it is removed where "
              "it stands once its new content is whole beside it",
              layerFolder.c_str(), std::strerror(EXDEV));
  // Under the stepped-aside name the new content counts as the layer's only copy: an owner
  // killed from here on has the next one put it back where the layer folder is missing.
  const std::string strAside = ProductFolderName::SteppedAside(strLayer);
  bool bSwapped = false;
  int nError = 0;
  // On disk under that name before the old folder goes.
  if (!PutWrittenInPlace(tree, m_held, strStaging, m_held, strAside, std::string(), bSwapped, rStrError, nError) ||
      !m_held.Flush(nError)) {
    if (rStrError.empty()) rStrError = CBWString("the product folder could not be flushed: ") + std::strerror(nError);
    BW_LOG_ERROR(VELMORA, "Unable to put the new content of %s beside it (%s)", layerFolder.c_str(), rStrError.c_str());
    return false;
  }
  // Held by its identity: a folder put at its name meanwhile is another, and stays as it is.
  if (!m_held.RemoveTree(strLayer, old, nError)) {
    rStrError = CBWString("the old layer folder, which this file system cannot move (") + std::strerror(EXDEV) +
                "), could not be removed: " +
                (nError == ESTALE ? CBWString("another folder has its name now") : CBWString(std::strerror(nError)));
    // While something has the layer's name the stepped-aside copy is none to put back: it
    // goes back under the staging name, which the plan deletes with the rest of its work.
    const bool bBack =
        HasEntry(m_held, strLayer) && m_held.RenameWithoutReplacing(strAside, m_held, strStaging, nError);
    BW_LOG_ERROR(VELMORA, "Not putting the new content of %s in place (%s); it waits under %s", layerFolder.c_str(),
                 rStrError.c_str(), (bBack ? strStaging : strAside).c_str());
    return false;
  }
  if (!PutWrittenInPlace(tree, m_held, strAside, m_held, strLayer, std::string(), bSwapped, rStrError, nError)) {
    BW_LOG_ERROR(VELMORA, "Unable to put %s in place of %s (%s)", strAside.c_str(), layerFolder.c_str(),
                 rStrError.c_str());
    return false;
  }
  BW_LOG_INFO(VELMORA, "Layer folder %s in place, the old one removed where it stood", layerFolder.c_str());
  return true;
}

bool CProductFolder::OpenArchives(const fs::path& layerFolder, platform::HeldFolder& rOut, CBWString& rStrError) const {
  rOut.Close();
  const fs::path layer = Normal(layerFolder);
  const std::string strName = ProductFolderName::Archives(layer.filename().string());
  const auto fnFail = [&](const CBWString& rStrWhy) {
    rStrError = rStrWhy;
    BW_LOG_ERROR(VELMORA, "Not downloading into %s: %s", (m_path / strName).c_str(), rStrError.c_str());
    rOut.Close();
    return false;
  };
  if (layer.parent_path() != Normal(m_path) ||
      ProductFolderName::Of(layer.filename().string()).eKind != ProductFolderName::Kind::kLayer)
    return fnFail("it belongs to no layer folder of the product folder");
  int nError = 0;
  bool bMount = false;
  platform::FolderEntry objEntry;
  const bool bThere = m_held.ReadEntry(strName, objEntry, nError);
  if (!bThere && nError != ENOENT) return fnFail(CBWString("it cannot be looked at: ") + std::strerror(nError));
  // A mount is none of ours to move or fill, whatever it shows.
  if (bThere && !IsMountThere(m_held, strName, nullptr, bMount, nError))
    return fnFail(CBWString("it cannot be looked at: ") + std::strerror(nError));
  if (bMount) return fnFail("something is mounted there, or it lies on another mount than the product folder");
  if (bThere && objEntry.eKind != platform::FolderEntry::Kind::kFolder) {
    BW_LOG_WARN(VELMORA, "%s is a %s, not a folder of ours: it goes, not followed, and a new folder is made",
                (m_path / strName).c_str(), objEntry.eKind == platform::FolderEntry::Kind::kLink ? "link" : "file");
    if (!MoveAsideAndRemove(m_held, m_path, objEntry, nError))
      return fnFail(CBWString("what has its name cannot be moved aside: ") + std::strerror(nError));
  }
  platform::FolderIdentity objIdentity;
  const bool bOpened =
      bThere && objEntry.eKind == platform::FolderEntry::Kind::kFolder
          ? rOut.OpenChildIfSame(m_held, strName, {objEntry.objIdentity.uDevice, objEntry.objIdentity.uInode}, nError)
          : rOut.MakeChild(m_held, strName, objIdentity, nError);
  if (!bOpened) return fnFail(CBWString("it cannot be made or opened as a folder: ") + std::strerror(nError));
  // Decided again on what is held: something mounted there since the look is not filled.
  if (!IsMountThere(m_held, strName, &rOut, bMount, nError))
    return fnFail(CBWString("it cannot be looked at: ") + std::strerror(nError));
  if (bMount) return fnFail("something is mounted there, or it lies on another mount than the product folder");
  return true;
}

bool CProductFolder::WriteChunkList(const CLayer& rLayer, const ChunkVec& vecChunks) const {
  fs::path folder;
  if (!fs_to_path(rLayer.GetLayerDir(), folder)) return false;
  HeldFolder objFolder;
  int nError = 0;
  if (HoldBelow(folder, objFolder, nError)) return CLayer::WriteChunksFile(objFolder, vecChunks, rLayer.GetLayerDir());
  // A folder a document names outside this one is the user's own set-up, reached as set up.
  if (nError == EXDEV) return CLayer::WriteChunksFile(rLayer.GetLayerDir(), vecChunks);
  BW_LOG_ERROR(VELMORA, "The chunk list of %s was not written: the folder cannot be reached from %s (%s)",
               folder.c_str(), m_path.c_str(), ReasonOf(nError).c_str());
  return false;
}

// ---- Flushing and the retired list ----

bool CProductFolder::Flush(int& nError) {
  m_bFlushFailed = !m_held.Flush(nError);
  return !m_bFlushFailed;
}

bool CProductFolder::AreRenamesOnDisk() {
  if (!m_bFlushFailed) return true;
  int nError = 0;
  if (Flush(nError)) return true;
  BW_LOG_WARN(VELMORA, "Keeping every layer folder of %s: it could not be flushed to disk (%s)", m_path.c_str(),
              std::strerror(nError));
  return false;
}

bool CProductFolder::ListRetired(const std::set<fs::path>& setFolders) {
  std::string strText;
  std::set<std::string> setNames;
  for (const fs::path& folder : setFolders) setNames.insert(Normal(folder).filename().string());
  for (const std::string& strName : setNames) strText += strName + '\n';
  if (strText.empty()) return true;
  // 63 bits, so that the number is one CReplacementFile::IsTempName reads back.
  const auto fnName = [](uint64_t uRandom) {
    return CBWString::FormatString(ProductFolderName::kRetiredTempPattern, static_cast<long long>(uRandom >> 1))
        .GetUTF8();
  };
  platform::ReplacementFile objList;
  int nError = 0;
  bool bListed = objList.CreateIn(m_held, fnName, 0666, nError);
  for (size_t nDone = 0; bListed && nDone < strText.size();) {
    const ssize_t nWritten = write(objList.GetDescriptor(), strText.data() + nDone, strText.size() - nDone);
    if (nWritten < 0 && errno == EINTR) continue;
    bListed = nWritten > 0;
    if (!bListed) nError = nWritten < 0 ? errno : EIO;
    nDone += bListed ? static_cast<size_t>(nWritten) : 0;
  }
  bListed = bListed && objList.CommitReplacing(ProductFolderName::kRetiredList, nError);
  if (!bListed)
    BW_LOG_WARN(VELMORA, "Could not list the layer folders to delete in %s (%s)", m_path.c_str(),
                std::strerror(nError));
  return bListed;
}

void CProductFolder::WithdrawRetired() {
  int nError = 0;
  m_held.RemoveFile(ProductFolderName::kRetiredList, nError);
}

void CProductFolder::DeleteRetired(const LayerFolderUse& objUse) {
  if (!HasEntry(m_held, ProductFolderName::kRetiredList)) return;
  // While product.xml cannot be read, or a rename may not be on disk, the list stays, and
  // so do the folders.
  if (!objUse.AreNamesKnown() || !AreRenamesOnDisk()) return;
  std::string strText;
  platform::ReadOnlyFile objList;
  int nError = 0;
  if (objList.OpenBelow(m_held, ProductFolderName::kRetiredList, nError)) {
    char aBuffer[4096];
    for (size_t nRead = 0; objList.Read(aBuffer, sizeof(aBuffer), nRead, nError) && nRead > 0;)
      strText.append(aBuffer, nRead);
  }
  std::istringstream in(strText);
  for (std::string strName; std::getline(in, strName);) {
    // Only layer folder names: the list is ours, but it is a file.
    if (ProductFolderName::Of(strName).eKind != ProductFolderName::Kind::kLayer) continue;
    if (objUse.IsUsed(strName) || !IsFolderIn(m_held, strName)) continue;
    BW_LOG_INFO(VELMORA, "Deleting the old layer folder %s", strName.c_str());
    Delete(m_path / strName);
  }
  m_held.RemoveFile(ProductFolderName::kRetiredList, nError);
}

// ---- The grace ledger ----

CProductFolder::LedgerLook CProductFolder::ReadSaveLayerGraceLedger(CSaveLayerGraceLedger& rOut) const {
  rOut = CSaveLayerGraceLedger();
  const fs::path shown = m_path / ProductFolderName::kSaveLayerGraceLedger;
  platform::ReadOnlyFile objFile;
  int nError = 0;
  if (!objFile.OpenBelow(m_held, ProductFolderName::kSaveLayerGraceLedger, nError)) {
    if (nError == ENOENT) return LedgerLook::kAbsent;
    BW_LOG_WARN(VELMORA, "The grace ledger %s cannot be read (%s)", shown.c_str(), platform::WhyNotOpened(nError));
    return LedgerLook::kDamaged;
  }
  if (objFile.Size() > CSaveLayerGraceLedger::kMaxDocumentBytes) {
    BW_LOG_WARN(VELMORA, "The grace ledger %s holds %llu bytes, more than a ledger takes (%zu): it is not read",
                shown.c_str(), static_cast<unsigned long long>(objFile.Size()),
                CSaveLayerGraceLedger::kMaxDocumentBytes);
    return LedgerLook::kDamaged;
  }
  // One byte past the bound tells a file grown since it was opened.
  std::string strText(CSaveLayerGraceLedger::kMaxDocumentBytes + 1, '\0');
  size_t nText = 0;
  for (size_t nRead = 1; nRead > 0 && nText < strText.size(); nText += nRead) {
    if (!objFile.Read(strText.data() + nText, strText.size() - nText, nRead, nError)) {
      BW_LOG_WARN(VELMORA, "The grace ledger %s cannot be read (%s)", shown.c_str(), std::strerror(nError));
      return LedgerLook::kDamaged;
    }
  }
  strText.resize(nText);
  if (!CSaveLayerGraceLedger::Read(strText, rOut)) {
    BW_LOG_WARN(VELMORA, "The grace ledger %s is damaged (see above)", shown.c_str());
    rOut = CSaveLayerGraceLedger();
    return LedgerLook::kDamaged;
  }
  return LedgerLook::kRead;
}

bool CProductFolder::WriteSaveLayerGraceLedger(const CSaveLayerGraceLedger& rLedger, CBWString& rStrError) const {
  int nError = 0;
  if (rLedger.IsEmpty()) {
    if (!m_held.RemoveFile(ProductFolderName::kSaveLayerGraceLedger, nError) && nError != ENOENT) {
      rStrError = CBWString("it could not be removed: ") + std::strerror(nError);
      return false;
    }
    // A removal lost to a power cut brings back marks the next look puts right.
    m_held.Flush(nError);
    return true;
  }
  std::string strText;
  if (!rLedger.Write(strText, rStrError)) return false;
  // 63 bits, so that the number is one CReplacementFile::IsTempName reads back.
  const auto fnName = [](uint64_t uRandom) {
    return CBWString::FormatString(ProductFolderName::kSaveLayerGraceLedgerTempPattern,
                                   static_cast<long long>(uRandom >> 1))
        .GetUTF8();
  };
  platform::ReplacementFile objFile;
  if (!objFile.CreateIn(m_held, fnName, 0666, nError) ||
      !platform::WriteAllAt(objFile.GetDescriptor(), strText.data(), strText.size(), 0, nError) ||
      !objFile.CommitReplacing(ProductFolderName::kSaveLayerGraceLedger, nError)) {
    rStrError = CBWString("it could not be written: ") + std::strerror(nError);
    return false;
  }
  // What the next look reads is what counts: a document that does not read back as written
  // is not trusted.
  CSaveLayerGraceLedger objBack;
  if (ReadSaveLayerGraceLedger(objBack) != LedgerLook::kRead || !(objBack == rLedger)) {
    rStrError = "it does not read back as it was written";
    return false;
  }
  return true;
}

// ---- Sweeps ----

bool CProductFolder::PutBack(const std::string& strSteppedAside, const std::string& strLayer) {
  int nError = 0;
  if (m_held.RenameWithoutReplacing(strSteppedAside, m_held, strLayer, nError)) {
    BW_LOG_INFO(VELMORA, "Put the layer folder %s back from '%s'", strLayer.c_str(), strSteppedAside.c_str());
    m_held.Flush(nError);
    return true;
  }
  BW_LOG_WARN(VELMORA, "Could not put '%s' back as the layer folder %s; it is kept (%s)", strSteppedAside.c_str(),
              strLayer.c_str(), std::strerror(nError));
  return false;
}

fs::path CProductFolder::SaveFolderNamed(const std::string& strName) const {
  if (!CProduct::IsSavesInProductSubdirectory(CProduct::ms_eSavesLocation.load())) return m_path / strName;
  return SavesFolderOf(m_path) / strName;
}

bool CProductFolder::PutSaveBack(const std::string& strSteppedAside, const ProductFolderName& objName) {
  const fs::path saveFolder = SaveFolderNamed(objName.strSaveFolder);
  HeldFolder objSaves;
  const HeldFolder* pParent = nullptr;
  std::string strSave;
  CBWString strError;
  int nError = 0;
  if (!HoldSaveParent(saveFolder, false, objSaves, pParent, strSave, strError, nError)) {
    BW_LOG_WARN(VELMORA, "Could not put '%s' back as the save %s; it is kept (%s)", strSteppedAside.c_str(),
                saveFolder.c_str(), strError.c_str());
    return false;
  }
  // The new copy was flushed whole before the old one stepped aside: it is the save's newest
  // whole copy, the old one the damaged copy it replaces.
  bool bPut = IsFolderIn(m_held, objName.strNewSave) &&
              m_held.RenameWithoutReplacing(objName.strNewSave, *pParent, strSave, nError);
  if (bPut) {
    BW_LOG_INFO(VELMORA, "Put the new copy of the save %s in place from '%s'", saveFolder.c_str(),
                objName.strNewSave.c_str());
  } else {
    if (nError != 0)
      BW_LOG_WARN(VELMORA, "Could not put '%s' in place as the save %s (%s); its old copy goes back",
                  objName.strNewSave.c_str(), saveFolder.c_str(), std::strerror(nError));
    bPut = m_held.RenameWithoutReplacing(strSteppedAside, *pParent, strSave, nError);
    if (!bPut) {
      BW_LOG_WARN(VELMORA, "Could not put '%s' back as the save %s; it is kept (%s)", strSteppedAside.c_str(),
                  saveFolder.c_str(), std::strerror(nError));
      return false;
    }
    BW_LOG_INFO(VELMORA, "Put the save %s back from '%s'", saveFolder.c_str(), strSteppedAside.c_str());
  }
  // The copy moved between this folder and the saves folder: both hold the rename.
  for (const HeldFolder* pFolder : {pParent, &m_held})
    if (!pFolder->Flush(nError))
      BW_LOG_WARN(VELMORA, "Unable to flush a folder of %s (%s)", m_path.c_str(), std::strerror(nError));
  return true;
}

bool CProductFolder::IsSaveInPlace(const std::string& strSaveFolder) const {
  HeldFolder objSaves;
  const HeldFolder* pParent = nullptr;
  std::string strSave;
  CBWString strError;
  int nError = 0;
  return HoldSaveParent(SaveFolderNamed(strSaveFolder), false, objSaves, pParent, strSave, strError, nError) &&
         IsFolderIn(*pParent, strSave);
}

bool CProductFolder::IsSaveMissing(const std::string& strSaveFolder) const {
  HeldFolder objSaves;
  const HeldFolder* pParent = nullptr;
  std::string strSave;
  CBWString strError;
  int nError = 0;
  if (!HoldSaveParent(SaveFolderNamed(strSaveFolder), false, objSaves, pParent, strSave, strError, nError))
    return nError == ENOENT;
  return !HasEntry(*pParent, strSave);
}

void CProductFolder::SweepLeftoversOfADeadOwner() {
  // Only the owner writes the product's documents, so the temporaries found now were left
  // by an owner killed mid-write: product.xml's and the retired list's here, chunks.xml's in
  // the layer folders.
  RemoveTemporaryDocuments(m_held, m_path, false);
  // A swap without atomic exchange killed between its renames left the layer folder
  // stepped aside: it goes back first, before the "-new" folder beside it is deleted.
  for (const std::string& strName : FolderNames()) {
    const ProductFolderName objName = ProductFolderName::Of(strName);
    if (objName.eKind == ProductFolderName::Kind::kSteppedAside && !HasEntry(m_held, objName.strLayer))
      PutBack(strName, objName.strLayer);
    // The same for a save's old copy: its folder gets the new copy, or the old one back.
    if (objName.eKind == ProductFolderName::Kind::kSaveSteppedAside && IsSaveMissing(objName.strSaveFolder))
      PutSaveBack(strName, objName);
  }
  for (const std::string& strName : FolderNames()) {
    const ProductFolderName objName = ProductFolderName::Of(strName);
    // The staging folders of layers being rebuilt (no product file names them), saves being
    // put together, and old content stepped aside whose layer or save folder is in place;
    // one that could not be put back is the only copy and stays.
    if (objName.eKind == ProductFolderName::Kind::kStaging ||
        objName.eKind == ProductFolderName::Kind::kSaveBeingAdded ||
        (objName.eKind == ProductFolderName::Kind::kSteppedAside && IsFolderIn(m_held, objName.strLayer)) ||
        (objName.eKind == ProductFolderName::Kind::kSaveSteppedAside && IsSaveInPlace(objName.strSaveFolder))) {
      BW_LOG_INFO(VELMORA, "Deleting '%s' left by an earlier owner", (m_path / strName).c_str());
      Delete(m_path / strName);
    }
  }
}

std::vector<fs::path> CProductFolder::SaveFoldersLackingDocument() const {
  std::vector<fs::path> vecLacking;
  const fs::path saves = SavesFolderOf(m_path);
  HeldFolder objSaves;
  platform::FolderIdentity objIdentity;
  int nError = 0;
  if (!objSaves.OpenChild(m_held, Normal(saves).filename().string(), objIdentity, nError)) {
    if (nError != ENOENT)
      BW_LOG_WARN(VELMORA, "The saves folder %s is left as it is (%s)", saves.c_str(), ReasonOf(nError).c_str());
    return vecLacking;
  }
  // The saves that have their document here: only the others' folders are named.
  std::vector<std::string> vecDocumented;
  std::vector<FolderEntry> vecEntries;
  m_held.List(vecEntries, nError);
  for (const FolderEntry& rEntry : vecEntries) {
    const std::string strSave = ProductFolderName::SaveOfSavePlayableDocument(rEntry.strName);
    if (!strSave.empty()) vecDocumented.push_back(strSave);
  }
  objSaves.List(vecEntries, nError);
  const std::string strDocument = CContentFolderNames::STR_SAVE_PRODUCT_FILENAME.GetUTF8();
  for (const FolderEntry& rEntry : vecEntries) {
    const CContentFolderNames::SaveFolderName objName = CContentFolderNames::ParseSaveFolderName(rEntry.strName);
    HeldFolder objSave;
    FolderEntry objDocument;
    const bool bSave = !objName.strHash.empty() && rEntry.eKind == FolderEntry::Kind::kFolder &&
                       objSave.OpenChild(objSaves, rEntry.strName, objIdentity, nError) &&
                       objSave.ReadEntry(strDocument, objDocument, nError) &&
                       objDocument.eKind == FolderEntry::Kind::kRegularFile;
    if (!bSave) {
      BW_LOG_WARN(VELMORA, "'%s' in %s is no save (no folder of a save's name with its own document): left as it is",
                  rEntry.strName.c_str(), saves.c_str());
      continue;
    }
    if (std::none_of(vecDocumented.begin(), vecDocumented.end(),
                     [&](const std::string& strSave) { return objName.Holds(strSave); }))
      vecLacking.push_back(saves / rEntry.strName);
  }
  return vecLacking;
}

void CProductFolder::RemoveTemporaryChunkLists(const LayerFolderUse& objUse) {
  // Chunk lists are written in the layer folders named by hash, and in those the documents
  // name by `directory`. Any other folder is none of ours, whatever its files are called.
  for (const std::string& strName : FolderNames()) {
    if (ProductFolderName::Of(strName).eKind != ProductFolderName::Kind::kLayer) continue;
    HeldFolder objLayer;
    platform::FolderIdentity objIdentity;
    int nError = 0;
    if (objLayer.OpenChild(m_held, strName, objIdentity, nError))
      RemoveTemporaryDocuments(objLayer, m_path / strName, true);
  }
  for (const fs::path& folder : objUse.GetFoldersNamedByDirectory()) RemoveTemporaryChunkListsIn(folder);
}

bool CProductFolder::HoldBelow(const fs::path& layerFolder, HeldFolder& rOut, int& nError) const {
  nError = 0;
  const fs::path relative = Normal(layerFolder).lexically_relative(Normal(m_path));
  if (relative.empty() || *relative.begin() == "..") {
    nError = EXDEV;
    return false;
  }
  return rOut.OpenBelow(m_held, relative.string(), nError);
}

void CProductFolder::RemoveTemporaryChunkListsIn(const fs::path& layerFolder) {
  // Only a folder inside this one, reached through no link, and not of a save (a dot
  // folder): a game writes the chunk lists of its saves itself, without our lock.
  const fs::path relative = Normal(layerFolder).lexically_relative(Normal(m_path));
  for (const fs::path& element : relative)
    if (element.empty() || (element != "." && element.string()[0] == '.')) return;
  HeldFolder objFolder;
  int nError = 0;
  if (HoldBelow(layerFolder, objFolder, nError)) RemoveTemporaryDocuments(objFolder, Normal(layerFolder), true);
}

void CProductFolder::SweepLeftovers(const LayerFolderUse& objUse) {
  if (!objUse.AreNamesKnown())
    BW_LOG_WARN(VELMORA, "Keeping every layer folder of %s: its product file cannot be read", m_path.c_str());
  const bool bLayersFree = AreRenamesOnDisk();
  std::vector<FolderEntry> vecEntries;
  int nError = 0;
  m_held.List(vecEntries, nError);
  for (const FolderEntry& rEntry : vecEntries) {
    const std::string& strName = rEntry.strName;
    const ProductFolderName objName = ProductFolderName::Of(strName);
    // Under a name of ours only what the owner moved there is not a folder: a link taken
    // back out of place, to be removed as the link it is.
    if (rEntry.eKind != FolderEntry::Kind::kFolder && objName.eKind != ProductFolderName::Kind::kBeingRemoved) continue;
    switch (objName.eKind) {
      case ProductFolderName::Kind::kOther:
        continue;
      case ProductFolderName::Kind::kSaveBeingAdded:
      case ProductFolderName::Kind::kSaveSteppedAside:
        // A save under way puts itself together there, or steps its old copy aside for a
        // moment; a dead owner's goes with the next one.
        continue;
      case ProductFolderName::Kind::kBeingRemoved:
        // An earlier deletion that did not finish (or is under way): only its deletion is
        // left, of the folder listed (a link or a file goes as what it is).
        if (m_setDeleting.count(strName) == 0) {
          const platform::FolderIdentity objListed = IdentityOf(rEntry);
          QueueDeletion(strName, rEntry.eKind == FolderEntry::Kind::kFolder ? &objListed : nullptr);
        }
        continue;
      case ProductFolderName::Kind::kLayer:
        if (!bLayersFree || objUse.IsUsed(objName.strLayer)) continue;
        break;
      case ProductFolderName::Kind::kSteppedAside:
        if (objUse.IsHeld(objName.strLayer)) continue;
        // The old content of a named layer whose folder is missing: the only copy.
        if (!IsFolderIn(m_held, objName.strLayer) && objUse.IsUsed(objName.strLayer)) {
          PutBack(strName, objName.strLayer);
          continue;
        }
        break;
      case ProductFolderName::Kind::kArchives:
      case ProductFolderName::Kind::kStaging:
        if (objUse.IsHeld(objName.strLayer)) continue;
        break;
    }
    BW_LOG_INFO(VELMORA, "Deleting the leftover folder %s", (m_path / strName).c_str());
    Delete(m_path / strName);
  }
}

bool CProductFolder::EraseContent() {
  BW_LOG_INFO(VELMORA, "Erasing content in '%s'", m_path.c_str());
  std::vector<FolderEntry> vecEntries;
  int nError = 0;
  if (!m_held.List(vecEntries, nError)) {
    BW_LOG_ERROR(VELMORA, "Could not list '%s' (%s)", m_path.c_str(), std::strerror(nError));
    return false;
  }
  for (const FolderEntry& rEntry : vecEntries) {
    // A link is neither a layer nor a document of ours; the lock file is held (and never
    // deleted); saves and every other name are none of ours.
    const bool bDocument =
        rEntry.eKind == FolderEntry::Kind::kRegularFile && (ProductFolderName::IsProductDocument(rEntry.strName) ||
                                                            rEntry.strName == ProductFolderName::kSaveLayerGraceLedger);
    // A save's old copy left stepped aside is a save's only copy (its folder could not be
    // given one back): saves stay.
    const ProductFolderName::Kind eKind = ProductFolderName::Of(rEntry.strName).eKind;
    const bool bFolder = rEntry.eKind == FolderEntry::Kind::kFolder && eKind != ProductFolderName::Kind::kOther &&
                         eKind != ProductFolderName::Kind::kSaveSteppedAside;
    if (!bDocument && !bFolder) {
      BW_LOG_WARN(VELMORA, "NOT erasing '%s'", rEntry.strName.c_str());
      continue;
    }
    BW_LOG_INFO(VELMORA, "Erasing '%s'", rEntry.strName.c_str());
    if (bDocument ? !m_held.RemoveFile(rEntry.strName, nError) : !Delete(m_path / rEntry.strName)) {
      BW_LOG_ERROR(VELMORA, "Could not erase '%s' (%s)", (m_path / rEntry.strName).c_str(),
                   bDocument ? std::strerror(nError) : "see above");
      return false;
    }
  }
  return true;
}

// ---- Deleting ----

bool CProductFolder::Delete(const fs::path& path) {
  const fs::path folder = Normal(path);
  if (!IsOwnName(folder)) {
    BW_LOG_ERROR(VELMORA, "Refusing to delete '%s': not a name the librarian makes in %s", path.c_str(),
                 m_path.c_str());
    return false;
  }
  const std::string strName = folder.filename().string();
  if (!HasEntry(m_held, strName)) return true;
  // A rename is one step here; deleting the files of a large folder is left to the lane.
  const std::string strAside = NewBeingRemovedName();
  if (strAside.empty()) {
    BW_LOG_WARN(VELMORA, "Could not delete %s: no random name to move it to", folder.c_str());
    return false;
  }
  int nError = 0;
  if (!m_held.RenameWithoutReplacing(strName, m_held, strAside, nError)) {
    if (nError == EXDEV) return DeleteWhereItStands(strName);
    BW_LOG_WARN(VELMORA, "Could not move %s aside to delete it (%s)", folder.c_str(), std::strerror(nError));
    return false;
  }
  // The lane removes the folder moved, and nothing else put under its new name meanwhile.
  FolderEntry objMoved;
  const bool bFolder = m_held.ReadEntry(strAside, objMoved, nError) && objMoved.eKind == FolderEntry::Kind::kFolder;
  const platform::FolderIdentity objIdentity = IdentityOf(objMoved);
  QueueDeletion(strAside, bFolder ? &objIdentity : nullptr);
  return true;
}

bool CProductFolder::DeleteWhereItStands(const std::string& strName) {
  if (m_setDeleting.count(strName) != 0) return true;
  FolderEntry objEntry;
  int nError = 0;
  if (!m_held.ReadEntry(strName, objEntry, nError) || objEntry.eKind != FolderEntry::Kind::kFolder) {
    BW_LOG_WARN(VELMORA, "Could not delete %s (%s)", (m_path / strName).c_str(),
                nError != 0 ? std::strerror(nError) : std::strerror(EXDEV));
    return false;
  }
  BW_LOG_INFO(VELMORA,
              "%s cannot be moved aside (%s: a folder of an overlay's lower layer): it is deleted where it stands",
              (m_path / strName).c_str(), std::strerror(EXDEV));
  const platform::FolderIdentity objIdentity = IdentityOf(objEntry);
  return QueueDeletion(strName, &objIdentity);
}

bool CProductFolder::IsOwnName(const fs::path& path) const {
  const fs::path normal = Normal(path);
  return normal.parent_path() == Normal(m_path) &&
         ProductFolderName::Of(normal.filename().string()).eKind != ProductFolderName::Kind::kOther;
}

bool CProductFolder::NameHere(const fs::path& path, std::string& rStrName) const {
  const fs::path normal = Normal(path);
  rStrName = normal.filename().string();
  return normal.parent_path() == Normal(m_path) && platform::IsSingleName(rStrName);
}

bool CProductFolder::NewSaveNameHere(const fs::path& newSave, std::string& rStrName) const {
  return NameHere(newSave, rStrName) &&
         ProductFolderName::Of(rStrName).eKind == ProductFolderName::Kind::kSaveBeingAdded;
}

std::vector<std::string> CProductFolder::FolderNames() const {
  std::vector<std::string> vecNames;
  std::vector<FolderEntry> vecEntries;
  int nError = 0;
  m_held.List(vecEntries, nError);
  for (const FolderEntry& rEntry : vecEntries)
    if (rEntry.eKind == FolderEntry::Kind::kFolder) vecNames.push_back(rEntry.strName);
  return vecNames;
}

bool CProductFolder::QueueDeletion(const std::string& strAside, const platform::FolderIdentity* pExpected) {
  std::shared_ptr<CProductFolders> spFolders = m_wpFolders.lock();
  if (!spFolders || !spFolders->QueueDeletion(shared_from_this(), strAside, pExpected)) {
    BW_LOG_WARN(VELMORA, "Could not queue the deletion of %s; a later sweep deletes it", (m_path / strAside).c_str());
    return false;
  }
  m_setDeleting.insert(strAside);
  return true;
}
