#include "core/product_folder/product_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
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
#include "platform/disk_flush.h"
#include "platform/file_lock.h"
#include "platform/file_replace.h"
#include "platform/folder_writer.h"
#include "platform/random_source.h"

namespace fs = std::filesystem;

namespace {

// The folder's own folders, leaving out links: nothing is followed out of it.
std::vector<fs::path> FoldersIn(const fs::path& folder) {
  std::vector<fs::path> vecFolders;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (!entry.is_symlink(ec) && entry.is_directory(ec)) vecFolders.push_back(entry.path());
  return vecFolders;
}

// The path without "." elements, its ".." taken back, and no trailing separator.
fs::path Normal(const fs::path& path) {
  fs::path normal = fs_normalize(path);
  return normal.has_filename() ? normal : normal.parent_path();
}

// A real folder (not a link) has that name.
bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Flushes every file of the staging folder, then its folders, one by one.
bool FlushFileByFile(const fs::path& staging, const ChunkVec& vecChunks, int& nError) {
  std::vector<fs::path> vecFiles = {staging / std::string(CLayer::STR_CHUNKS_FILE.GetUTF8())};
  for (const CChunkPtr& spChunk : vecChunks)
    for (const CChunk::File& rFile : spChunk->GetFiles()) vecFiles.push_back(staging / rFile.m_strPath.GetUTF8());
  std::set<fs::path> setFolders = {staging};
  for (const fs::path& file : vecFiles) {
    if (!platform::FlushFile(file.string(), nError)) return false;
    for (fs::path folder = file.parent_path(); folder != staging; folder = folder.parent_path())
      setFolders.insert(folder);
  }
  for (const fs::path& folder : setFolders)
    if (!platform::FlushFolder(folder.string(), nError)) return false;
  return true;
}

// The product folder's saves folder, by the rule the documents name it by.
fs::path SavesFolderOf(const fs::path& productFolder) {
  return fs::path(CContentFolderNames::SavesFolder(fs_to_string(productFolder)).GetUTF8());
}

// Flushes every file of the folder, then the folder and each folder in it; nothing is
// followed out of it through a link.
bool FlushFolderWithAllItHolds(const fs::path& folder, int& nError) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(status) && !platform::FlushFile(it->path().string(), nError)) return false;
    if (fs::is_directory(status) && !platform::FlushFolder(it->path().string(), nError)) return false;
  }
  if (ec) {
    nError = ec.value();
    return false;
  }
  return platform::FlushFolder(folder.string(), nError);
}

// Removes the temporary documents an owner killed mid-write left in the folder (a product
// folder, or with bInLayer a layer folder). Errors are ignored: a leftover is only clutter.
void RemoveTemporaryDocuments(const fs::path& folder, bool bInLayer) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec) ||
        !ProductFolderName::IsTemporaryDocument(entry.path().filename().string(), bInLayer))
      continue;
    BW_LOG_INFO(VELMORA, "Removing '%s' left by an earlier owner", entry.path().c_str());
    fs::remove(entry.path(), ec);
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
  const fs::path folder =
      rLayer.IsExplicitDir() ? fs::path(rLayer.GetLayerDir().GetUTF8()) : LayerFolder(rLayer.GetHash());
  std::error_code ec;
  return !folder.empty() && fs::is_directory(folder, ec);
}

CLayerPtr CProductFolder::MakeLayer(const CBWString& rStrHash) const {
  if (LayerFolder(rStrHash).empty()) return nullptr;
  return CLayer::CreateFromHash(fs_to_string(m_path), rStrHash, 0);
}

fs::path CProductFolder::SaveOwnLayerFolder(const CBWString& rStrSaveHash, const CBWString& rStrLayerHash) const {
  if (!CProduct::IsSavesInProductSubdirectory(CProduct::ms_eSavesLocation.load())) return LayerFolder(rStrLayerHash);
  const CBWString strFolder = CContentFolderNames::SaveFolder(fs_to_string(SavesFolderOf(m_path)), rStrSaveHash);
  return strFolder.empty() ? fs::path() : fs::path(strFolder.GetUTF8());
}

