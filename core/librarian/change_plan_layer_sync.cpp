#include "core/librarian/change_plan_layer_sync.h"

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/librarian_change_plan.h"
#include "core/librarian/librarian_oper_extract_chunk.h"
#include "core/librarian/librarian_oper_remove_extra_layer_files.h"
#include "core/model/content_path.h"
#include "core/model/layer_diff.h"
#include "core/warehouse/content_warehouse_client.h"
#include "core/warehouse/cw_requests.h"

// ---- CChangePlanChunkInstall ----

CChangePlanChunkInstall::CChangePlanChunkInstall(const CChunkPtr& spCWChunk, const CLayerPtr& spCWLayer,
                                                 const CLayerPtr& spLibraryLayer, const CBWString& rStrArchivesDir)
    : m_spCWChunk(spCWChunk),
      m_spCWLayer(spCWLayer),
      m_spLibraryLayer(spLibraryLayer),
      m_strChunkArchivesDir(rStrArchivesDir) {}

CChangePlanChunkInstall::~CChangePlanChunkInstall() {
  if (m_pReqDownload != nullptr) m_pReqDownload->Orphan();
  if (m_pOperExtract != nullptr) m_pOperExtract->Release();
}

CChangePlanChunkInstallPtr CChangePlanChunkInstall::Create(const CChunkPtr& spCWChunk, const CLayerPtr& spCWLayer,
                                                           const CLayerPtr& spLibraryLayer,
                                                           const CBWString& rStrArchivesDir) {
  if (BW_IS_NULL_ARG(spCWChunk)) return nullptr;
  if (BW_IS_NULL_ARG(spCWLayer)) return nullptr;
  if (BW_IS_NULL_ARG(spLibraryLayer)) return nullptr;
  return std::make_shared<CChangePlanChunkInstall>(spCWChunk, spCWLayer, spLibraryLayer, rStrArchivesDir);
}

bool CChangePlanChunkInstall::Execute(CLibrarianChangePlan* pChangePlan) {
  if (m_bIsChunkInstalled) return true;
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_IS_NULL(m_spCWLayer)) return false;
  if (BW_IS_NULL(m_spCWChunk)) return false;
  CContentWarehouseClientPtr spCWClient = pChangePlan->GetCWClient();
  if (BW_IS_NULL(spCWClient)) return false;
  CProductPtr spCWProduct = pChangePlan->GetCWProduct();
  if (BW_IS_NULL(spCWProduct)) return false;

  CBWString strArchivePath;
  if (!pChangePlan->GetContentSrcDir().empty()) {
    // The hash comes from the folder's "layers.xml" and names a file below it.
    if (!IsValidContentHash(m_spCWChunk->GetHash())) {
      BW_LOG_ERROR(VELMORA, "Chunk hash '%s' cannot name an archive: 64 lowercase hexadecimal characters expected",
                   m_spCWChunk->GetHash().c_str());
      return false;
    }
    CBWString pathArchivePath;
    if (BW_CALL_FAILED(fs_join(m_strChunkArchivesDir, m_spCWChunk->GetHash(), pathArchivePath))) return false;
    if (BW_CHECK_FAILED(fs_exists(pathArchivePath))) return false;
    strArchivePath = pathArchivePath;
  } else {
    if (m_pReqDownload == nullptr) {
      m_pReqDownload = spCWClient->CreateRequestDownloadChunk(
          spCWProduct->GetName(), m_spCWChunk, m_strChunkArchivesDir, pChangePlan->GetProgressCounters());
      if (BW_CREATE_FAILED(m_pReqDownload)) return false;
    }
    switch (m_pReqDownload->GetRequestState()) {
      case CWREQUEST_STATE_PENDING:
        return true;
      case CWREQUEST_STATE_FAILED:
        BW_LOG_ERROR(VELMORA, "Failed to download archive for chunk %s", m_spCWChunk->GetHash().c_str());
        return false;
      case CWREQUEST_STATE_SUCCEEDED:
        break;
    }
    strArchivePath = m_pReqDownload->GetArchivePath();
  }

  if (m_pOperExtract == nullptr) {
    m_pOperExtract = new CLibrarianOperExtractChunk(pChangePlan->GetProgressCounters(), strArchivePath,
                                                    m_spCWLayer->GetLayerDir(), m_spCWChunk, false);
    if (BW_CREATE_FAILED(m_pOperExtract)) return false;
    if (BW_CALL_FAILED(pChangePlan->QueueDiskOperation(m_pOperExtract))) {
      m_pOperExtract->Release();
      m_pOperExtract = nullptr;
      return false;
    }
  }
  switch (m_pOperExtract->GetStatus()) {
    case CVelmoraOperation::OPER_STATUS_RUNNING:
      return true;
    case CVelmoraOperation::OPER_STATUS_FAILED:
      // The operation deleted the archive; from the warehouse it is fetched once more,
      // up to a few tries, so one bad transfer does not end the install.
      if (pChangePlan->GetContentSrcDir().empty() && ++m_nFailedTries < kMaxTries) {
        BW_LOG_WARN(VELMORA, "Archive for chunk %s failed its check; fetching it again",
                    m_spCWChunk->GetHash().c_str());
        m_pOperExtract->Release();
        m_pOperExtract = nullptr;
        if (m_pReqDownload != nullptr) m_pReqDownload->Orphan();
        m_pReqDownload = nullptr;
        return true;
      }
      BW_LOG_ERROR(VELMORA, "Failed to extract archive for chunk %s", m_spCWChunk->GetHash().c_str());
      return false;
    default:
      break;
  }
  CChunkPtr spLibraryChunk = m_pOperExtract->GetExtractedChunk();
  if (BW_IS_NULL(spLibraryChunk)) return false;
  if (BW_CALL_FAILED(spLibraryChunk->UpdateHashesAndSizes())) return false;
  if (!m_spLibraryLayer->GetChunk(spLibraryChunk->GetHash()) &&
      BW_CALL_FAILED(m_spLibraryLayer->AddChunk(spLibraryChunk)))
    return false;
  m_bIsChunkInstalled = true;
  return true;
}

