#include "core/librarian/librarian_product.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fs/bw_fs.h"
#include "common/fs/replacement_file.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/product_xml_parser.h"
#include "core/librarian/change_plan_layer_sync.h"
#include "core/librarian/content_librarian.h"
#include "core/librarian/product_folder_name.h"
#include "core/model/chunk.h"
#include "core/model/content_path.h"
#include "core/model/layer_diff.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/playable_ref.h"
#include "core/model/release.h"
#include "core/warehouse/velmora_toolkit.h"
#include "platform/disk_flush.h"
#include "platform/file_lock.h"
#include "platform/file_replace.h"
#include "platform/random_source.h"

const CBWString CLibrarianProduct::STR_LOCK_FILE(".librarian.lock");
const CBWString CLibrarianProduct::STR_RETIRED_FILE(".retired-layers");

namespace {

unsigned LogAddress(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

std::string StdPath(const CBWString& str) { return std::string(str.data(), str.size()); }

// One decimal integer at the start of the text; -1 when there is none.
int ParsePid(const std::string& strText) {
  if (strText.empty()) return -1;
  char* pEnd = nullptr;
  const long nPid = std::strtol(strText.c_str(), &pEnd, 10);
  if (pEnd == strText.c_str() || nPid < 0 || nPid > 0x7fffffff) return -1;
  return static_cast<int>(nPid);
}

// The temporary name the list of retired layer folders is written under.
constexpr const char* kRetiredTempPattern = "retired-%lld.tmp";

// The folder name of a layer of the product.
std::string LayerFolderName(const CLayerPtr& spLayer) {
  return std::filesystem::path(StdPath(spLayer->GetLayerDir())).filename().string();
}
std::string LayerFolderName(const CBWString& rStrHash) {
  CBWString strName;
  CLayer::GetDirName(rStrHash, strName);
  return StdPath(strName);
}

// The product folder's own folders, leaving out links: nothing is followed out of it.
std::vector<std::filesystem::path> FoldersIn(const std::filesystem::path& productDir) {
  std::vector<std::filesystem::path> vecFolders;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(productDir, ec))
    if (!entry.is_symlink(ec) && entry.is_directory(ec)) vecFolders.push_back(entry.path());
  return vecFolders;
}

}  // namespace

CLibrarianProduct::CLibrarianProduct(CContentLibrarian* pLibrarian, const CBWString& rStrProduct,
                                     const CBWString& rStrLockFile)
    : m_pLibrarian(pLibrarian), m_strProduct(rStrProduct), m_pathLockFile(rStrLockFile) {}

CLibrarianProduct::~CLibrarianProduct() { ReleaseProductLock(); }

CLibrarianProductPtr CLibrarianProduct::Load(CContentLibrarian* pLibrarian, const CBWString& rStrProduct,
                                             uint32_t uiFlags) {
  if (BW_IS_NULL_ARG(pLibrarian)) return nullptr;
  const CContentLocator& objContentLocator = pLibrarian->GetContentLocator();
  CBWString strProductDir;
  if (BW_CALL_FAILED(objContentLocator.GetOrCreateProductDirectory(rStrProduct, strProductDir))) return nullptr;
  const std::filesystem::path pathLock = std::filesystem::path(StdPath(strProductDir)) / StdPath(STR_LOCK_FILE);
  const std::string strLock = pathLock.string();
  auto spLibraryProduct =
      std::make_shared<CLibrarianProduct>(pLibrarian, rStrProduct, CBWString(strLock.data(), strLock.size()));
  if (BW_CREATE_FAILED(spLibraryProduct)) return nullptr;
  if (BW_CALL_FAILED(spLibraryProduct->AcquireProductLock())) return nullptr;
  if (spLibraryProduct->m_eLoadResult != LIBRARIAN_LOAD_NONE) return spLibraryProduct;
  if (BW_CALL_FAILED(spLibraryProduct->LoadProductFile(uiFlags))) return nullptr;
  if (spLibraryProduct->m_eLoadResult == LIBRARIAN_LOAD_LOADED) spLibraryProduct->RemoveRetiredFolders();
  return spLibraryProduct;
}