bool CProductFolder::HasSaveOwnLayerFolder(const CBWString& rStrSaveHash, const CLayer& rLayer) const {
  if (!CProduct::IsSavesInProductSubdirectory(CProduct::ms_eSavesLocation.load())) return HasLayerFolder(rLayer);
  const fs::path folder = SaveOwnLayerFolder(rStrSaveHash, rLayer.GetHash());
  std::error_code ec;
  return !folder.empty() && fs::is_directory(folder, ec);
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
  CReplacementFile objDocument(fs_to_string(document));
  if (objDocument.ChooseTempName(ProductFolderName::kSavePlayableTempPattern) &&
      CProductXMLWriter::WriteProductFile(&rSaveProduct, objDocument.GetTempPath()) && objDocument.CommitReplacing())
    return true;
  BW_LOG_ERROR(VELMORA, "The save's document %s was not written (%s)", document.c_str(),
               objDocument.GetErrorText().c_str());
  return false;
}

fs::path CProductFolder::NewSaveFolder() const {
  uint64_t uRandom = 0;
  if (!platform::FillRandomBytes(&uRandom, sizeof(uRandom))) return {};
  return m_path / ProductFolderName::SaveBeingAdded(uRandom);
}

bool CProductFolder::PutSaveInPlace(const fs::path& newSave, const fs::path& saveFolder, bool bReplace,
                                    platform::FileSystemFlush* pFlush, CBWString& rStrError) const {
  int nError = 0;
  if (pFlush != nullptr ? !pFlush->Flush(nError) : !FlushFolderWithAllItHolds(newSave, nError)) {
    rStrError = CBWString("the save could not be flushed to disk: ") + std::strerror(nError);
    BW_LOG_ERROR(VELMORA, "Unable to flush %s (%s)", newSave.c_str(), rStrError.c_str());
    return false;
  }
  const fs::path parent = saveFolder.parent_path();
  std::error_code ec;
  if (!IsFolder(parent)) {
    if (!fs::create_directory(parent, ec) || !platform::FlushFolder(m_path.string(), nError)) {
      rStrError = CBWString("the saves folder could not be made: ") +
                  (ec ? CBWString(ec.message()) : CBWString(std::strerror(nError)));
      BW_LOG_ERROR(VELMORA, "Unable to make %s (%s)", parent.c_str(), rStrError.c_str());
      return false;
    }
  }
  // On a file system without the swap the save's folder is missing between the two renames.
  // The old copy's name there says which new copy takes its place, and that copy is whole on
  // disk before the first rename, so a kill then has the next owner put the new copy in
  // place (SweepLeftoversOfADeadOwner); until this plan records the save, the game's folder
  // still holds its files too.
  const fs::path aside = bReplace ? m_path / ProductFolderName::SaveSteppedAside(newSave.filename().string(),
                                                                                 saveFolder.filename().string())
                                  : fs::path();
  if (bReplace && (aside.filename().empty() || Normal(newSave).parent_path() != Normal(m_path))) {
    rStrError = "the old copy of the save has no name to step aside to";
    BW_LOG_ERROR(VELMORA, "Unable to replace %s with %s (%s)", saveFolder.c_str(), newSave.c_str(), rStrError.c_str());
    return false;
  }
  const bool bPut = bReplace ? platform::PutFolderInPlace(newSave.string(), saveFolder.string(), aside.string(), nError)
                             : platform::RenameWithoutReplacing(newSave.string(), saveFolder.string(), nError);
  if (!bPut) {
    rStrError = CBWString("the save could not be put in place: ") + std::strerror(nError);
    BW_LOG_ERROR(VELMORA, "Unable to rename %s to %s (%s)", newSave.c_str(), saveFolder.c_str(), rStrError.c_str());
    return false;
  }
  // The rename is made; a flush that fails now only leaves it to the system to write out.
  if (!platform::FlushFolder(parent.string(), nError))
    BW_LOG_WARN(VELMORA, "Unable to flush %s (%s)", parent.c_str(), std::strerror(nError));
  if (parent != m_path && !platform::FlushFolder(m_path.string(), nError))
    BW_LOG_WARN(VELMORA, "Unable to flush %s (%s)", m_path.c_str(), std::strerror(nError));
  BW_LOG_INFO(VELMORA, "Save folder %s in place", saveFolder.c_str());
  return true;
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
  const fs::path staging = StagingOf(layerFolder);
  if (int nMakeError = 0; !rTree.MakeRoot(staging.string(), nMakeError)) {
    rStrError = CBWString(nMakeError == EEXIST ? "the name is taken" : std::strerror(nMakeError));
    BW_LOG_ERROR(VELMORA, "Unable to create the staging folder %s (%s)", staging.c_str(), rStrError.c_str());
    return false;
  }
  int nError = 0;
  if (pFlush == nullptr || pFlush->Open(staging.string(), nError)) return true;
  rStrError = CBWString("the staging folder could not be opened for its flush: ") + std::strerror(nError);
  BW_LOG_ERROR(VELMORA, "Unable to open %s (%s)", staging.c_str(), rStrError.c_str());
  return false;
}