// ---- CChangePlanLayerSync ----

CChangePlanLayerSync::CChangePlanLayerSync(const CLibrarianLayerLockPtr& spLayerLock, const CBWString& rStrArchivesDir)
    : m_spLayerLock(spLayerLock), m_strChunkArchivesDir(rStrArchivesDir) {}

CChangePlanLayerSync::~CChangePlanLayerSync() {
  if (m_pOperRemoveExtraFiles != nullptr) m_pOperRemoveExtraFiles->Release();
}

CChangePlanLayerSyncPtr CChangePlanLayerSync::Create(const CLibrarianLayerLockPtr& spLayerLock,
                                                     const CBWString& rStrContentSrcDir) {
  if (BW_IS_NULL_ARG(spLayerLock)) return nullptr;
  if (BW_CHECK_FAILED(spLayerLock->GetLockType() == LAYER_LOCK_TYPE_WRITE)) return nullptr;
  CLayerPtr spLibraryLayer = spLayerLock->GetLayer();
  if (BW_IS_NULL(spLibraryLayer)) return nullptr;
  if (BW_CALL_FAILED(spLibraryLayer->RemoveAllChunks())) return nullptr;
  CBWString strArchivesDir = spLibraryLayer->GetLayerDir() + CBWString(STR_ARCHIVES_DIR_SUFFIX);
  if (!rStrContentSrcDir.empty()) {
    CBWString strLocal;
    if (fs_join(rStrContentSrcDir, CBWString("archives"), strLocal) && fs_exists(strLocal)) strArchivesDir = strLocal;
  }
  return std::make_shared<CChangePlanLayerSync>(spLayerLock, strArchivesDir);
}

bool CChangePlanLayerSync::Execute(CLibrarianChangePlan* pChangePlan) {
  if (m_bIsSynced) return true;
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_IS_NULL(m_spLayerLock)) return false;
  const CLayerDiffPtr& spCWLayerDiff = m_spLayerLock->GetLayerDiff();
  if (BW_IS_NULL(spCWLayerDiff)) return false;
  CLayerPtr spLibraryLayer = m_spLayerLock->GetLayer();
  if (BW_IS_NULL(spLibraryLayer)) return false;
  if (spCWLayerDiff->IsEmpty()) {
    m_bIsSynced = true;
    return true;
  }
  const CLayerPtr& spCWLayer = spCWLayerDiff->GetLayer();
  if (BW_IS_NULL(spCWLayer)) return false;

  // Queued before any extraction, so the disk queue deletes extra files first.
  if (m_pOperRemoveExtraFiles == nullptr) {
    m_pOperRemoveExtraFiles =
        new CLibrarianOperRemoveExtraLayerFiles(pChangePlan->GetProgressCounters(), spCWLayerDiff);
    if (BW_CREATE_FAILED(m_pOperRemoveExtraFiles)) return false;
    if (BW_CALL_FAILED(pChangePlan->QueueDiskOperation(m_pOperRemoveExtraFiles))) {
      m_pOperRemoveExtraFiles->Release();
      m_pOperRemoveExtraFiles = nullptr;
      return false;
    }
  }
  if (!m_bChunkInstallsMade) {
    for (const CChunkPtr& spChunk : spCWLayerDiff->GetMissingChunks()) {
      if (BW_IS_NULL(spChunk)) return false;
      CChangePlanChunkInstallPtr spChunkInstall =
          CChangePlanChunkInstall::Create(spChunk, spCWLayer, spLibraryLayer, m_strChunkArchivesDir);
      if (BW_CREATE_FAILED(spChunkInstall)) return false;
      m_setChunkInstalls.insert(spChunkInstall);
    }
    m_bChunkInstallsMade = true;
  }
  bool bAllInstalled = true;
  for (const CChangePlanChunkInstallPtr& spChunkInstall : m_setChunkInstalls) {
    if (BW_IS_NULL(spChunkInstall)) return false;
    if (BW_CALL_FAILED(spChunkInstall->Execute(pChangePlan))) return false;
    if (!spChunkInstall->m_bIsChunkInstalled) bAllInstalled = false;
  }
  if (!bAllInstalled) return true;

  switch (m_pOperRemoveExtraFiles->GetStatus()) {
    case CVelmoraOperation::OPER_STATUS_RUNNING:
      return true;
    case CVelmoraOperation::OPER_STATUS_FAILED:
      BW_LOG_ERROR(VELMORA, "Failed to remove extra files in layer %s", spCWLayer->GetHash().c_str());
      return false;
    default:
      break;
  }
  if (BW_CALL_FAILED(spCWLayer->UpdateHashAndSaveLayerDir())) return false;
  if (BW_CALL_FAILED(spLibraryLayer->RemoveAllChunks())) return false;
  if (BW_CALL_FAILED(spLibraryLayer->LoadLayerDir())) return false;
  if (pChangePlan->GetContentSrcDir().empty() && fs_remove_all(m_strChunkArchivesDir) == 0)
    BW_REPORT(ReportCallFailed, "fs_remove_all(m_strChunkArchivesDir.c_str())");
  m_pOperRemoveExtraFiles->Release();
  m_pOperRemoveExtraFiles = nullptr;
  m_setChunkInstalls.clear();
  m_bIsSynced = true;
  return true;
}