bool CLibrarianProduct::AcquireProductLock() {
  if (BW_IS_NULL(m_pLibrarian)) return false;
  if (BW_CHECK_FAILED(!m_bOwned)) return false;
  int nError = 0;
  if (!m_pLockFile) m_pLockFile = platform::FileLock::Open(StdPath(m_pathLockFile), nError);
  const platform::FileLock::TryResult eResult =
      m_pLockFile ? m_pLockFile->TryLock(nError) : platform::FileLock::TryResult::kError;
  switch (eResult) {
    case platform::FileLock::TryResult::kLocked: {
      m_bOwned = true;
      const int nPid = CVelmoraToolkit::GetCurrentProcessID();
      BW_LOG_INFO(VELMORA, "0x%08X - Locked mutex for product '%s' in process %d.", LogAddress(this),
                  m_strProduct.c_str(), nPid);
      m_pLockFile->WriteContents(std::to_string(nPid), nError);  // only names the owner: errors are ignored
      RemoveLeftoversOfADeadOwner();
      return true;
    }
    case platform::FileLock::TryResult::kBusy: {
      m_eLoadResult = LIBRARIAN_LOAD_BLOCKED_BY_LIBRARIAN;
      std::string strText;
      if (platform::FileLock::ReadContents(StdPath(m_pathLockFile), strText)) m_nLockFilePID = ParsePid(strText);
      return true;
    }
    case platform::FileLock::TryResult::kError:
      break;
  }
  BW_LOG_ERROR(VELMORA, "Failed to lock product mutex to load product %s", m_strProduct.c_str());
  return false;
}