bool CProductFolder::PutStagingInPlace(const fs::path& layerFolder, const ChunkVec& vecChunks,
                                       const platform::WrittenTree& tree, platform::FileSystemFlush* pFlush,
                                       CBWString& rStrError) const {
  const fs::path staging = StagingOf(layerFolder);
  fs_set_last_error(std::string());
  if (!CLayer::WriteChunksFile(fs_to_string(staging), vecChunks)) {
    rStrError = *fs_last_error() != '\0' ? CBWString(fs_last_error()) : CBWString("the chunk list was not written");
    BW_LOG_ERROR(VELMORA, "Unable to write the chunk list in %s (%s)", staging.c_str(), rStrError.c_str());
    return false;
  }
  // Every file written or linked into the folder, and its folders, reach the disk before the
  // folder takes the layer's name.
  int nError = 0;
  const bool bFlushed = pFlush != nullptr ? pFlush->Flush(nError) : FlushFileByFile(staging, vecChunks, nError);
  if (!bFlushed) {
    rStrError = CBWString("the new folder could not be flushed to disk: ") + std::strerror(nError);
    BW_LOG_ERROR(VELMORA, "Unable to flush %s (%s)", staging.c_str(), rStrError.c_str());
    return false;
  }
  // Only the folder as it was written takes the layer's name: a folder of it swapped for a
  // link, or for another folder, would leave the layer with files that are not its own, or
  // without the files written.
  std::string strWhere;
  if (!tree.IsAsWritten(staging.string(), strWhere, nError)) {
    rStrError = CBWString("its folder '") + CBWString(strWhere) + "' is no longer the one written (" +
                std::strerror(nError) + ")";
    BW_LOG_ERROR(VELMORA, "Not putting %s in place: %s", staging.c_str(), rStrError.c_str());
    return false;
  }
  const fs::path aside = layerFolder.parent_path() / ProductFolderName::SteppedAside(layerFolder.filename().string());
  if (!platform::PutFolderInPlace(staging.string(), layerFolder.string(), aside.string(), nError)) {
    rStrError = CBWString(std::strerror(nError));
    BW_LOG_ERROR(VELMORA, "Unable to put %s in place of %s (%s)", staging.c_str(), layerFolder.c_str(),
                 rStrError.c_str());
    return false;
  }
  BW_LOG_INFO(VELMORA, "Layer folder %s in place", layerFolder.c_str());
  return true;
}

namespace {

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
  uint64_t uRandom = 0;
  if (!platform::FillRandomBytes(&uRandom, sizeof(uRandom))) {
    nError = EAGAIN;
    return false;
  }
  const std::string strAside = ProductFolderName::BeingRemoved(uRandom);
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

}  // namespace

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

// ---- Flushing and the retired list ----

bool CProductFolder::Flush(int& nError) {
  m_bFlushFailed = !platform::FlushFolder(m_path.string(), nError);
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
  std::set<std::string> setNames;
  for (const fs::path& folder : setFolders) setNames.insert(Normal(folder).filename().string());
  if (setNames.empty()) return true;
  CReplacementFile objList(fs_to_string(m_path / ProductFolderName::kRetiredList));
  bool bListed = objList.ChooseTempName(ProductFolderName::kRetiredTempPattern);
  if (bListed) {
    std::ofstream out(std::string(objList.GetTempPath().GetUTF8()), std::ios::binary);
    for (const std::string& strName : setNames) out << strName << '\n';
    out.close();
    bListed = !out.fail() && objList.CommitReplacing();
  }
  if (!bListed)
    BW_LOG_WARN(VELMORA, "Could not list the layer folders to delete in %s (%s)", m_path.c_str(),
                objList.GetErrorText().c_str());
  return bListed;
}

void CProductFolder::WithdrawRetired() {
  std::error_code ec;
  fs::remove(m_path / ProductFolderName::kRetiredList, ec);
}

