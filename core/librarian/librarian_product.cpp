#include "core/librarian/librarian_product.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/product_xml_parser.h"
#include "core/librarian/content_librarian.h"
#include "core/librarian/save_document_completion.h"
#include "core/librarian/save_layer_grace.h"
#include "core/model/chunk.h"
#include "core/model/layer_diff.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/playable_ref.h"
#include "core/model/playable_type.h"
#include "core/model/release.h"
#include "core/product_folder/product_folders.h"

namespace {

std::string StdPath(const CBWString& str) { return std::string(str.data(), str.size()); }

}  // namespace

CLibrarianProduct::CLibrarianProduct(CContentLibrarian* pLibrarian, const CBWString& rStrProduct)
    : m_pLibrarian(pLibrarian), m_strProduct(rStrProduct) {}

CLibrarianProductPtr CLibrarianProduct::Load(CContentLibrarian* pLibrarian, const CBWString& rStrProduct,
                                             uint32_t uiFlags) {
  if (BW_IS_NULL_ARG(pLibrarian)) return nullptr;
  const CContentLocator& objContentLocator = pLibrarian->GetContentLocator();
  CBWString strProductDir;
  if (BW_CALL_FAILED(objContentLocator.GetOrCreateProductDirectory(rStrProduct, strProductDir))) return nullptr;
  auto spLibraryProduct = std::make_shared<CLibrarianProduct>(pLibrarian, rStrProduct);
  if (BW_CREATE_FAILED(spLibraryProduct)) return nullptr;
  CProductFolders::TakeResult eTake = CProductFolders::TakeResult::kFailed;
  spLibraryProduct->m_spFolder = pLibrarian->GetProductFolders().Take(std::filesystem::path(StdPath(strProductDir)),
                                                                      eTake, spLibraryProduct->m_nLockFilePID);
  switch (eTake) {
    case CProductFolders::TakeResult::kTaken:
      break;
    case CProductFolders::TakeResult::kOwnedElsewhere:
      spLibraryProduct->m_eLoadResult = LIBRARIAN_LOAD_BLOCKED_BY_LIBRARIAN;
      return spLibraryProduct;
    case CProductFolders::TakeResult::kFailed:
      BW_LOG_ERROR(VELMORA, "Failed to lock product mutex to load product %s", rStrProduct.c_str());
      return nullptr;
  }
  if (BW_CALL_FAILED(spLibraryProduct->LoadProductFile(uiFlags))) return nullptr;
  if (spLibraryProduct->m_eLoadResult != LIBRARIAN_LOAD_LOADED) return spLibraryProduct;
  CSaveDocumentCompletion::Complete(*spLibraryProduct->m_spFolder);
  // Folders an owner killed after it listed them, before it deleted them, and the chunk
  // lists one killed while rewriting them left in the layer folders.
  const CProductFolder::LayerFolderUse objUse = spLibraryProduct->GetLayerFolderUse(spLibraryProduct->ReadOnDisk());
  spLibraryProduct->m_spFolder->DeleteRetired(objUse);
  spLibraryProduct->m_spFolder->RemoveTemporaryChunkLists(objUse);
  return spLibraryProduct;
}

bool CLibrarianProduct::LoadProductFile(uint32_t uiFlags) {
  if (BW_IS_NULL(m_pLibrarian)) return false;
  if (BW_CHECK_FAILED(m_spFolder != nullptr)) return false;
  if (BW_CHECK_FAILED(m_spProduct == nullptr)) return false;
  CProductPtr spProduct = CProduct::CreateFromContentDir(m_pLibrarian->GetContentLocator(), m_strProduct);
  if (BW_IS_NULL(spProduct)) return false;
  // Read through the product folder held since it was taken, as everything after.
  const CProduct::LockResult eResult = spProduct->LockAndLoadProductIn(m_spFolder->Held(), uiFlags);
  if (eResult == CNamedMutex::LOCK_RESULT_FAILED) {
    BW_LOG_ERROR(VELMORA, "Failed to load product file '%s'", spProduct->GetFullFilename().c_str());
    return false;
  }
  if (eResult == CNamedMutex::LOCK_RESULT_NOLOCK) {
    BW_LOG_WARN(VELMORA, "Couldn't acquire legacy lock on '%s'", spProduct->GetFullFilename().c_str());
    m_eLoadResult = LIBRARIAN_LOAD_BLOCKED_BY_LEGACY_LOCK;
    return true;
  }
  if (spProduct->GetName() != m_strProduct && BW_CALL_FAILED(spProduct->SetName(m_strProduct))) return false;
  m_spProduct = spProduct;
  m_eLoadResult = LIBRARIAN_LOAD_LOADED;
  return true;
}

CBWString CLibrarianProduct::GetProductDirectory() const {
  CBWString strDirectory;
  if (!m_pLibrarian || !m_pLibrarian->GetContentLocator().GetOrCreateProductDirectory(m_strProduct, strDirectory))
    return CBWString();
  return strDirectory;
}

CLibrarianLayerLockPtr CLibrarianProduct::AcquireLayerLock(const CNamedLayerPtr& spNamedLayer, LayerLockType eType) {
  if (BW_IS_NULL_ARG(spNamedLayer)) return nullptr;
  if (BW_IS_NULL(m_spProduct)) return nullptr;
  if (BW_IS_NULL(m_pLibrarian)) return nullptr;
  const CLayerPtr& spExternalLayer = spNamedLayer->GetLayer();
  if (BW_IS_NULL(spExternalLayer)) return nullptr;
  CLibrarianLayerLockPtr spLayerLock = CLibrarianLayerLock::Create(spExternalLayer, eType);
  if (BW_CREATE_FAILED(spLayerLock)) return nullptr;

  CLayerPtr spInternalLayer = FindInstalledLayer(spNamedLayer);
  if (!spInternalLayer) {
    spInternalLayer = m_spFolder ? m_spFolder->MakeLayer(spExternalLayer->GetHash()) : nullptr;
    if (BW_CREATE_FAILED(spInternalLayer)) return nullptr;
    if (BW_CALL_FAILED(m_spProduct->AddLayer(spInternalLayer))) return nullptr;
  }

  CLibrarianLayerLockStatePtr& rspLockState = m_mapLayerLockStates[spInternalLayer];
  if (!rspLockState) rspLockState = CLibrarianLayerLockState::Create(spInternalLayer, LockLetGoNotice());
  if (BW_CREATE_FAILED(rspLockState)) return nullptr;
  if (BW_CALL_FAILED(rspLockState->AcquireLock(spLayerLock.get()))) return nullptr;

  // The wanted layer is compared with the installed layer's folder, and a layer about to be
  // written points at it too: nothing changes on disk or in the product file, as the writer
  // builds the new content beside it and CommitInstall records it. A folder under the wanted
  // layer's own name that product.xml does not name is a leftover, never compared with.
  if (BW_CALL_FAILED(spExternalLayer->SetLayerDir(spInternalLayer->GetLayerDir()))) return nullptr;
  return spLayerLock;
}

CLayerPtr CLibrarianProduct::FindInstalledLayer(const CNamedLayerPtr& spNamedLayer) const {
  const CLayerPtr& spExternalLayer = spNamedLayer->GetLayer();
  CLayerPtr spInternalLayer = m_spProduct->GetLayerByHash(spExternalLayer->GetHash());
  if (!spInternalLayer && m_pLibrarian->GetLayerMatchMethod() == LAYER_MATCH_BY_HASH_THEN_NAME)
    spInternalLayer = m_spProduct->GetLayerByName(spNamedLayer->GetName());
  return spInternalLayer;
}