bool CLibrarianProduct::LoadProductFile(uint32_t uiFlags) {
  if (BW_IS_NULL(m_pLibrarian)) return false;
  if (BW_CHECK_FAILED(m_bOwned)) return false;
  if (BW_CHECK_FAILED(m_spProduct == nullptr)) return false;
  CProductPtr spProduct = CProduct::CreateFromContentDir(m_pLibrarian->GetContentLocator(), m_strProduct);
  if (BW_IS_NULL(spProduct)) return false;
  const CProduct::LockResult eResult = spProduct->LockAndLoadProduct(uiFlags);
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

bool CLibrarianProduct::ReleaseProductLock() {
  // A refused object leaves the owner's lock file alone.
  if (!m_bOwned) return true;
  BW_LOG_INFO(VELMORA, "0x%08X - Unlocking mutex for product '%s' in process %d.", LogAddress(this),
              m_strProduct.c_str(), CVelmoraToolkit::GetCurrentProcessID());
  // The file stays: emptied while still held, so nobody reads a dead owner's PID from it.
  int nError = 0;
  BW_CALL_FAILED(m_pLockFile->WriteContents(std::string(), nError));
  BW_CALL_FAILED(m_pLockFile->Unlock(nError));
  m_bOwned = false;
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
    spInternalLayer = CLayer::CreateFromHash(GetProductDirectory(), spExternalLayer->GetHash(), 0);
    if (BW_CREATE_FAILED(spInternalLayer)) return nullptr;
    if (BW_CALL_FAILED(m_spProduct->AddLayer(spInternalLayer))) return nullptr;
  }

  CLibrarianLayerLockStatePtr& rspLockState = m_mapLayerLockStates[spInternalLayer];
  if (!rspLockState) rspLockState = CLibrarianLayerLockState::Create(spInternalLayer, LockLetGoNotice());
  if (BW_CREATE_FAILED(rspLockState)) return nullptr;
  if (BW_CALL_FAILED(rspLockState->AcquireLock(spLayerLock.get()))) return nullptr;

  if (eType == LAYER_LOCK_TYPE_WRITE && spLayerLock->IsLocked()) {
    // A layer about to be written points at the installed folder: nothing changes on disk
    // or in the product file, as the writer builds the new content beside it and
    // CommitInstall records it.
    if (BW_CALL_FAILED(spExternalLayer->SetLayerDir(spInternalLayer->GetLayerDir()))) return nullptr;
  } else if (BW_CALL_FAILED(spExternalLayer->SetLayerDir(FolderToCompare(spInternalLayer, spExternalLayer)))) {
    return nullptr;
  }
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
  for (const CReleasePtr& spRelease : spProduct->GetReleases()) {
    if (BW_IS_NULL(spRelease)) return nullptr;
    for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers()) {
      if (BW_IS_NULL(spNamedLayer)) return nullptr;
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

CBWString CLibrarianProduct::FolderToCompare(const CLayerPtr& spInternalLayer, const CLayerPtr& spExternalLayer) const {
  const CBWString& rStrInstalled = spInternalLayer->GetLayerDir();
  if (spInternalLayer->GetHash() == spExternalLayer->GetHash()) return rStrInstalled;
  // The wanted layer's own folder, with its chunk list, may have been put in place by an
  // earlier run that ended before it recorded it: that one is compared, so that its work is
  // kept; its files are still checked, one by one, before the new folder keeps them. Only a
  // real folder of this product is taken: never a link, which could lead anywhere.
  CBWString strDirName;
  CBWString strOwn;
  CBWString strList;
  if (!IsValidContentHash(spExternalLayer->GetHash()) || !CLayer::GetDirName(spExternalLayer->GetHash(), strDirName) ||
      !fs_join(GetProductDirectory(), strDirName, strOwn) || !fs_join(strOwn, CLayer::STR_CHUNKS_FILE, strList))
    return rStrInstalled;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(StdPath(strOwn), ec)) ||
      !std::filesystem::is_regular_file(std::filesystem::symlink_status(StdPath(strList), ec)))
    return rStrInstalled;
  BW_LOG_INFO(VELMORA, "Layer %s is already in place in %s", spExternalLayer->GetHash().c_str(), strOwn.c_str());
  return strOwn;
}

bool CLibrarianProduct::WriteProductFileOrReportFatal() {
  fs_set_last_error(std::string());
  if (!BW_CALL_FAILED(m_spProduct->WriteProductFile())) {
    m_strLastWriteError.clear();
    return true;
  }
  m_strLastWriteError = *fs_last_error() != '\0' ? CBWString(fs_last_error()) : CBWString("see the errors above");
  BW_CALL_FAILED(m_pLibrarian->ReportFatalError(
      CBWString::FormatString("Failed to write product file: %s", m_strProduct.c_str())));
  return false;
}

bool CLibrarianProduct::DropLayerFromReleases(const CBWString& rStrHash, bool& rbRemoved, bool& rbFailed) {
  const CProduct::ReleaseVec vecReleases = m_spProduct->GetReleases();
  for (const CReleasePtr& spRelease : vecReleases) {
    if (BW_IS_NULL(spRelease)) continue;
    CNamedLayerPtr spNamedLayer = spRelease->GetNamedLayerByHash(rStrHash);
    if (!spNamedLayer) continue;
    const PlayableVec vecPlayables = spRelease->GetPlayables();
    for (const CPlayablePtr& spPlayable : vecPlayables) {
      if (BW_IS_NULL(spPlayable)) return false;
      bool bUses = false;
      for (const CNamedLayerPtr& spUsed : spPlayable->GetLayers()) bUses = bUses || spUsed == spNamedLayer;
      if (!bUses) continue;
      if (BW_CALL_FAILED(spRelease->RemovePlayable(spPlayable)))
        rbFailed = true;
      else
        rbRemoved = true;
    }
    if (BW_CALL_FAILED(spRelease->RemoveLayer(spNamedLayer))) {
      rbFailed = true;
      continue;
    }
    rbRemoved = true;
    if (spRelease->GetPlayables().empty()) BW_CALL_FAILED(m_spProduct->RemoveRelease(spRelease));
  }
  return true;
}