void CProductFolder::DeleteRetired(const LayerFolderUse& objUse) {
  const fs::path list = m_path / ProductFolderName::kRetiredList;
  std::error_code ec;
  if (!fs::exists(list, ec)) return;
  // While product.xml cannot be read, or a rename may not be on disk, the list stays, and
  // so do the folders.
  if (!objUse.AreNamesKnown() || !AreRenamesOnDisk()) return;
  std::ifstream in(list);
  std::string strName;
  while (std::getline(in, strName)) {
    // Only layer folder names: the list is ours, but it is a file.
    if (ProductFolderName::Of(strName).eKind != ProductFolderName::Kind::kLayer) continue;
    if (objUse.IsUsed(strName) || !IsFolder(m_path / strName)) continue;
    BW_LOG_INFO(VELMORA, "Deleting the old layer folder %s", strName.c_str());
    Delete(m_path / strName);
  }
  in.close();
  fs::remove(list, ec);
}

// ---- Sweeps ----

bool CProductFolder::PutBack(const fs::path& steppedAside, const std::string& strLayer) {
  int nError = 0;
  if (platform::RenameWithoutReplacing(steppedAside.string(), (m_path / strLayer).string(), nError)) {
    BW_LOG_INFO(VELMORA, "Put the layer folder %s back from '%s'", strLayer.c_str(), steppedAside.c_str());
    return true;
  }
  BW_LOG_WARN(VELMORA, "Could not put '%s' back as the layer folder %s; it is kept (%s)", steppedAside.c_str(),
              strLayer.c_str(), std::strerror(nError));
  return false;
}

fs::path CProductFolder::SaveFolderNamed(const std::string& strName) const {
  if (!CProduct::IsSavesInProductSubdirectory(CProduct::ms_eSavesLocation.load())) return m_path / strName;
  return SavesFolderOf(m_path) / strName;
}

bool CProductFolder::PutSaveBack(const fs::path& steppedAside, const ProductFolderName& objName) {
  const fs::path saveFolder = SaveFolderNamed(objName.strSaveFolder);
  const fs::path newSave = m_path / objName.strNewSave;
  int nError = 0;
  // The new copy was flushed whole before the old one stepped aside: it is the save's newest
  // whole copy, the old one the damaged copy it replaces.
  bool bPut = IsFolder(newSave) && platform::RenameWithoutReplacing(newSave.string(), saveFolder.string(), nError);
  if (bPut) {
    BW_LOG_INFO(VELMORA, "Put the new copy of the save %s in place from '%s'", saveFolder.c_str(), newSave.c_str());
  } else {
    if (nError != 0)
      BW_LOG_WARN(VELMORA, "Could not put '%s' in place as the save %s (%s); its old copy goes back", newSave.c_str(),
                  saveFolder.c_str(), std::strerror(nError));
    bPut = platform::RenameWithoutReplacing(steppedAside.string(), saveFolder.string(), nError);
    if (!bPut) {
      BW_LOG_WARN(VELMORA, "Could not put '%s' back as the save %s; it is kept (%s)", steppedAside.c_str(),
                  saveFolder.c_str(), std::strerror(nError));
      return false;
    }
    BW_LOG_INFO(VELMORA, "Put the save %s back from '%s'", saveFolder.c_str(), steppedAside.c_str());
  }
  // The copy moved between this folder and the saves folder: both hold the rename.
  for (const fs::path& folder : {saveFolder.parent_path(), m_path})
    if (!platform::FlushFolder(folder.string(), nError))
      BW_LOG_WARN(VELMORA, "Unable to flush %s (%s)", folder.c_str(), std::strerror(nError));
  return true;
}

void CProductFolder::SweepLeftoversOfADeadOwner() {
  // Only the owner writes the product's documents, so the temporaries found now were left
  // by an owner killed mid-write: product.xml's and the retired list's here, chunks.xml's in
  // the layer folders.
  RemoveTemporaryDocuments(m_path, false);
  std::error_code ec;
  // A swap without atomic exchange killed between its renames left the layer folder
  // stepped aside: it goes back first, before the "-new" folder beside it is deleted.
  for (const fs::path& folder : FoldersIn(m_path)) {
    const ProductFolderName objName = ProductFolderName::Of(folder.filename().string());
    if (objName.eKind == ProductFolderName::Kind::kSteppedAside && !fs::exists(m_path / objName.strLayer, ec))
      PutBack(folder, objName.strLayer);
    // The same for a save's old copy: its folder gets the new copy, or the old one back.
    if (objName.eKind == ProductFolderName::Kind::kSaveSteppedAside &&
        !fs::exists(fs::symlink_status(SaveFolderNamed(objName.strSaveFolder), ec)))
      PutSaveBack(folder, objName);
  }
  for (const fs::path& folder : FoldersIn(m_path)) {
    const ProductFolderName objName = ProductFolderName::Of(folder.filename().string());
    // The staging folders of layers being rebuilt (no product file names them), saves being
    // put together, and old content stepped aside whose layer or save folder is in place;
    // one that could not be put back is the only copy and stays.
    if (objName.eKind == ProductFolderName::Kind::kStaging ||
        objName.eKind == ProductFolderName::Kind::kSaveBeingAdded ||
        (objName.eKind == ProductFolderName::Kind::kSteppedAside && IsFolder(m_path / objName.strLayer)) ||
        (objName.eKind == ProductFolderName::Kind::kSaveSteppedAside &&
         IsFolder(SaveFolderNamed(objName.strSaveFolder)))) {
      BW_LOG_INFO(VELMORA, "Deleting '%s' left by an earlier owner", folder.c_str());
      Delete(folder);
    }
  }
}