std::set<LayerLockType> CLibrarianProduct::RefusingLocks(const CProductPtr& spProduct, LayerLockType eType) const {
  std::set<LayerLockType> setRefusing;
  if (!m_spProduct || !m_pLibrarian) return setRefusing;
  for (const CReleasePtr& spRelease : spProduct->GetReleases()) {
    if (!spRelease) continue;
    for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers()) {
      if (!spNamedLayer || !spNamedLayer->GetLayer()) continue;
      // A layer without a table has no holder to refuse.
      const auto it = m_mapLayerLockStates.find(FindInstalledLayer(spNamedLayer));
      if (it == m_mapLayerLockStates.end() || !it->second) continue;
      const LayerLockType eRefusing = it->second->GetRefusingLock(eType);
      if (eRefusing != LAYER_LOCK_TYPE_COUNT) setRefusing.insert(eRefusing);
    }
  }
  return setRefusing;
}

CLibrarianLayerLockState::LetGoNotice CLibrarianProduct::LockLetGoNotice() {
  return [wpProduct = weak_from_this()] {
    const CLibrarianProductPtr spProduct = wpProduct.lock();
    if (!spProduct) return;
    ++spProduct->m_uLockLetGoCount;
    if (spProduct->m_pLibrarian) spProduct->m_pLibrarian->WakeMainThread();
  };
}

CLibrarianLayerLockSetPtr CLibrarianProduct::AcquireLayerLockSet(const CProductPtr& spProduct, LayerLockType eType) {
  CLibrarianLayerLockSetPtr spLockSet = CLibrarianLayerLockSet::Create(eType);
  if (BW_CREATE_FAILED(spLockSet)) return nullptr;
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  // A set that would be refused is refused before any of its locks is taken: a hold taken
  // and let go of again within the step would wake every plan that waits for these layers,
  // and two such plans would wake each other without end. (A REVOKABLE hold refuses nobody.)
  if (eType != LAYER_LOCK_TYPE_REVOKABLE) {
    const std::set<LayerLockType> setRefusing = RefusingLocks(spProduct, eType);
    for (LayerLockType eRefusing : setRefusing) spLockSet->AddBlockedByLock(eRefusing);
    if (!setRefusing.empty()) return spLockSet;
  }
  // A layer that several releases share (a release kept for saves beside the installed
  // one) is locked once.
  std::set<CBWString> setLocked;
  for (const CReleasePtr& spRelease : spProduct->GetReleases()) {
    if (BW_IS_NULL(spRelease)) return nullptr;
    for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers()) {
      if (BW_IS_NULL(spNamedLayer)) return nullptr;
      if (!setLocked.insert(spNamedLayer->GetHash()).second) continue;
      CLibrarianLayerLockPtr spLock = AcquireLayerLock(spNamedLayer, spLockSet->GetLockType());
      if (BW_IS_NULL(spLock)) return nullptr;
      switch (spLock->GetLockResult()) {
        case CNamedMutex::LOCK_RESULT_NOLOCK:
          spLockSet->AddBlockedByLock(spLock->GetBlockedByLock());
          break;
        case CNamedMutex::LOCK_RESULT_LOCKED:
          if (spLockSet->IsLocked()) {
            CLayerPtr spCurLayer = spLock->GetLayer();
            if (BW_IS_NULL(spCurLayer)) return nullptr;
            if (BW_CALL_FAILED(spLockSet->AddLock(spLock))) return nullptr;
          }
          break;
        case CNamedMutex::LOCK_RESULT_FAILED:
          BW_LOG_ERROR(VELMORA, "Failed to get a lock on layer %s in product %s", spNamedLayer->GetHash().c_str(),
                       spProduct->GetName().c_str());
          return nullptr;
        default:
          BW_LOG_ERROR(VELMORA, "Unknown lock result %d for layer %s in product %s",
                       static_cast<int>(spLock->GetLockResult()), spNamedLayer->GetHash().c_str(),
                       spProduct->GetName().c_str());
          return nullptr;
      }
    }
  }
  return spLockSet;
}

bool CLibrarianProduct::UpgradeToChangeLocks(const CLibrarianLayerLockSetPtr& spLayerLockSet) {
  if (BW_IS_NULL_ARG(spLayerLockSet)) return false;
  if (BW_CHECK_FAILED(spLayerLockSet->IsLocked())) return false;
  if (BW_CHECK_FAILED(spLayerLockSet->GetLockType() == LAYER_LOCK_TYPE_REVOKABLE)) return false;

  // Phase one: the kind each lock becomes, and whether any table would refuse it. Nothing
  // changes until every lock is known to be granted, so a refusal leaves the product file
  // and the layer folders as they were.
  struct Upgrade {
    CLibrarianLayerLockPtr spLock;
    CLayerPtr spLayer;
    LayerLockType eNewType;
  };
  std::vector<Upgrade> vecUpgrades;
  LayerLockType eBlockedBy = LAYER_LOCK_TYPE_COUNT;
  for (const auto& [strHash, spLayerLock] : spLayerLockSet->GetLayerLocks()) {
    if (BW_IS_NULL(spLayerLock)) return spLayerLockSet->HandleFailed(), false;
    CLayerPtr spLayer = spLayerLock->GetLayer();
    if (BW_IS_NULL(spLayer)) return spLayerLockSet->HandleFailed(), false;
    const CLayerDiffPtr& spDiff = spLayerLock->GetLayerDiff();
    // A layer whose hash would change has its folder renamed, which only a WRITE lock allows.
    const CLayerPtr& spWanted = spLayerLock->GetExternalLayer();
    const bool bSameHash = spWanted && spWanted->GetHash() == spLayer->GetHash();
    const LayerLockType eNewType =
        (spDiff && spDiff->IsEmpty() && bSameHash) ? LAYER_LOCK_TYPE_READ : LAYER_LOCK_TYPE_WRITE;
    const CLibrarianLayerLockStatePtr& spLockState = spLayerLock->GetLockState();
    if (BW_IS_NULL(spLockState)) return spLayerLockSet->HandleFailed(), false;
    if (eBlockedBy == LAYER_LOCK_TYPE_COUNT) eBlockedBy = spLockState->GetRefusingLock(eNewType);
    vecUpgrades.push_back({spLayerLock, spLayer, eNewType});
  }
  if (eBlockedBy != LAYER_LOCK_TYPE_COUNT) {
    spLayerLockSet->AddBlockedByLock(eBlockedBy);
    return true;
  }

  // Phase two: every upgrade is granted.
  for (const Upgrade& objUpgrade : vecUpgrades) {
    const CLibrarianLayerLockPtr& spLayerLock = objUpgrade.spLock;
    CLibrarianLayerLockStatePtr spLockState = spLayerLock->GetLockState();
    if (BW_CALL_FAILED(spLockState->UpgradeLock(spLayerLock.get(), objUpgrade.eNewType)))
      return spLayerLockSet->HandleFailed(), false;
    switch (spLayerLock->GetLockResult()) {
      case CNamedMutex::LOCK_RESULT_NOLOCK:
        spLayerLockSet->AddBlockedByLock(spLayerLock->GetBlockedByLock());
        return true;
      case CNamedMutex::LOCK_RESULT_LOCKED:
        // Nothing to ready: the layer's new content is built beside its folder, which keeps
        // serving the installed release until the install records the new one.
        break;
      case CNamedMutex::LOCK_RESULT_FAILED:
        return spLayerLockSet->HandleFailed(), false;
      default:
        BW_LOG_ERROR(VELMORA, "Unknown lock result %d for layer %s in product %s",
                     static_cast<int>(spLayerLock->GetLockResult()), objUpgrade.spLayer->GetHash().c_str(),
                     m_strProduct.c_str());
        return spLayerLockSet->HandleFailed(), false;
    }
  }
  return true;
}