bool CLibrarianProduct::RemoveLayerFromMetadata(const CBWString& rStrHash) {
  if (BW_IS_NULL(m_pLibrarian)) return false;
  if (BW_IS_NULL(m_spProduct)) return false;
  bool bFailed = false;
  bool bRemoved = false;
  if (!DropLayerFromReleases(rStrHash, bRemoved, bFailed)) return false;
  if (bRemoved && !WriteProductFileOrReportFatal()) return false;
  return !bFailed;
}

bool CLibrarianProduct::MergeProduct(const CProductPtr& spAddProduct, bool& rbFailed) {
  PlayableVec vecAddPlayables;
  if (BW_CALL_FAILED(spAddProduct->GetAllPlayables(vecAddPlayables))) return false;
  for (const CPlayablePtr& spAddPlayable : vecAddPlayables) {
    if (BW_IS_NULL(spAddPlayable)) continue;
    while (CPlayablePtr spCurPlayable = m_spProduct->GetPlayableByHash(spAddPlayable->GetHash())) {
      CReleasePtr spCurRelease = spCurPlayable->GetRelease();
      if (BW_IS_NULL(spCurRelease)) return false;
      if (BW_CALL_FAILED(spCurRelease->RemovePlayable(spCurPlayable))) return false;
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
    if (BW_CALL_FAILED(spCurRelease->UpdateRelease(spAddRelease))) rbFailed = true;
    if (spCurRelease->GetPlayables().empty()) BW_CALL_FAILED(m_spProduct->RemoveRelease(spCurRelease));
  }
  return true;
}

bool CLibrarianProduct::AddProductToMetadata(const CProductPtr& spAddProduct) {
  if (BW_IS_NULL(m_pLibrarian)) return false;
  if (BW_IS_NULL(m_spProduct)) return false;
  if (BW_IS_NULL_ARG(spAddProduct)) return false;
  bool bFailed = false;
  if (!MergeProduct(spAddProduct, bFailed)) return false;
  if (!WriteProductFileOrReportFatal()) return false;
  return !bFailed;
}

bool CLibrarianProduct::CommitInstall(const std::vector<ReplacedLayer>& vecReplaced, const CProductPtr& spAddProduct) {
  if (BW_IS_NULL(m_pLibrarian)) return false;
  if (BW_IS_NULL(m_spProduct)) return false;
  if (BW_IS_NULL_ARG(spAddProduct)) return false;
  bool bFailed = false;
  bool bRemoved = false;
  std::set<std::string> setRetired;
  for (const ReplacedLayer& rReplaced : vecReplaced) {
    if (BW_IS_NULL(rReplaced.spInternalLayer)) return false;
    if (BW_IS_NULL(rReplaced.spWantedLayer)) return false;
    const CLayerPtr& spLayer = rReplaced.spInternalLayer;
    const CLayerPtr& spWanted = rReplaced.spWantedLayer;
    if (spLayer->GetHash() != spWanted->GetHash()) {
      // The playables that named the old content leave with it.
      if (!DropLayerFromReleases(spLayer->GetHash(), bRemoved, bFailed)) return false;
      if (BW_CALL_FAILED(m_spProduct->UpdateLayerHash(spLayer, spWanted->GetHash()))) return false;
    }
    if (fs_normalize(rReplaced.strOldDir) != fs_normalize(spWanted->GetLayerDir())) {
      const std::filesystem::path old(StdPath(rReplaced.strOldDir));
      setRetired.insert(old.filename().string());
    }
    if (BW_CALL_FAILED(spLayer->SetLayerDir(spWanted->GetLayerDir()))) return false;
    // The list just written into the folder: kept, not read back.
    if (BW_CALL_FAILED(spLayer->SetChunks(spWanted->GetChunks()))) return false;
  }
  if (!MergeProduct(spAddProduct, bFailed)) return false;

  const std::filesystem::path productDir(StdPath(GetProductDirectory()));
  // The new layer folders were renamed into the product folder: those renames reach the
  // disk before the product file that names the folders can.
  int nError = 0;
  if (!platform::FlushFolder(productDir.string(), nError)) {
    m_strLastWriteError = CBWString("the product folder could not be flushed to disk: ") + std::strerror(nError);
    BW_LOG_ERROR(VELMORA, "Not recording the install in %s: %s", productDir.c_str(), m_strLastWriteError.c_str());
    return false;
  }
  if (!setRetired.empty()) {
    // Written before the product file, so that the folders are found again should the owner
    // be killed between the two; read only once the product file no longer names them.
    CReplacementFile objList(fs_to_string(productDir / StdPath(STR_RETIRED_FILE)));
    bool bListed = objList.ChooseTempName(kRetiredTempPattern);
    if (bListed) {
      std::ofstream out(StdPath(objList.GetTempPath()), std::ios::binary);
      for (const std::string& strName : setRetired) out << strName << '\n';
      out.close();
      bListed = !out.fail() && objList.CommitReplacing();
    }
    // Without the list the old folders only stay as clutter; the install goes on.
    if (!bListed) BW_LOG_WARN(VELMORA, "Could not list the layer folders to remove in %s", productDir.c_str());
  }
  if (!WriteProductFileOrReportFatal()) return false;
  // Nothing the old product file named goes before the new one is on disk with its name.
  if (!platform::FlushFolder(productDir.string(), nError)) {
    BW_LOG_WARN(VELMORA, "Keeping the old layer folders of %s: its folder could not be flushed to disk (%s)",
                productDir.c_str(), std::strerror(nError));
    return !bFailed;
  }
  RemoveRetiredFolders();
  RemoveLeftovers();
  return !bFailed;
}

bool CLibrarianProduct::GetNamedLayerFolders(std::set<std::string>& rSetNames) const {
  if (m_spProduct) {
    for (const CReleasePtr& spRelease : m_spProduct->GetReleases()) {
      if (!spRelease) continue;
      for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers()) {
        const CLayerPtr spLayer = spNamedLayer ? spNamedLayer->GetLayer() : nullptr;
        if (spLayer) rSetNames.insert(LayerFolderName(spLayer));
      }
    }
  }
  // The file on disk too: it is what the next load reads, also when a write of it was
  // left out (a product holding saves kept in their own documents is not written).
  const std::filesystem::path file =
      std::filesystem::path(StdPath(GetProductDirectory())) / StdPath(CProduct::ms_strDefaultProductFilename);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return !ec;
  CProductPtr spOnDisk = CProduct::Create();
  if (!spOnDisk || !CProductXMLParser::ParseProductFile(CBWString(file.string()), spOnDisk)) return false;
  for (const CReleasePtr& spRelease : spOnDisk->GetReleases()) {
    if (!spRelease) continue;
    for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers())
      if (spNamedLayer) rSetNames.insert(LayerFolderName(spNamedLayer->GetHash()));
  }
  return true;
}