std::vector<fs::path> CProductFolder::SaveFoldersLackingDocument() const {
  std::vector<fs::path> vecLacking;
  const fs::path saves = SavesFolderOf(m_path);
  if (!IsFolder(saves)) return vecLacking;
  // The saves that have their document here: only the others' folders are named.
  std::vector<std::string> vecDocumented;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(m_path, ec)) {
    const std::string strSave = ProductFolderName::SaveOfSavePlayableDocument(entry.path().filename().string());
    if (!strSave.empty()) vecDocumented.push_back(strSave);
  }
  for (const auto& entry : fs::directory_iterator(saves, ec)) {
    const std::string strName = entry.path().filename().string();
    const CContentFolderNames::SaveFolderName objName = CContentFolderNames::ParseSaveFolderName(strName);
    const fs::path document(CContentFolderNames::SaveDocument(CBWString(entry.path().string().c_str())).GetUTF8());
    std::error_code ecEntry;
    if (objName.strHash.empty() || !IsFolder(entry.path()) ||
        !fs::is_regular_file(fs::symlink_status(document, ecEntry))) {
      BW_LOG_WARN(VELMORA, "'%s' in %s is no save (no folder of a save's name with its own document): left as it is",
                  strName.c_str(), saves.c_str());
      continue;
    }
    if (std::none_of(vecDocumented.begin(), vecDocumented.end(),
                     [&](const std::string& strSave) { return objName.Holds(strSave); }))
      vecLacking.push_back(entry.path());
  }
  return vecLacking;
}

void CProductFolder::RemoveTemporaryChunkLists(const LayerFolderUse& objUse) {
  // Chunk lists are written in the layer folders named by hash, and in those the documents
  // name by `directory`. Any other folder is none of ours, whatever its files are called.
  for (const fs::path& folder : FoldersIn(m_path))
    if (ProductFolderName::Of(folder.filename().string()).eKind == ProductFolderName::Kind::kLayer)
      RemoveTemporaryDocuments(folder, true);
  for (const fs::path& folder : objUse.GetFoldersNamedByDirectory()) RemoveTemporaryChunkListsIn(folder);
}

void CProductFolder::RemoveTemporaryChunkListsIn(const fs::path& layerFolder) {
  // Only a folder inside this one, reached through no link, and not of a save (a dot
  // folder): a game writes the chunk lists of its saves itself, without our lock.
  const fs::path relative = Normal(layerFolder).lexically_relative(Normal(m_path));
  if (relative.empty()) return;
  fs::path folder = Normal(m_path);
  for (const fs::path& element : relative) {
    if (element == ".") continue;
    if (element.empty() || element.string()[0] == '.') return;
    folder /= element;
    if (!IsFolder(folder)) return;
  }
  RemoveTemporaryDocuments(folder, true);
}