bool CLibrarianProduct::WriteProductFile() {
  fs_set_last_error(std::string());
  if (BW_IS_NULL(m_spFolder)) {
    m_strLastWriteError = "the product file could not be written: the product folder is not held";
    return false;
  }
  // Through the product folder held since it was taken: a folder swapped for a link on its
  // path meanwhile leads the document nowhere else.
  if (!BW_CALL_FAILED(m_spProduct->WriteProductFile(m_spFolder->Held()))) {
    m_strLastWriteError.clear();
    return true;
  }
  m_strLastWriteError = CBWString("the product file could not be written: ") +
                        (*fs_last_error() != '\0' ? CBWString(fs_last_error()) : CBWString("see the errors above"));
  return false;
}

bool CLibrarianProduct::DropLayerFromReleases(const CBWString& rStrHash, const CSaveLayerUse& rSaves, bool& rbRemoved,
                                              bool& rbFailed) {
  const CProduct::ReleaseVec vecReleases = m_spProduct->GetReleases();
  for (const CReleasePtr& spRelease : vecReleases) {
    if (BW_IS_NULL(spRelease)) continue;
    CNamedLayerPtr spNamedLayer = spRelease->GetNamedLayerByHash(rStrHash);
    if (!spNamedLayer) continue;
    // A save of the release that plays with the layer keeps it there.
    const bool bKept = rSaves.Keeps(spRelease->GetVersion(), rStrHash);
    const PlayableVec vecPlayables = spRelease->GetPlayables();
    for (const CPlayablePtr& spPlayable : vecPlayables) {
      if (BW_IS_NULL(spPlayable)) return false;
      if (bKept && IsSaveType(spPlayable->GetType())) continue;
      const CPlayable::LayerVec& vecUsed = spPlayable->GetLayers();
      if (std::find(vecUsed.begin(), vecUsed.end(), spNamedLayer) == vecUsed.end()) continue;
      if (BW_CALL_FAILED(spRelease->RemovePlayableItself(spPlayable)))
        rbFailed = true;
      else
        rbRemoved = true;
    }
    if (bKept) continue;
    if (BW_CALL_FAILED(spRelease->RemoveLayer(spNamedLayer))) {
      rbFailed = true;
      continue;
    }
    rbRemoved = true;
  }
  // A release left with no playable of its own goes, unless saves keep some of it.
  bool bTrimmed = false;
  if (!TrimSaveOnlyReleases(rSaves, true, bTrimmed)) return false;
  rbRemoved = rbRemoved || bTrimmed;
  return true;
}

bool CLibrarianProduct::DropSupersededLayers(const CProduct& rAddProduct, const CSaveLayerUse& rSaves, bool& rbFailed) {
  // The layers another release names as the installed one does, with other content: an
  // install matched by hash (a layer a save kept) replaces no folder, yet supersedes them.
  std::set<CBWString> setSuperseded;
  for (const CReleasePtr& spAddRelease : rAddProduct.GetReleases()) {
    if (!spAddRelease || !spAddRelease->HasPlayableOfItsOwn()) continue;
    for (const CReleasePtr& spRelease : m_spProduct->GetReleases()) {
      if (!spRelease || spRelease->GetVersion() == spAddRelease->GetVersion()) continue;
      for (const CNamedLayerPtr& spAddLayer : spAddRelease->GetLayers()) {
        const CNamedLayerPtr spNamedLayer = spAddLayer ? spRelease->GetNamedLayer(spAddLayer->GetName()) : nullptr;
        if (spNamedLayer && spNamedLayer->GetHash() != spAddLayer->GetHash())
          setSuperseded.insert(spNamedLayer->GetHash());
      }
    }
  }
  bool bRemoved = false;
  for (const CBWString& strHash : setSuperseded)
    if (!DropLayerFromReleases(strHash, rSaves, bRemoved, rbFailed)) return false;
  return true;
}

bool CLibrarianProduct::TrimSaveOnlyReleases(const CSaveLayerUse& rSaves, bool bChange, bool& rbChanged) {
  rbChanged = false;
  const CProduct::ReleaseVec vecReleases = m_spProduct->GetReleases();
  for (const CReleasePtr& spRelease : vecReleases) {
    if (BW_IS_NULL(spRelease)) continue;
    if (spRelease->HasPlayableOfItsOwn()) continue;
    const PlayableVec& vecPlayables = spRelease->GetPlayables();
    // A release with no playable of its own is kept for the saves there are: it holds the
    // saves and the layers they play with, and goes when it holds neither. Saves whose
    // documents are gone leave it, and so do their own layers.
    std::vector<CPlayablePtr> vecGone;
    for (const CPlayablePtr& spPlayable : vecPlayables)
      if (spPlayable && !rSaves.HasSave(spPlayable->GetHash())) vecGone.push_back(spPlayable);
    std::vector<CNamedLayerPtr> vecUnused;
    for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers()) {
      if (!spNamedLayer || rSaves.Keeps(spRelease->GetVersion(), spNamedLayer->GetHash())) continue;
      const CPlayablePtr spOwner = spRelease->GetSaveOwningLayer(spNamedLayer);
      if (!spOwner || !rSaves.HasSave(spOwner->GetHash())) vecUnused.push_back(spNamedLayer);
    }
    const bool bEmpty = vecGone.size() == vecPlayables.size() && vecUnused.size() == spRelease->GetLayers().size();
    if (vecGone.empty() && vecUnused.empty() && !bEmpty) continue;
    rbChanged = true;
    if (!bChange) continue;
    BW_LOG_INFO(VELMORA, "Release %s of %s is kept for its saves: %d of its layers and %d saves no longer there go",
                spRelease->GetVersion().ToString().c_str(), m_strProduct.c_str(), static_cast<int>(vecUnused.size()),
                static_cast<int>(vecGone.size()));
    for (const CPlayablePtr& spPlayable : vecGone)
      if (BW_CALL_FAILED(spRelease->RemovePlayableItself(spPlayable))) return false;
    for (const CNamedLayerPtr& spNamedLayer : vecUnused)
      if (BW_CALL_FAILED(spRelease->RemoveLayer(spNamedLayer))) return false;
    if (bEmpty && BW_CALL_FAILED(m_spProduct->RemoveRelease(spRelease))) return false;
  }
  return true;
}

bool CLibrarianProduct::RemoveLayerFromMetadata(const CBWString& rStrHash) {
  if (BW_IS_NULL(m_pLibrarian)) return false;
  if (BW_IS_NULL(m_spProduct)) return false;
  const CSaveLayerUse objSaves = KeepForSaves(ReadOnDisk().SaveUse(), {}, true);
  bool bFailed = false;
  return RecordChange([&](bool& rbChanged) { return DropLayerFromReleases(rStrHash, objSaves, rbChanged, bFailed); }) &&
         !bFailed;
}