std::set<std::string> CLibrarianProduct::GetLayerFoldersInUse() const {
  std::set<std::string> setNames;
  for (const auto& [spLayer, spLockState] : m_mapLayerLockStates) {
    if (!spLayer || !spLockState) continue;
    const std::vector<CLibrarianLayerLock*> vecHolders = spLockState->GetHolders();
    if (vecHolders.empty()) continue;
    setNames.insert(LayerFolderName(spLayer));
    setNames.insert(LayerFolderName(spLayer->GetHash()));
    for (const CLibrarianLayerLock* pHolder : vecHolders) {
      const CLayerPtr& spWanted = pHolder->GetExternalLayer();
      if (!spWanted) continue;
      setNames.insert(LayerFolderName(spWanted->GetHash()));
      setNames.insert(LayerFolderName(spWanted));
    }
  }
  return setNames;
}

bool CLibrarianProduct::RemoveFolder(const std::filesystem::path& folder) {
  // A rename is one step here; deleting the files of a large folder is left to the lane.
  uint64_t uRandom = 0;
  int nError = 0;
  if (!platform::FillRandomBytes(&uRandom, sizeof(uRandom))) {
    BW_LOG_WARN(VELMORA, "Could not remove %s: no random name to move it to", folder.c_str());
    return false;
  }
  const std::filesystem::path removing = folder.parent_path() / ProductFolderName::BeingRemoved(uRandom);
  if (!platform::RenameWithoutReplacing(folder.string(), removing.string(), nError)) {
    BW_LOG_WARN(VELMORA, "Could not move %s aside to remove it (%s)", folder.c_str(), std::strerror(nError));
    return false;
  }
  if (!m_pLibrarian->QueueFolderRemoval(shared_from_this(), CBWString(removing.string())))
    BW_LOG_WARN(VELMORA, "Could not queue the removal of %s; it is removed by a later owner", removing.c_str());
  return true;
}

