#include "core/librarian/librarian_change_plan_add_save.h"

#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/change_petition.h"
#include "core/model/content_path.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/product_folder/product_folder.h"

namespace {

// The saves folder is made with the first save.
bool MakeParentFolder(const CBWString& rStrFolder) {
  std::filesystem::path folder;
  if (!fs_to_path(rStrFolder, folder)) return false;
  return fs_is_directory(folder.parent_path()) || fs_create_directories(folder.parent_path());
}

}  // namespace

CLibrarianChangePlan_AddSavePlayable::CLibrarianChangePlan_AddSavePlayable(CContentLibrarian* pLibrarian,
                                                                           const CSavePlayableDesc& rDesc)
    : CLibrarianChangePlan(pLibrarian, CBWString(), -1, CBWString()), m_objSavePlayableDesc(rDesc) {}

CLibrarianChangePlan_AddSavePlayablePtr CLibrarianChangePlan_AddSavePlayable::Create(CContentLibrarian* pLibrarian,
                                                                                     const CSavePlayableDesc& rDesc) {
  if (BW_IS_NULL_ARG(pLibrarian)) return nullptr;
  auto spChangePlan = std::make_shared<CLibrarianChangePlan_AddSavePlayable>(pLibrarian, rDesc);
  if (BW_CREATE_FAILED(spChangePlan)) return nullptr;
  BW_LOG_INFO(VELMORA, "0x%08X: Save in %s", spChangePlan->LogId(), rDesc.GetPlayableDesc().GetProduct().c_str());
  if (BW_CALL_FAILED(spChangePlan->LoadLibrarianProduct(rDesc.GetPlayableDesc().GetProduct()))) return nullptr;
  return spChangePlan;
}

void CLibrarianChangePlan_AddSavePlayable::RegisterMaker() {
  CChangePlanMakers::SetMaker(CHANGE_PLAN_TYPE_ADD_SAVE_PLAYABLE,
                              [](CContentLibrarian* pLibrarian, const CChangePetition& rPetition) {
                                auto* pAddSave = dynamic_cast<const CChangePetition_AddSavePlayable*>(&rPetition);
                                if (BW_IS_NULL(pAddSave)) return CLibrarianChangePlanPtr();
                                return CLibrarianChangePlanPtr(Create(pLibrarian, pAddSave->m_objSavePlayableDesc));
                              });
}

void CLibrarianChangePlan_AddSavePlayable::Reset() {
  m_spLayer.reset();
  m_spNamedLayer.reset();
  m_strTempLayerDir.clear();
  m_strDestLayerDir.clear();
  m_spSaveProduct.reset();
  m_strPlayableHash.clear();
  m_spLayerLock.reset();
}

bool CLibrarianChangePlan_AddSavePlayable::Execute() {
  if (GetChangeState() == CHANGE_STATE_FINISHED) return true;
  if (BW_CALL_FAILED(UpdateChangeState(CHANGE_STATE_IN_PROGRESS))) return false;
  if (!m_spLayer || !m_spNamedLayer) {
    if (BW_CALL_FAILED(CreateLayer())) return false;
    if (!m_spLayer || !m_spNamedLayer) return true;
  }
  if (!IsLayerLocked()) {
    if (BW_CALL_FAILED(AcquireLock())) return false;
    if (!IsLayerLocked()) return true;
  }
  if (BW_CALL_FAILED(AddSavePlayable())) return false;
  if (BW_CALL_FAILED(UpdateChangeState(CHANGE_STATE_FINISHED))) return false;
  m_spLayerLock.reset();
  return true;
}

bool CLibrarianChangePlan_AddSavePlayable::CreateLayer() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  // The folder comes from a client and is later moved into the product: it must name a
  // real folder plainly.
  const CBWString& rStrSaveLayerDir = m_objSavePlayableDesc.GetSaveLayerDir();
  CBWString strWhy;
  if (!IsSafeAbsoluteFolderPath(rStrSaveLayerDir, &strWhy)) {
    BW_LOG_ERROR(VELMORA, "Refusing save layer directory '%s': %s", rStrSaveLayerDir.c_str(), strWhy.c_str());
    return false;
  }
  CLayerPtr spLayer = CLayer::CreateFromSingleChunkDir(rStrSaveLayerDir, true);
  if (BW_CREATE_FAILED(spLayer)) return false;
  CNamedLayerPtr spNamedLayer = CNamedLayer::Create(spLayer->GetHash(), spLayer);
  if (BW_CREATE_FAILED(spNamedLayer)) return false;
  CPlayablePtr spRunningPlayable =
      spLibrarianProduct->GetInstalledPlayable(m_objSavePlayableDesc.GetRunningPlayableHash());
  if (BW_IS_NULL(spRunningPlayable)) return false;
  CBWString strPlayableHash;
  CProductPtr spSaveProduct =
      CProduct::CreateSavePlayableProduct(spRunningPlayable, spNamedLayer, m_objSavePlayableDesc, &strPlayableHash);
  if (BW_CREATE_FAILED(spSaveProduct)) return false;
  // The folder goes straight to where the save is kept: a save killed half way through is
  // never left under a name that a sweep takes for a leftover layer folder.
  const std::shared_ptr<CProductFolder>& spFolder = spLibrarianProduct->GetFolder();
  if (BW_IS_NULL(spFolder)) return false;
  const std::filesystem::path dest = spFolder->SaveOwnLayerFolder(strPlayableHash, spLayer->GetHash());
  if (dest.empty()) {
    BW_LOG_ERROR(VELMORA, "The save %s cannot name a folder", strPlayableHash.c_str());
    return false;
  }
  m_spLayer = spLayer;
  m_spNamedLayer = spNamedLayer;
  m_strTempLayerDir = spLayer->GetLayerDir();
  m_strDestLayerDir = fs_to_string(dest);
  m_spSaveProduct = spSaveProduct;
  m_strPlayableHash = strPlayableHash;
  return true;
}