bool CLibrarianProduct::RecordChange(const std::function<bool(bool& rbChanged)>& fnChange) {
  CommitUndo objUndo;
  const CProduct::LayerMap mapBefore = m_spProduct->GetLayers();
  bool bChanged = false;
  const bool bMade = CopyReleases(objUndo) && fnChange(bChanged);
  // Layers the change added to the product's table go again with an undo.
  for (const auto& [strHash, spLayer] : m_spProduct->GetLayers())
    if (mapBefore.count(strHash) == 0) objUndo.vecAddedLayers.push_back(spLayer);
  if (bMade && (!bChanged || WriteProductFile())) return true;
  // The product file names what it named before, and so does the product in memory again.
  if (bMade)
    BW_LOG_ERROR(VELMORA, "Not recording the change in the product file of %s: %s", m_strProduct.c_str(),
                 m_strLastWriteError.c_str());
  Undo(objUndo);
  if (bMade)
    BW_CALL_FAILED(m_pLibrarian->ReportFatalError(
        CBWString::FormatString("Failed to write product file: %s", m_strProduct.c_str())));
  return false;
}

bool CLibrarianProduct::MergeProduct(const CProductPtr& spAddProduct, bool& rbFailed) {
  PlayableVec vecAddPlayables;
  if (BW_CALL_FAILED(spAddProduct->GetAllPlayables(vecAddPlayables))) return false;
  for (const CPlayablePtr& spAddPlayable : vecAddPlayables) {
    if (BW_IS_NULL(spAddPlayable)) continue;
    while (CPlayablePtr spCurPlayable = m_spProduct->GetPlayableByHash(spAddPlayable->GetHash())) {
      CReleasePtr spCurRelease = spCurPlayable->GetRelease();
      if (BW_IS_NULL(spCurRelease)) return false;
      // That playable itself: the saves of a game share its name and version, and another
      // save taken for it would leave its own layer named by the release alone.
      if (BW_CALL_FAILED(spCurRelease->RemovePlayableItself(spCurPlayable))) return false;
    }
  }
  for (const CReleasePtr& spAddRelease : spAddProduct->GetReleases()) {
    if (BW_IS_NULL(spAddRelease)) {
      rbFailed = true;
      continue;
    }
    CReleasePtr spCurRelease = m_spProduct->GetRelease(spAddRelease->GetVersion());
    if (!spCurRelease) {
      spCurRelease = CRelease::Create(m_spProduct, spAddRelease->GetVersion(), false);
      if (BW_CREATE_FAILED(spCurRelease) || BW_CALL_FAILED(m_spProduct->AddRelease(spCurRelease))) {
        rbFailed = true;
        continue;
      }
    }
    // A release that ends up with no playable of its own goes (or keeps only what saves
    // keep) with the trim that follows a commit.
    if (BW_CALL_FAILED(spCurRelease->UpdateRelease(spAddRelease))) rbFailed = true;
  }
  return true;
}

bool CLibrarianProduct::AddProductToMetadata(const CProductPtr& spAddProduct) {
  if (BW_IS_NULL(m_pLibrarian)) return false;
  if (BW_IS_NULL(m_spProduct)) return false;
  if (BW_IS_NULL_ARG(spAddProduct)) return false;
  bool bFailed = false;
  return RecordChange([&](bool& rbChanged) { return rbChanged = MergeProduct(spAddProduct, bFailed); }) && !bFailed;
}

bool CLibrarianProduct::AddSaveToMetadata(const CProductPtr& spSaveProduct, const CBWString& rStrSaveHash,
                                          SaveRecord& rRecord) {
  if (BW_IS_NULL(m_spProduct)) return false;
  if (BW_IS_NULL_ARG(spSaveProduct)) return false;
  const CPlayablePtr spSave = spSaveProduct->GetPlayableByHash(rStrSaveHash);
  if (BW_IS_NULL(spSave)) return false;
  const CReleasePtr spSaveRelease = spSave->GetRelease();
  if (BW_IS_NULL(spSaveRelease)) return false;
  rRecord = SaveRecord();
  rRecord.strHash = rStrSaveHash;
  rRecord.objRelease = spSaveRelease->GetVersion();
  const CReleasePtr spRelease = m_spProduct->GetRelease(rRecord.objRelease);
  rRecord.bReleaseMade = !spRelease;
  if (spRelease)
    for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers())
      if (spNamedLayer) rRecord.setLayerNamesBefore.insert(spNamedLayer->GetName());
  // The merge takes the playable there before out of its release, which then lets it go.
  rRecord.spBefore = m_spProduct->GetPlayableByHash(rStrSaveHash);
  if (rRecord.spBefore) {
    const CReleasePtr spBeforeRelease = rRecord.spBefore->GetRelease();
    if (BW_IS_NULL(spBeforeRelease)) return false;
    rRecord.objBeforeRelease = spBeforeRelease->GetVersion();
  }
  if (!AddProductToMetadata(spSaveProduct)) return false;
  rRecord.timeRecorded = spSave->GetCreateTime();
  return true;
}

bool CLibrarianProduct::WithdrawSaveFromMetadata(const SaveRecord& rRecord) {
  if (BW_IS_NULL(m_pLibrarian)) return false;
  if (BW_IS_NULL(m_spProduct)) return false;
  return RecordChange([&](bool& rbChanged) { return TakeSaveOut(rRecord, rbChanged); });
}

bool CLibrarianProduct::TakeSaveOut(const SaveRecord& rRecord, bool& rbChanged) {
  rbChanged = false;
  // Found again by hash and create time: every change since works on copies of the
  // releases and playables.
  CPlayablePtr spRecorded;
  for (const CReleasePtr& spRelease : m_spProduct->GetReleases())
    for (const CPlayablePtr& spPlayable : spRelease ? spRelease->GetPlayables() : PlayableVec())
      if (spPlayable && spPlayable->GetHash() == rRecord.strHash && spPlayable->GetCreateTime() == rRecord.timeRecorded)
        spRecorded = spPlayable;
  if (!spRecorded) {
    BW_LOG_INFO(VELMORA, "The save %s recorded since stands: nothing of the withdrawn record is left in %s",
                rRecord.strHash.c_str(), m_strProduct.c_str());
    return true;
  }
  const CReleasePtr spRelease = spRecorded->GetRelease();
  if (BW_IS_NULL(spRelease)) return false;
  if (BW_CALL_FAILED(spRelease->RemovePlayableItself(spRecorded))) return false;
  rbChanged = true;
  if (rRecord.spBefore) {
    const CReleasePtr spBeforeRelease = m_spProduct->GetRelease(rRecord.objBeforeRelease);
    const CPlayablePtr& spBefore = rRecord.spBefore;
    if (!spBeforeRelease) {
      BW_LOG_WARN(VELMORA, "The release %s of the save %s recorded before is no longer in %s",
                  rRecord.objBeforeRelease.ToString().c_str(), rRecord.strHash.c_str(), m_strProduct.c_str());
    } else {
      const CPlayablePtr spBack =
          CPlayable::Create(spBeforeRelease, spBefore->GetHash(), spBefore->GetName(),
                            CVLVersion(spBefore->GetVersion().ToString()), spBefore->GetOwner(), spBefore->GetType());
      if (BW_CREATE_FAILED(spBack) || BW_CALL_FAILED(spBack->UpdatePlayable(spBefore)) ||
          BW_CALL_FAILED(spBeforeRelease->AddPlayable(spBack)))
        return false;
      spBeforeRelease->ResolveSavedFromPlayables();
    }
  }
  // The layers the record named in the release (the save's own) go where no playable there
  // plays with them; one another save of these files recorded since plays with stays.
  const CRelease::LayerVec vecLayers = spRelease->GetLayers();
  for (const CNamedLayerPtr& spNamedLayer : vecLayers) {
    if (!spNamedLayer || rRecord.setLayerNamesBefore.count(spNamedLayer->GetName()) != 0) continue;
    bool bUsed = false;
    for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
      if (!spPlayable) continue;
      const CPlayable::LayerVec& vecUsed = spPlayable->GetLayers();
      bUsed = bUsed || std::find(vecUsed.begin(), vecUsed.end(), spNamedLayer) != vecUsed.end();
    }
    if (!bUsed && BW_CALL_FAILED(spRelease->RemoveLayer(spNamedLayer))) return false;
  }
  if (rRecord.bReleaseMade && spRelease->GetPlayables().empty() && spRelease->GetLayers().empty() &&
      BW_CALL_FAILED(m_spProduct->RemoveRelease(spRelease)))
    return false;
  return true;
}