void CLibrarianProduct::RemoveLeftovers() {
  const std::filesystem::path productDir(StdPath(GetProductDirectory()));
  std::set<std::string> setNamed;
  const bool bNamesKnown = GetNamedLayerFolders(setNamed);
  if (!bNamesKnown)
    BW_LOG_WARN(VELMORA, "Keeping every layer folder of %s: its product file cannot be read", productDir.c_str());
  const std::set<std::string> setInUse = GetLayerFoldersInUse();
  for (const std::filesystem::path& folder : FoldersIn(productDir)) {
    const ProductFolderName objName = ProductFolderName::Of(folder.filename().string());
    switch (objName.eKind) {
      case ProductFolderName::Kind::kOther:
        continue;
      case ProductFolderName::Kind::kBeingRemoved:
        // An earlier removal that did not finish: only its deletion is left.
        if (!m_pLibrarian->QueueFolderRemoval(shared_from_this(), CBWString(folder.string())))
          BW_LOG_WARN(VELMORA, "Could not queue the removal of %s", folder.c_str());
        continue;
      case ProductFolderName::Kind::kLayer:
        if (!bNamesKnown || setNamed.count(objName.strLayer) != 0) continue;
        break;
      default:
        break;
    }
    if (setInUse.count(objName.strLayer) != 0) continue;
    BW_LOG_INFO(VELMORA, "Removing the leftover folder %s", folder.c_str());
    RemoveFolder(folder);
  }
}

void CLibrarianProduct::RemoveRetiredFolders() {
  const std::filesystem::path productDir(StdPath(GetProductDirectory()));
  const std::filesystem::path list = productDir / StdPath(STR_RETIRED_FILE);
  std::error_code ec;
  if (!std::filesystem::exists(list, ec)) return;
  std::set<std::string> setNamed;
  // While the product file cannot be read the list stays, and so do the folders.
  if (!GetNamedLayerFolders(setNamed)) return;
  const std::set<std::string> setInUse = GetLayerFoldersInUse();
  std::ifstream in(list);
  std::string strName;
  while (std::getline(in, strName)) {
    // Only layer folder names: the list is ours, but it is a file.
    if (ProductFolderName::Of(strName).eKind != ProductFolderName::Kind::kLayer) continue;
    if (setNamed.count(strName) != 0 || setInUse.count(strName) != 0) continue;
    if (!std::filesystem::exists(productDir / strName, ec)) continue;
    BW_LOG_INFO(VELMORA, "Removing the old layer folder %s", strName.c_str());
    RemoveFolder(productDir / strName);
  }
  in.close();
  std::filesystem::remove(list, ec);
}