bool CLibrarianChangePlan_AddSavePlayable::IsLayerLocked() const {
  // A destination that exists already is not written to, so it needs no lock.
  if (!m_strDestLayerDir.empty() && fs_exists(m_strDestLayerDir)) return true;
  return m_spLayerLock && m_spLayerLock->GetLockResult() == CNamedMutex::LOCK_RESULT_LOCKED;
}

bool CLibrarianChangePlan_AddSavePlayable::AcquireLock() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  if (BW_IS_NULL(m_spNamedLayer)) return false;
  m_spLayerLock.reset();
  CLibrarianLayerLockPtr spLayerLock = spLibrarianProduct->AcquireLockForSaving(m_spNamedLayer);
  if (BW_CREATE_FAILED(spLayerLock)) return false;
  if (BW_CALL_FAILED(UpdateStatus(spLayerLock))) return false;
  if (spLayerLock->GetLockResult() == CNamedMutex::LOCK_RESULT_LOCKED) m_spLayerLock = spLayerLock;
  return true;
}

void CLibrarianChangePlan_AddSavePlayable::MoveSaveBack() {
  const CBWString strNow = m_spLayer ? m_spLayer->GetLayerDir() : m_strDestLayerDir;
  if (strNow == m_strTempLayerDir) return;
  BW_LOG_INFO(VELMORA, "Moving the save back from '%s' to '%s'", strNow.c_str(), m_strTempLayerDir.c_str());
  if (!fs_rename(strNow, m_strTempLayerDir)) {
    BW_LOG_ERROR(VELMORA, "Failed to move the save back from '%s' to '%s' (%s)", strNow.c_str(),
                 m_strTempLayerDir.c_str(), fs_last_error());
    return;
  }
  if (m_spLayer) m_spLayer->SetLayerDir(m_strTempLayerDir);
}

bool CLibrarianChangePlan_AddSavePlayable::AddSavePlayable() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  if (BW_IS_NULL(m_spLayer)) return false;
  if (BW_CHECK_FAILED(IsLayerLocked())) return false;
  if (BW_IS_NULL(m_spSaveProduct)) return false;

  // The same files saved before: the folder in the product serves, and the game client's
  // folder goes only once the save is recorded.
  const bool bDestExisted = fs_exists(m_strDestLayerDir);
  if (bDestExisted) {
    BW_LOG_INFO(VELMORA, "Destination layer directory already exists: %s", m_strDestLayerDir.c_str());
  } else if (!MakeParentFolder(m_strDestLayerDir) || !fs_rename(m_strTempLayerDir, m_strDestLayerDir)) {
    BW_REPORT(ReportCallFailed, "fs_rename(pathTempLayerDir, pathDestLayerDir)");
    BW_LOG_ERROR(VELMORA, "Failed to rename from: %s", m_strTempLayerDir.c_str());
    BW_LOG_ERROR(VELMORA, "                   to: %s", m_strDestLayerDir.c_str());
    return false;
  }
  const auto fnFail = [this, bDestExisted]() {
    if (!bDestExisted) MoveSaveBack();
    return false;
  };
  if (BW_CALL_FAILED(m_spLayer->SetLayerDir(m_strDestLayerDir))) return fnFail();

  const CProductPtr& spProduct = m_spSaveProduct;
  const CBWString& strPlayableHash = m_strPlayableHash;
  // The save's document is written inside the product directory, as are save folders that
  // the writer gives a document of their own.
  const CBWString strProductDir = spLibrarianProduct->GetProductDirectory();
  if (BW_CALL_FAILED(spProduct->SetProductDirectory(strProductDir))) return fnFail();
  const CBWString strSavePlayable =
      fs_to_string(spLibrarianProduct->GetFolder()->SavePlayableDocument(strPlayableHash));

  // The document comes before the metadata: once the product file names the save, the
  // save stays where it is.
  // Replaced in one step: the same save added again (the same files under the same name)
  // writes its document anew, and a kill leaves the old one or the new one.
  const bool bDocExisted = fs_exists(strSavePlayable);
  if (!spLibrarianProduct->GetFolder()->WriteSavePlayableDocument(*spProduct, strPlayableHash)) {
    BW_REPORT(ReportCallFailed, "CProductXMLWriter::WriteProductFile(spProduct.get(), pathSavePlayable.file_string())");
    return fnFail();
  }
  if (!spLibrarianProduct->AddProductToMetadata(spProduct)) {
    BW_REPORT(ReportCallFailed, "spLibrarianProduct->AddProductToMetadata(spProduct)");
    if (!bDocExisted) fs_remove(strSavePlayable);
    return fnFail();
  }

  if (bDestExisted) {
    BW_LOG_INFO(VELMORA, "        Removing temp save layer directory: %s", m_strTempLayerDir.c_str());
    if (fs_remove_all(m_strTempLayerDir) == 0) BW_REPORT(ReportCallFailed, "fs_remove_all(pathTempLayerDir)");
  }
  m_objStatus.m_strNewPlayableHash = strPlayableHash;
  m_objStatus.m_strNewPlayablePath = strSavePlayable;
  return true;
}