bool CLibrarianProduct::CommitInstall(const std::vector<ReplacedLayer>& vecReplaced, const CProductPtr& spAddProduct) {
  if (BW_IS_NULL(m_pLibrarian)) return false;
  if (BW_IS_NULL(m_spProduct)) return false;
  if (BW_IS_NULL(m_spFolder)) return false;
  if (BW_IS_NULL_ARG(spAddProduct)) return false;
  // The saves there now, those a game wrote without us included: a layer one keeps stays;
  // and so, for the grace, does one a save recorded beside product.xml keeps, or one of a
  // release already kept only for saves, while no save found needs it.
  const CSaveLayerUse objSaves = KeepForSaves(ReadOnDisk().SaveUse(), LayersSavesRecorded(), true);
  std::set<std::filesystem::path> setRetired;
  for (const ReplacedLayer& rReplaced : vecReplaced) {
    if (BW_IS_NULL(rReplaced.spInternalLayer)) return false;
    if (BW_IS_NULL(rReplaced.spWantedLayer)) return false;
    if (IsKeptAside(rReplaced, objSaves)) continue;
    if (fs_normalize(rReplaced.strOldDir) != fs_normalize(rReplaced.spWantedLayer->GetLayerDir()))
      setRetired.insert(std::filesystem::path(StdPath(rReplaced.strOldDir)));
  }
  const std::string strProductDir = m_spFolder->GetPath().string();
  // The new layer folders were renamed into the product folder: those renames reach the
  // disk before the product file that names the folders can. Nothing has changed yet.
  int nError = 0;
  if (!m_spFolder->Flush(nError)) {
    m_strLastWriteError = CBWString("the product folder could not be flushed to disk: ") + std::strerror(nError);
    BW_LOG_ERROR(VELMORA, "Not recording the install in %s: %s", strProductDir.c_str(), m_strLastWriteError.c_str());
    return false;
  }
  m_spFolder->ListRetired(setRetired);
  CommitUndo objUndo;
  bool bFailed = false;
  if (!ChangeForCommit(vecReplaced, spAddProduct, objSaves, objUndo, bFailed) || bFailed) {
    // Assigned from the text itself: GCC 12 (-O2 and up) warns that moving a temporary
    // CBWString in reads past its short-string buffer, on a path that only a short text takes.
    m_strLastWriteError = "the installed product could not be changed in memory (see the errors above)";
  } else if (WriteProductFile()) {
    // Nothing the old product file named goes before the new one is on disk with its name.
    if (m_spFolder->Flush(nError))
      m_spFolder->DeleteRetired(GetLayerFolderUse(ReadOnDisk()));
    else
      BW_LOG_WARN(VELMORA, "Keeping the old layer folders of %s: its folder could not be flushed to disk (%s)",
                  strProductDir.c_str(), std::strerror(nError));
    return true;
  }
  // The product file names what it named before, and so does the product in memory again.
  BW_LOG_ERROR(VELMORA, "Not recording the install in %s: %s", strProductDir.c_str(), m_strLastWriteError.c_str());
  m_spFolder->WithdrawRetired();
  Undo(objUndo);
  return false;
}

bool CLibrarianProduct::IsKeptAside(const ReplacedLayer& rReplaced, const CSaveLayerUse& rSaves) {
  return rReplaced.spInternalLayer->GetHash() != rReplaced.spWantedLayer->GetHash() &&
         rSaves.KeepsAnywhere(rReplaced.spInternalLayer->GetHash());
}

bool CLibrarianProduct::ChangeForCommit(const std::vector<ReplacedLayer>& vecReplaced, const CProductPtr& spAddProduct,
                                        const CSaveLayerUse& rSaves, CommitUndo& rUndo, bool& rbFailed) {
  if (!CopyReleases(rUndo)) return false;
  bool bRemoved = false;
  for (const ReplacedLayer& rReplaced : vecReplaced) {
    const CLayerPtr& spLayer = rReplaced.spInternalLayer;
    const CLayerPtr& spWanted = rReplaced.spWantedLayer;
    if (IsKeptAside(rReplaced, rSaves)) {
      // A save plays with the installed layer: it stays as it is, in the save's release, and
      // the new content is a layer of its own beside it.
      if (!DropLayerFromReleases(spLayer->GetHash(), rSaves, bRemoved, rbFailed)) return false;
      CLayerPtr spNew = spWanted->Snapshot();
      if (BW_CREATE_FAILED(spNew) || BW_CALL_FAILED(m_spProduct->AddLayer(spNew))) return false;
      rUndo.vecAddedLayers.push_back(spNew);
      continue;
    }
    rUndo.vecLayers.push_back({spLayer, spLayer->GetHash(), spLayer->GetLayerDir(), spLayer->GetChunks()});
    if (spLayer->GetHash() != spWanted->GetHash()) {
      // The playables that named the old content leave with it.
      if (!DropLayerFromReleases(spLayer->GetHash(), rSaves, bRemoved, rbFailed)) return false;
      if (BW_CALL_FAILED(m_spProduct->UpdateLayerHash(spLayer, spWanted->GetHash()))) return false;
    }
    if (BW_CALL_FAILED(spLayer->SetLayerDir(spWanted->GetLayerDir()))) return false;
    // The list just written into the folder: kept, not read back.
    if (BW_CALL_FAILED(spLayer->SetChunks(spWanted->GetChunks()))) return false;
  }
  if (!DropSupersededLayers(*spAddProduct, rSaves, rbFailed)) return false;
  if (!MergeProduct(spAddProduct, rbFailed)) return false;
  bool bTrimmed = false;
  return TrimSaveOnlyReleases(rSaves, true, bTrimmed);
}