void CLibrarianProduct::RemoveLeftoversOfADeadOwner() {
  // Only the owner writes the product's documents, so the temporaries found now were left
  // by an owner killed mid-write: product.xml's and the retired list's here, chunks.xml's in
  // the layer folders. Errors are ignored: a leftover is only clutter.
  const std::filesystem::path productDir = std::filesystem::path(StdPath(m_pathLockFile)).parent_path();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(productDir, ec)) {
    const std::string strName = entry.path().filename().string();
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec) &&
        (CReplacementFile::IsTempName(CProduct::kProductTempPattern, strName) ||
         CReplacementFile::IsTempName(kRetiredTempPattern, strName))) {
      BW_LOG_INFO(VELMORA, "Removing '%s' left by an earlier owner", entry.path().c_str());
      std::filesystem::remove(entry.path(), ec);
    }
  }
  const std::vector<std::filesystem::path> vecFolders = FoldersIn(productDir);
  // A swap without atomic exchange killed between its renames left the layer folder
  // stepped aside: it goes back first, before the "-new" folder beside it is removed.
  for (const std::filesystem::path& folder : vecFolders) {
    const ProductFolderName objName = ProductFolderName::Of(folder.filename().string());
    if (objName.eKind != ProductFolderName::Kind::kSwappedAside) continue;
    int nError = 0;
    if (platform::RenameWithoutReplacing(folder.string(), (productDir / objName.strLayer).string(), nError)) {
      BW_LOG_INFO(VELMORA, "Put the layer folder %s back from '%s'", objName.strLayer.c_str(), folder.c_str());
      continue;
    }
    if (nError != EEXIST && nError != ENOTEMPTY)
      BW_LOG_WARN(VELMORA, "Could not put '%s' back (%s)", folder.c_str(), std::strerror(nError));
  }
  // The staging folders of layers being rebuilt (no product file names them), and old
  // content stepped aside whose layer folder is in place.
  for (const std::filesystem::path& folder : FoldersIn(productDir)) {
    const std::string strName = folder.filename().string();
    const ProductFolderName::Kind eKind = ProductFolderName::Of(strName).eKind;
    if (eKind == ProductFolderName::Kind::kStaging || eKind == ProductFolderName::Kind::kSwappedAside) {
      BW_LOG_INFO(VELMORA, "Removing '%s' left by an earlier owner", folder.c_str());
      RemoveFolder(folder);
      continue;
    }
    if (strName[0] == '.') continue;
    for (const auto& inner : std::filesystem::directory_iterator(folder, ec)) {
      if (!inner.is_regular_file(ec) || inner.is_symlink(ec) ||
          !CReplacementFile::IsTempName(CChunk::kChunksTempPattern, inner.path().filename().string()))
        continue;
      BW_LOG_INFO(VELMORA, "Removing '%s' left by an earlier owner", inner.path().c_str());
      std::filesystem::remove(inner.path(), ec);
    }
  }
}

CPlayablePtr CLibrarianProduct::ResolveInstalled(const CCWProductRef& rProductRef) const {
  CPlayableRefPtr spRef = CPlayableRef::CreateFromCWProductRef(rProductRef);
  if (!spRef) return nullptr;
  return spRef->Resolve(m_spProduct.get());
}

bool CLibrarianProduct::IsPlayableInstalled(const CBWString& rStrHash) const {
  if (BW_IS_NULL(m_spProduct)) return false;
  return m_spProduct->GetPlayableByHash(rStrHash) != nullptr;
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
  return ResolveInstalled(rProductRef) != nullptr;
}

CPlayablePtr CLibrarianProduct::GetInstalledPlayable(const CBWString& rStrHash) const {
  if (BW_IS_NULL(m_spProduct)) return nullptr;
  CPlayablePtr spPlayable = m_spProduct->GetPlayableByHash(rStrHash);
  return spPlayable ? spPlayable->Clone() : nullptr;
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