void CProductFolder::SweepLeftovers(const LayerFolderUse& objUse) {
  if (!objUse.AreNamesKnown())
    BW_LOG_WARN(VELMORA, "Keeping every layer folder of %s: its product file cannot be read", m_path.c_str());
  const bool bLayersFree = AreRenamesOnDisk();
  for (const fs::path& folder : FoldersIn(m_path)) {
    const ProductFolderName objName = ProductFolderName::Of(folder.filename().string());
    switch (objName.eKind) {
      case ProductFolderName::Kind::kOther:
        continue;
      case ProductFolderName::Kind::kSaveBeingAdded:
      case ProductFolderName::Kind::kSaveSteppedAside:
        // A save under way puts itself together there, or steps its old copy aside for a
        // moment; a dead owner's goes with the next one.
        continue;
      case ProductFolderName::Kind::kBeingRemoved:
        // An earlier deletion that did not finish (or is under way): only its deletion is left.
        if (m_setDeleting.count(folder.filename().string()) == 0) QueueDeletion(folder);
        continue;
      case ProductFolderName::Kind::kLayer:
        if (!bLayersFree || objUse.IsUsed(objName.strLayer)) continue;
        break;
      case ProductFolderName::Kind::kSteppedAside:
        if (objUse.IsHeld(objName.strLayer)) continue;
        // The old content of a named layer whose folder is missing: the only copy.
        if (!IsFolder(m_path / objName.strLayer) && objUse.IsUsed(objName.strLayer)) {
          PutBack(folder, objName.strLayer);
          continue;
        }
        break;
      case ProductFolderName::Kind::kArchives:
      case ProductFolderName::Kind::kStaging:
        if (objUse.IsHeld(objName.strLayer)) continue;
        break;
    }
    BW_LOG_INFO(VELMORA, "Deleting the leftover folder %s", folder.c_str());
    Delete(folder);
  }
}

bool CProductFolder::EraseContent() {
  BW_LOG_INFO(VELMORA, "Erasing content in '%s'", m_path.c_str());
  std::vector<fs::directory_entry> vecEntries;
  std::error_code ec;
  for (fs::directory_iterator it(m_path, ec), end; !ec && it != end; it.increment(ec)) vecEntries.push_back(*it);
  for (const fs::directory_entry& entry : vecEntries) {
    const std::string strName = entry.path().filename().string();
    std::error_code ecType;
    // A link is neither a layer nor a document of ours; the lock file is held (and never
    // deleted); saves and every other name are none of ours.
    const bool bDocument =
        !entry.is_symlink(ecType) && entry.is_regular_file(ecType) && ProductFolderName::IsProductDocument(strName);
    // A save's old copy left stepped aside is a save's only copy (its folder could not be
    // given one back): saves stay.
    const ProductFolderName::Kind eKind = ProductFolderName::Of(strName).eKind;
    const bool bFolder = !entry.is_symlink(ecType) && entry.is_directory(ecType) &&
                         eKind != ProductFolderName::Kind::kOther &&
                         eKind != ProductFolderName::Kind::kSaveSteppedAside;
    if (!bDocument && !bFolder) {
      BW_LOG_WARN(VELMORA, "NOT erasing '%s'", strName.c_str());
      continue;
    }
    BW_LOG_INFO(VELMORA, "Erasing '%s'", strName.c_str());
    if (bDocument ? !fs::remove(entry.path(), ecType) : !Delete(entry.path())) {
      BW_LOG_ERROR(VELMORA, "Could not erase '%s' (%s)", entry.path().c_str(),
                   bDocument ? ecType.message().c_str() : "see above");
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
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return true;
  // A rename is one step here; deleting the files of a large folder is left to the lane.
  uint64_t uRandom = 0;
  if (!platform::FillRandomBytes(&uRandom, sizeof(uRandom))) {
    BW_LOG_WARN(VELMORA, "Could not delete %s: no random name to move it to", folder.c_str());
    return false;
  }
  const fs::path aside = m_path / ProductFolderName::BeingRemoved(uRandom);
  int nError = 0;
  if (!platform::RenameWithoutReplacing(folder.string(), aside.string(), nError)) {
    BW_LOG_WARN(VELMORA, "Could not move %s aside to delete it (%s)", folder.c_str(), std::strerror(nError));
    return false;
  }
  QueueDeletion(aside);
  return true;
}

bool CProductFolder::IsOwnName(const fs::path& path) const {
  const fs::path normal = Normal(path);
  return normal.parent_path() == Normal(m_path) &&
         ProductFolderName::Of(normal.filename().string()).eKind != ProductFolderName::Kind::kOther;
}

bool CProductFolder::QueueDeletion(const fs::path& aside) {
  std::shared_ptr<CProductFolders> spFolders = m_wpFolders.lock();
  if (!spFolders || !spFolders->QueueDeletion(shared_from_this(), aside)) {
    BW_LOG_WARN(VELMORA, "Could not queue the deletion of %s; a later sweep deletes it", aside.c_str());
    return false;
  }
  m_setDeleting.insert(aside.filename().string());
  return true;
}