bool CLibrarianProduct::CopyReleases(CommitUndo& rUndo) {
  rUndo.vecReleases = m_spProduct->GetReleases();
  // Copies share the layers (whose fields the undo keeps) but no release, named layer or
  // playable with the product as it is: a failed commit puts the releases themselves back.
  CProduct::ReleaseVec vecCopies;
  for (const CReleasePtr& spRelease : rUndo.vecReleases) {
    if (BW_IS_NULL(spRelease)) return false;
    CReleasePtr spCopy =
        CRelease::Create(m_spProduct, spRelease->GetVersion(), spRelease->GetExtension(), spRelease->IsUpdating());
    if (BW_CREATE_FAILED(spCopy)) return false;
    spCopy->UpdateLocales(spRelease->GetLocales());
    for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers()) {
      if (BW_IS_NULL(spNamedLayer)) return false;
      if (BW_CALL_FAILED(spCopy->AddLayer(CNamedLayer::Create(spNamedLayer->GetName(), spNamedLayer->GetLayer()))))
        return false;
    }
    for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
      if (BW_IS_NULL(spPlayable)) return false;
      CPlayablePtr spPlayableCopy =
          CPlayable::Create(spCopy, spPlayable->GetHash(), spPlayable->GetName(), spPlayable->GetVersion(),
                            spPlayable->GetOwner(), spPlayable->GetType());
      if (BW_CREATE_FAILED(spPlayableCopy) || BW_CALL_FAILED(spPlayableCopy->UpdatePlayable(spPlayable)) ||
          BW_CALL_FAILED(spCopy->AddPlayable(spPlayableCopy)))
        return false;
    }
    spCopy->ResolveSavedFromPlayables();
    vecCopies.push_back(spCopy);
  }
  for (const CReleasePtr& spRelease : rUndo.vecReleases)
    if (BW_CALL_FAILED(m_spProduct->RemoveRelease(spRelease))) return false;
  for (const CReleasePtr& spCopy : vecCopies)
    if (BW_CALL_FAILED(m_spProduct->AddRelease(spCopy))) return false;
  return true;
}

bool CLibrarianProduct::Undo(const CommitUndo& rUndo) {
  bool bUndone = true;
  for (auto it = rUndo.vecLayers.rbegin(); it != rUndo.vecLayers.rend(); ++it) {
    const CLayerPtr& spLayer = it->spLayer;
    if (spLayer->GetHash() != it->strHash && BW_CALL_FAILED(m_spProduct->UpdateLayerHash(spLayer, it->strHash)))
      bUndone = false;
    if (BW_CALL_FAILED(spLayer->SetLayerDir(it->strDir))) bUndone = false;
    if (BW_CALL_FAILED(spLayer->SetChunks(it->vecChunks))) bUndone = false;
  }
  for (const CLayerPtr& spAdded : rUndo.vecAddedLayers)
    if (BW_CALL_FAILED(m_spProduct->RemoveLayer(spAdded))) bUndone = false;
  const CProduct::ReleaseVec vecNow = m_spProduct->GetReleases();
  for (const CReleasePtr& spRelease : vecNow)
    if (BW_CALL_FAILED(m_spProduct->RemoveRelease(spRelease))) bUndone = false;
  for (const CReleasePtr& spRelease : rUndo.vecReleases)
    if (BW_CALL_FAILED(m_spProduct->AddRelease(spRelease))) bUndone = false;
  // Memory that says what the disk does not is worse than no service: it ends, as for a
  // failed write of the other metadata changes.
  if (!bUndone)
    BW_CALL_FAILED(m_pLibrarian->ReportFatalError(CBWString::FormatString(
        "The product %s in memory could not be put back as its product file names it", m_strProduct.c_str())));
  return bUndone;
}

CLibrarianProduct::OnDisk CLibrarianProduct::ReadOnDisk() const {
  OnDisk objOnDisk;
  const CBWString strFile = m_spProduct ? m_spProduct->GetFullFilename() : CBWString();
  const std::filesystem::path file(StdPath(strFile));
  CProductPtr spOnDisk = CProduct::Create();
  if (strFile.empty() || !spOnDisk || !m_spFolder) return objOnDisk;
  spOnDisk->SetName(m_strProduct);
  spOnDisk->SetProductDirectory(CBWString(file.parent_path().string()));
  spOnDisk->SetProductFile(CBWString(file.filename().string()));
  // Through the product folder held since it was taken, never by its path: a folder swapped
  // for a link on that path meanwhile is not what the next load of this owner reads.
  int nError = 0;
  if (!spOnDisk->ReadThrough(m_spFolder->Held()) ||
      (!CProductXMLParser::ParseProductFileIn(m_spFolder->Held(), file.filename().string(), strFile, spOnDisk,
                                              nError) &&
       nError != ENOENT))
    return objOnDisk;
  size_t nRefused = 0;
  objOnDisk.bSavesRead = spOnDisk->ReadSaves(nRefused) && nRefused == 0;
  if (!objOnDisk.bSavesRead)
    BW_LOG_WARN(VELMORA, "Not every save of %s could be read: every layer a release of it names is kept",
                m_strProduct.c_str());
  objOnDisk.spProduct = spOnDisk;
  return objOnDisk;
}

CSaveLayerUse CLibrarianProduct::OnDisk::SaveUse() const {
  return spProduct && bSavesRead ? CSaveLayerUse::Of(*spProduct) : CSaveLayerUse();
}

std::set<CLibrarianProduct::GraceLayer> CLibrarianProduct::UnneededSaveLayers(const CSaveLayerUse& rFound,
                                                                              const ReleaseLayers& setRecorded) const {
  std::set<GraceLayer> setUnneeded;
  if (!m_spProduct || !rFound.IsKnown()) return setUnneeded;
  for (const CReleasePtr& spRelease : m_spProduct->GetReleases()) {
    if (!spRelease) continue;
    const bool bSavesOnly = !spRelease->HasPlayableOfItsOwn();
    for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers()) {
      // A save's own layer is in its folder, which nothing here deletes.
      if (!spNamedLayer || spRelease->IsOwnLayerOfASave(spNamedLayer) ||
          rFound.Keeps(spRelease->GetVersion(), spNamedLayer->GetHash()))
        continue;
      if (bSavesOnly || setRecorded.count({spRelease->GetVersion(), spNamedLayer->GetHash()}) != 0)
        setUnneeded.insert({spRelease->GetVersion().ToString(), spNamedLayer->GetHash()});
    }
  }
  return setUnneeded;
}

CSaveLayerUse CLibrarianProduct::KeepForSaves(const CSaveLayerUse& rFound, const ReleaseLayers& setRecorded,
                                              bool bRecord) const {
  CSaveLayerUse objKeep = rFound;
  const std::set<GraceLayer> setUnneeded = UnneededSaveLayers(rFound, setRecorded);
  if (!m_spFolder || !m_pLibrarian || !rFound.IsKnown()) return objKeep;
  CSaveLayerGraceLedger objRead;
  const CProductFolder::LedgerLook eLook = m_spFolder->ReadSaveLayerGraceLedger(objRead);
  const int64_t nNow =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const CSaveLayerGrace objGrace(objRead, nNow, m_pLibrarian->m_tdSaveLayersGrace.count());
  const CSaveLayerGraceLedger objAfter = objGrace.After(setUnneeded);
  bool bKeepAll = false;
  if (bRecord && (eLook == CProductFolder::LedgerLook::kDamaged || !(objAfter == objRead))) {
    CBWString strError;
    bKeepAll = !m_spFolder->WriteSaveLayerGraceLedger(objAfter, strError);
    if (bKeepAll)
      BW_LOG_ERROR(VELMORA,
                   "Keeping every layer of %s that only saves keep: its grace ledger could not be written (%s)",
                   m_strProduct.c_str(), strError.c_str());
  }
  for (const GraceLayer& rLayer : setUnneeded) {
    const bool bHeld = bKeepAll || objGrace.Holds(rLayer);
    int64_t nSince = nNow;
    const bool bMarked = objRead.FindMark(rLayer, nSince);
    // A line when a layer is first held, and when it goes.
    const long long llGrace = static_cast<long long>(m_pLibrarian->m_tdSaveLayersGrace.count());
    if (bRecord && bHeld && !bMarked)
      BW_LOG_INFO(VELMORA,
                  "No save found needs layer %s of release %s of %s: it stays %lld seconds, unless a save "
                  "needs it again",
                  rLayer.strHash.c_str(), rLayer.strRelease.c_str(), m_strProduct.c_str(), llGrace);
    if (bRecord && !bHeld)
      BW_LOG_INFO(VELMORA,
                  "No save has needed layer %s of release %s of %s for %lld seconds (the grace: %lld): it goes",
                  rLayer.strHash.c_str(), rLayer.strRelease.c_str(), m_strProduct.c_str(),
                  static_cast<long long>(nNow - nSince), llGrace);
    if (bHeld) objKeep.Keep(CVLVersion(rLayer.strRelease), rLayer.strHash);
  }
  return objKeep;
}

void CLibrarianProduct::AddEveryLayer(const CProduct& rProduct, ReleaseLayers& rSetLayers) {
  for (const CReleasePtr& spRelease : rProduct.GetReleases()) {
    if (!spRelease) continue;
    for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers())
      if (spNamedLayer && !spRelease->IsOwnLayerOfASave(spNamedLayer))
        rSetLayers.insert({spRelease->GetVersion(), spNamedLayer->GetHash()});
  }
}

CLibrarianProduct::ReleaseLayers CLibrarianProduct::LayersSavesRecorded() const {
  ReleaseLayers setRecorded;
  if (!m_spFolder || !m_spProduct) return setRecorded;
  for (const CBWString& strSave : m_spFolder->SavesWithPlayableDocument()) {
    const std::filesystem::path document = m_spFolder->SavePlayableDocument(strSave);
    const CProductPtr spSave = CProduct::Create();
    int nError = 0;
    if (document.empty() || !spSave || !spSave->SetProductDirectory(CBWString(m_spFolder->GetPath().string())) ||
        !CProductXMLParser::ParseProductFileIn(m_spFolder->Held(), document.filename().string(),
                                               CBWString(document.string()), spSave, nError)) {
      // What it records is not known: every layer a release names may be one it keeps, and
      // goes, where no save found needs it, only once the grace has run out.
      BW_LOG_WARN(VELMORA, "The save's document %s cannot be read: every layer of %s counts as one a save may keep",
                  document.c_str(), m_strProduct.c_str());
      AddEveryLayer(*m_spProduct, setRecorded);
      continue;
    }
    AddEveryLayer(*spSave, setRecorded);
  }
  return setRecorded;
}

void CLibrarianProduct::AddNamedLayers(const CProduct& rProduct, CProductFolder::LayerFolderUse& rUse) {
  for (const CReleasePtr& spRelease : rProduct.GetReleases()) {
    if (!spRelease) continue;
    for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers()) {
      const CLayerPtr spLayer = spNamedLayer ? spNamedLayer->GetLayer() : nullptr;
      // A save's own layer is in the saves folder, which the owner leaves to the games.
      if (spLayer && !spRelease->IsOwnLayerOfASave(spNamedLayer)) rUse.Name(*spLayer);
    }
  }
}

CProductFolder::LayerFolderUse CLibrarianProduct::GetLayerFolderUse(const OnDisk& rOnDisk) const {
  CProductFolder::LayerFolderUse objUse;
  if (m_spProduct) AddNamedLayers(*m_spProduct, objUse);
  // The file on disk too: it is what the next load reads.
  if (rOnDisk.spProduct)
    AddNamedLayers(*rOnDisk.spProduct, objUse);
  else
    objUse.MarkNamesUnknown();
  for (const auto& [spLayer, spLockState] : m_mapLayerLockStates) {
    if (!spLayer || !spLockState) continue;
    const std::vector<CLibrarianLayerLock*> vecHolders = spLockState->GetHolders();
    if (vecHolders.empty()) continue;
    objUse.Hold(*spLayer);
    for (const CLibrarianLayerLock* pHolder : vecHolders)
      if (const CLayerPtr& spWanted = pHolder->GetExternalLayer()) objUse.Hold(*spWanted);
  }
  return objUse;
}

void CLibrarianProduct::RemoveLeftovers() {
  if (BW_IS_NULL(m_spFolder)) return;
  OnDisk objOnDisk = ReadOnDisk();
  // A product file written anew is what the next load reads.
  if (RecordWhatSavesNoLongerKeep(objOnDisk.SaveUse())) objOnDisk = ReadOnDisk();
  const CProductFolder::LayerFolderUse objUse = GetLayerFolderUse(objOnDisk);
  m_spFolder->DeleteRetired(objUse);
  m_spFolder->SweepLeftovers(objUse);
}

bool CLibrarianProduct::RecordWhatSavesNoLongerKeep(const CSaveLayerUse& rFound) {
  // A writer at work records the product itself when it ends.
  if (!m_spProduct || HasWriteLockedLayer()) return false;
  const CSaveLayerUse objSaves = KeepForSaves(rFound, {}, true);
  bool bChanged = false;
  if (!TrimSaveOnlyReleases(objSaves, false, bChanged) || !bChanged) return false;
  CommitUndo objUndo;
  if (CopyReleases(objUndo) && TrimSaveOnlyReleases(objSaves, true, bChanged) && WriteProductFile()) {
    // The folders it no longer names go only once the new product file is on disk.
    int nError = 0;
    if (!m_spFolder->Flush(nError))
      BW_LOG_WARN(VELMORA, "The folder of %s could not be flushed to disk (%s)", m_strProduct.c_str(),
                  std::strerror(nError));
    return true;
  }
  BW_LOG_ERROR(VELMORA, "Not dropping from the product file of %s what its saves no longer keep: %s",
               m_strProduct.c_str(), m_strLastWriteError.c_str());
  Undo(objUndo);
  return false;
}

CPlayablePtr CLibrarianProduct::ResolveInstalled(const CCWProductRef& rProductRef) const {
  CPlayableRefPtr spRef = CPlayableRef::CreateFromCWProductRef(rProductRef);
  if (!spRef) return nullptr;
  return spRef->Resolve(m_spProduct.get());
}

bool CLibrarianProduct::HasLayerFolders(const CPlayablePtr& spPlayable) const {
  if (!spPlayable || !m_spFolder) return false;
  const CPlayable::LayerVec& vecLayers = spPlayable->GetLayers();
  for (size_t nLayer = 0; nLayer < vecLayers.size(); ++nLayer) {
    const CLayerPtr spLayer = vecLayers[nLayer] ? vecLayers[nLayer]->GetLayer() : nullptr;
    if (!spLayer) return false;
    const bool bHere = nLayer == 0 && IsSaveType(spPlayable->GetType())
                           ? m_spFolder->HasSaveOwnLayerFolder(spPlayable->GetHash(), *spLayer)
                           : m_spFolder->HasLayerFolder(*spLayer);
    if (!bHere) return false;
  }
  return true;
}

bool CLibrarianProduct::IsPlayableInstalled(const CBWString& rStrHash) const {
  if (BW_IS_NULL(m_spProduct)) return false;
  return HasLayerFolders(m_spProduct->GetPlayableByHash(rStrHash));
}

bool CLibrarianProduct::IsProductInstalled(const CProductPtr& spProduct) const {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  for (const CReleasePtr& spRelease : spProduct->GetReleases()) {
    if (BW_IS_NULL(spRelease)) continue;
    for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
      if (BW_IS_NULL(spPlayable)) continue;
      if (!IsPlayableInstalled(spPlayable->GetHash())) return false;
    }
  }
  return true;
}

bool CLibrarianProduct::IsProductRefInstalled(const CCWProductRef& rProductRef) const {
  if (BW_IS_NULL(m_spProduct)) return false;
  return HasLayerFolders(ResolveInstalled(rProductRef));
}

CPlayablePtr CLibrarianProduct::GetInstalledPlayable(const CBWString& rStrHash) const {
  if (BW_IS_NULL(m_spProduct)) return nullptr;
  CPlayablePtr spPlayable = m_spProduct->GetPlayableByHash(rStrHash);
  return spPlayable ? spPlayable->Clone() : nullptr;
}

CBWString CLibrarianProduct::WhySaveCannotPlay(const CCWProductRef& rProductRef) const {
  CBWString strHash;
  if (!m_spProduct || rProductRef.GetType() != CCWProductRef::REF_TYPE_PLAYABLE_HASH ||
      !rProductRef.GetPlayableHash(strHash) || !m_spProduct->HasSaveFolder(strHash))
    return CBWString();
  const CPlayablePtr spPlayable = ResolveInstalled(rProductRef);
  if (!spPlayable)
    return CBWString::FormatString(
        "the save %s of %s cannot be played: its document could not be read, or the layers it keeps are gone with its "
        "release (the log above names them)",
        strHash.c_str(), m_strProduct.c_str());
  if (IsSaveType(spPlayable->GetType()) && spPlayable->GetLayers().empty())
    return CBWString::FormatString("the save %s of %s cannot be played: its document names no layer", strHash.c_str(),
                                   m_strProduct.c_str());
  return CBWString();
}

CProductPtr CLibrarianProduct::GetInstalledProduct(const CCWProductRef& rProductRef) const {
  if (BW_IS_NULL(m_spProduct)) return nullptr;
  if (BW_IS_NULL(m_pLibrarian)) return nullptr;
  CPlayablePtr spPlayable = ResolveInstalled(rProductRef);
  if (!spPlayable) return nullptr;
  CReleasePtr spRelease = spPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return nullptr;
  CProductPtr spInstalledProduct = CProduct::Create();
  if (BW_CREATE_FAILED(spInstalledProduct)) return nullptr;
  if (BW_CALL_FAILED(spInstalledProduct->SetName(m_strProduct))) return nullptr;
  CReleasePtr spInstalledRelease =
      CRelease::Create(spInstalledProduct, spRelease->GetVersion(), spRelease->GetExtension(), false);
  if (BW_CREATE_FAILED(spInstalledRelease)) return nullptr;
  if (BW_CALL_FAILED(spInstalledRelease->UpdateLocales(spRelease->GetLocales()))) return nullptr;
  CPlayablePtr spInstalledPlayable = spPlayable->Clone(spInstalledRelease);
  if (BW_CREATE_FAILED(spInstalledPlayable)) return nullptr;
  if (BW_CALL_FAILED(spInstalledProduct->AddRelease(spInstalledRelease))) return nullptr;
  return spInstalledProduct;
}

bool CLibrarianProduct::HasWriteLockedLayer() const {
  for (const auto& [spLayer, spLockState] : m_mapLayerLockStates)
    if (spLockState && spLockState->HasLock(LAYER_LOCK_TYPE_WRITE)) return true;
  return false;
}

bool CLibrarianProduct::GetAllInstalledPlayables(std::unique_ptr<CCWProductRef[]>* pArrPlayableRefs,
                                                 int* pnPlayableRefCount) const {
  if (BW_IS_NULL_ARG(pArrPlayableRefs)) return false;
  if (BW_IS_NULL_ARG(pnPlayableRefCount)) return false;
  if (BW_IS_NULL(m_spProduct)) return false;
  PlayableVec vecPlayables;
  if (BW_CALL_FAILED(m_spProduct->GetAllPlayables(vecPlayables))) return false;
  if (vecPlayables.empty()) return true;
  const int nCount = static_cast<int>(vecPlayables.size());
  *pArrPlayableRefs = std::make_unique<CCWProductRef[]>(vecPlayables.size());
  *pnPlayableRefCount = nCount;
  for (int i = 0; i < nCount; ++i) {
    const CPlayablePtr& spPlayable = vecPlayables[i];
    if (BW_IS_NULL(spPlayable)) return false;
    if (BW_CHECK_FAILED(!spPlayable->GetHash().empty())) return false;
    (*pArrPlayableRefs)[i] = CCWProductRef::CreateForPlayableHash(m_strProduct, spPlayable->GetHash());
  }
  return true;
}

CLibrarianProduct::RepairScope CLibrarianProduct::GetRepairScope() const {
  RepairScope objScope;
  if (BW_IS_NULL(m_spProduct)) return objScope;
  for (const CReleasePtr& spRelease : m_spProduct->GetReleases()) {
    if (!spRelease) continue;
    for (const CPlayablePtr& spPlayable : spRelease->GetPlayables())
      if (spPlayable && !IsSaveType(spPlayable->GetType()) && !spPlayable->GetHash().empty())
        objScope.vecRefs.push_back(CCWProductRef::CreateForPlayableHash(m_strProduct, spPlayable->GetHash()));
  }
  // What the saves there now keep and the grace holds: the rest goes with the run's end,
  // unrepaired.
  const CSaveLayerUse objSaves = KeepForSaves(ReadOnDisk().SaveUse(), {}, false);
  for (const CReleasePtr& spRelease : m_spProduct->GetReleases()) {
    if (!spRelease || spRelease->HasPlayableOfItsOwn()) continue;
    std::set<CBWString> setLayers;
    for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers())
      if (spNamedLayer && !spRelease->IsOwnLayerOfASave(spNamedLayer) &&
          objSaves.Keeps(spRelease->GetVersion(), spNamedLayer->GetHash()))
        setLayers.insert(spNamedLayer->GetHash());
    if (setLayers.empty()) continue;
    objScope.vecRefs.push_back(CCWProductRef::CreateForRelease(m_strProduct, spRelease->GetVersion()));
    objScope.vecSaveReleases.emplace_back(spRelease->GetVersion(), std::move(setLayers));
  }
  return objScope;
}

std::vector<CLibrarianProduct::SaveOnDisk> CLibrarianProduct::ReadSavesOnDisk() const {
  std::vector<SaveOnDisk> vecSaves;
  const CProductPtr spOnDisk = ReadOnDisk().spProduct;
  if (!spOnDisk || !m_spFolder) return vecSaves;
  for (const CReleasePtr& spRelease : spOnDisk->GetReleases()) {
    if (!spRelease) continue;
    for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
      if (!spPlayable || !IsSaveType(spPlayable->GetType())) continue;
      // A save without a layer of its own (logged) has nothing to check.
      const CLayerPtr spLayer = spPlayable->GetSaveLayer();
      if (!spLayer) continue;
      // Saves of the same files share the layer read for them: each is read from its own folder.
      const std::filesystem::path folder = m_spFolder->SaveOwnLayerFolder(spPlayable->GetHash(), spLayer->GetHash());
      CLayerPtr spOwn = spLayer->Snapshot();
      if (!spOwn || folder.empty() || !spOwn->RemoveAllChunks() || !spOwn->SetLayerDir(fs_to_string(folder))) continue;
      spOwn->LoadLayerDir(true);
      vecSaves.push_back({spPlayable, spOwn});
    }
  }
  return vecSaves;
}
