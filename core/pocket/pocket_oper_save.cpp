#include "core/pocket/pocket_oper_save.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/random.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/pocket/pocket_oper_save_in_content_warehouse.h"
#include "core/pocket/pocket_oper_save_in_own_dir.h"
#include "core/pocket/pocket_oper_save_in_product_sub_directory.h"

const CBWString CPocketOperSave::STR_SAVE_FAIL_FILENAME("VelmoraSaveFail.dat");

namespace {

// Errors that another name would not cure.
bool IsLastingDiskError(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system || ec == std::errc::no_space_on_device;
}

}  // namespace

CPocketOperSave* CPocketOperSave::Create(const CPocketPtr& spPocket, PlayableType eSaveType,
                                         const CBWString& rStrSaveName, const CBWString& rStrSaveDesc, int nSaveID,
                                         int nMaxAutoSaves) {
  if (BW_IS_NULL_ARG(spPocket)) return nullptr;
  if (eSaveType != PLAYABLE_TYPE_SAVE && eSaveType != PLAYABLE_TYPE_AUTO_SAVE) {
    BW_LOG(VELMORA, LVL_ERROR, "A save of playable type %d is not a save.", static_cast<int>(eSaveType));
    return nullptr;
  }
  const int nLocation = static_cast<int>(CProduct::ms_eSavesLocation.load());
  if (CProduct::IsSavesInProductSubdirectory(nLocation)) {
    return new CPocketOperSaveInProductSubDirectory(spPocket, eSaveType, rStrSaveName, rStrSaveDesc, nSaveID,
                                                    nMaxAutoSaves);
  }
  switch (nLocation) {
    case CProduct::SAVES_IN_PRODUCT_FILE:
      BW_LOG(VELMORA, LVL_ERROR, "Saving to the product.xml has been deprecated.");
      return nullptr;
    case CProduct::SAVES_IN_CONTENT_WAREHOUSE:
      return new CPocketOperSaveInContentWarehouse(spPocket, eSaveType, rStrSaveName, rStrSaveDesc, nSaveID,
                                                   nMaxAutoSaves);
    case CProduct::SAVES_IN_OWN_DIR:
      return new CPocketOperSaveInOwnDir(spPocket, eSaveType, rStrSaveName, rStrSaveDesc, nSaveID, nMaxAutoSaves);
    case CProduct::SAVES_IN_USER_DIR:
      // The user saves folder destination is not available in this build.
      BW_LOG(VELMORA, LVL_ERROR, "Saving to the user saves directory is not supported.");
      return nullptr;
    default:
      BW_LOG(VELMORA, LVL_ERROR, "Unknown saves location %d", nLocation);
      return nullptr;
  }
}

CPocketOperSave::CPocketOperSave(const CPocketPtr& spPocket, PlayableType eSaveType, const CBWString& rStrSaveName,
                                 const CBWString& rStrSaveDesc, int nSaveID, int nMaxAutoSaves)
    : m_spPocket(spPocket),
      m_eSaveType(eSaveType),
      m_strSaveName(rStrSaveName),
      m_strSaveDesc(rStrSaveDesc),
      m_nSaveID(nSaveID),
      m_nMaxAutoSaves(nMaxAutoSaves) {}

CPocketOperSave::~CPocketOperSave() {
  // A module operation still open (the queue stopped while the module saved) is ended.
  if (m_pSaveOperation != nullptr && m_spPocket) m_spPocket->FinishVXOperation(m_pSaveOperation);
}

bool CPocketOperSave::Perform() {
  switch (m_eState) {
    case SAVE_STATE_START_SAVING:
      return StartSaving();
    case SAVE_STATE_WAIT_FOR_MODULE:
      return WaitForModule();
    case SAVE_STATE_WRITE_PLAYABLE:
      return WriteSavePlayable();
  }
  BW_LOG(VELMORA, LVL_ERROR, "Invalid save state: %d", static_cast<int>(m_eState));
  return false;
}

bool CPocketOperSave::StartSaving() {
  if (BW_IS_NULL(m_spPocket)) return false;
  const CExtensionPtr& spExtension = m_spPocket->GetExtension();
  if (BW_IS_NULL(spExtension)) return false;
  CBWString strDir;
  if (BW_CALL_FAILED(GenerateSaveLayerDir(strDir))) return false;
  m_strTempSaveLayer = strDir;
  BW_LOG(VELMORA, LVL_INFO, "Saving to directory %s", m_strTempSaveLayer.c_str());
  m_pSaveOperation = spExtension->Save(m_spPocket->GetServer(), m_strTempSaveLayer);
  if (BW_IS_NULL(m_pSaveOperation)) return false;
  m_eState = SAVE_STATE_WAIT_FOR_MODULE;
  return true;
}

bool CPocketOperSave::WaitForModule() {
  if (BW_IS_NULL(m_spPocket)) return false;
  const CExtensionPtr& spExtension = m_spPocket->GetExtension();
  if (BW_IS_NULL(spExtension)) return false;
  const ExtOperationStatus eStatus = m_spPocket->GetOperationStatus(m_pSaveOperation);
  if (eStatus == EXT_OPER_STATUS_FAILED) {
    BW_REPORT(ReportCallFailed, "The module's save operation");
    return false;
  }
  // Pending and any value the interface does not know are waited on.
  if (eStatus != EXT_OPER_STATUS_FINISHED) return true;

  CBWString strParams;
  CBWString::StringList vecLayerDirs;
  const bool bResults = spExtension->GetSaveResults(m_spPocket->GetServer(), m_pSaveOperation, strParams, vecLayerDirs);
  m_spPocket->FinishVXOperation(m_pSaveOperation);
  m_pSaveOperation = nullptr;
  if (BW_CHECK_FAILED(bResults)) return false;
  m_strParams = strParams;
  m_setLayerDirsToKeep.clear();
  for (const CBWString& rStrDir : vecLayerDirs) m_setLayerDirsToKeep.insert(rStrDir);
  m_eState = SAVE_STATE_WRITE_PLAYABLE;
  return true;
}

void CPocketOperSave::NotifyModule(ExtSaveResult eResult) {
  if (m_nSaveID < 0) return;
  if (BW_IS_NULL(m_spPocket)) return;
  const CExtensionPtr& spExtension = m_spPocket->GetExtension();
  if (BW_IS_NULL(spExtension)) return;
  if (eResult == SAVE_SUCCEEDED) {
    BW_CALL_FAILED(spExtension->NotifySaveFinished(m_spPocket->GetServer(), m_nSaveID, SAVE_SUCCEEDED));
  } else {
    BW_CALL_FAILED(spExtension->NotifySaveFinished(m_spPocket->GetServer(), m_nSaveID, SAVE_FAILED));
  }
}

void CPocketOperSave::MarkFinished() {
  CVelmoraOperation::MarkFinished();
  NotifyModule(SAVE_SUCCEEDED);
}

void CPocketOperSave::MarkFailed() {
  CVelmoraOperation::MarkFailed();
  BW_CALL_FAILED(ExportFailedSave());
  NotifyModule(SAVE_FAILED);
}

bool CPocketOperSave::ExportFailedSave() {
  if (m_strTempSaveLayer.empty() || !fs_exists(m_strTempSaveLayer)) return true;
  // No export on this platform: the module's folder stays where it is.
  CBWString strOutputDir;
  if (BW_CALL_FAILED(GetFailedSaveDirectory(strOutputDir))) return false;
  return false;
}

bool CPocketOperSave::GetFailedSaveDirectory(CBWString& /*rStrOutputDir*/) { return false; }

bool CPocketOperSave::GenerateRandomSaveLayerDir(const CBWString& rStrBaseDir, CBWString& rStrDirOut) {
  std::filesystem::path pathBaseDir;
  if (BW_CALL_FAILED(fs_to_path(rStrBaseDir, pathBaseDir))) return false;
  if (!fs_exists(pathBaseDir)) {
    if (BW_CALL_FAILED(fs_create_directories(pathBaseDir))) {
      BW_LOG(VELMORA, LVL_ERROR, "fs_create_directories(%s) failed.", rStrBaseDir.c_str());
      return false;
    }
  }
  if (BW_CHECK_FAILED(fs_is_directory(pathBaseDir))) return false;

  for (int nAttempt = 0; nAttempt < MAX_DIR_ATTEMPTS; ++nAttempt) {
    CRandom objRandom;
    if (!objRandom.SeedFromSystem()) {
      // Fall back to the clock and the process, so the names still differ.
      const auto usNow =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      objRandom.Seed(static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(usNow));
    }
    char szName[64];
    std::snprintf(szName, sizeof(szName), "temp_save_layer_%lld", static_cast<long long>(objRandom.GenerateInt64()));
    const std::filesystem::path pathSaveLayer = pathBaseDir / szName;
    std::error_code ec;
    // create_directory answers false for a name that exists: that name is skipped.
    if (std::filesystem::create_directory(pathSaveLayer, ec)) {
      rStrDirOut = fs_to_string(pathSaveLayer);
      return true;
    }
    if (!ec) continue;
    BW_REPORT(ReportCallFailed, "fs_create_directories(pathSaveLayer)");
    BW_LOG(VELMORA, LVL_ERROR, "Failed to create directory: %s - invalid permissions?",
           fs_to_string(pathSaveLayer).c_str());
    if (IsLastingDiskError(ec)) return false;
  }
  BW_LOG(VELMORA, LVL_ERROR, "No new save folder could be made in %s after %d attempts.", rStrBaseDir.c_str(),
         MAX_DIR_ATTEMPTS);
  return false;
}

bool CPocketOperSave::GenerateSaveLayerDirFromSaveName(const CBWString& rStrSavesDir, const CBWString& rStrSaveName,
                                                       CBWString& rStrDirOut) {
  std::filesystem::path pathSavesDir;
  if (BW_CALL_FAILED(fs_to_path(rStrSavesDir, pathSavesDir))) return false;
  if (!fs_exists(pathSavesDir)) {
    if (BW_CALL_FAILED(fs_create_directories(pathSavesDir))) {
      BW_LOG(VELMORA, LVL_ERROR, "fs_create_directories(%s) failed.", rStrSavesDir.c_str());
      return false;
    }
  }
  if (BW_CHECK_FAILED(fs_is_directory(pathSavesDir))) return false;

  std::string strBase(rStrSaveName.data(), rStrSaveName.size());
  strBase = strBase.substr(0, strBase.find('~'));
  for (char& rc : strBase) {
    if (std::string_view("/\\:*?\"<>|").find(rc) != std::string_view::npos) rc = '_';
  }
  // "." and ".." would name the saves folder or its parent.
  if (strBase == "." || strBase == "..") strBase.assign(strBase.size(), '_');

  for (int nAttempt = 0; nAttempt < MAX_DIR_ATTEMPTS; ++nAttempt) {
    const std::string strName = nAttempt == 0 ? strBase : strBase + " (" + std::to_string(nAttempt) + ")";
    const std::filesystem::path pathSaveLayer = pathSavesDir / strName;
    std::error_code ec;
    if (!strName.empty() && std::filesystem::create_directory(pathSaveLayer, ec)) {
      rStrDirOut = fs_to_string(pathSaveLayer);
      return true;
    }
    if (!ec) continue;
    BW_REPORT(ReportCallFailed, "fs_create_directories(pathSaveLayer)");
    BW_LOG(VELMORA, LVL_ERROR, "Failed to create directory: %s - invalid permissions?",
           fs_to_string(pathSaveLayer).c_str());
    if (IsLastingDiskError(ec)) return false;
  }
  BW_LOG(VELMORA, LVL_ERROR, "No new save folder could be made in %s after %d attempts.", rStrSavesDir.c_str(),
         MAX_DIR_ATTEMPTS);
  return false;
}

CBWString CPocketOperSave::GenerateSaveVersionText() {
  const auto now = std::chrono::system_clock::now();
  const auto usTotal = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t tSeconds = static_cast<std::time_t>(usTotal / 1000000);
  const long nMicro = static_cast<long>(usTotal % 1000000);
  std::tm tmUtc{};
  gmtime_r(&tSeconds, &tmUtc);
  char szText[40];
  std::strftime(szText, sizeof(szText), "%Y%m%dT%H%M%S", &tmUtc);
  std::string strText = szText;
  if (nMicro != 0) {
    char szFraction[16];
    std::snprintf(szFraction, sizeof(szFraction), ".%06ld", nMicro);
    strText += szFraction;
  }
  return CBWString(strText.data(), strText.size());
}

CProductPtr CPocketOperSave::LoadPocketProduct(uint32_t uiFlags) const {
  if (BW_IS_NULL(m_spPocket)) return nullptr;
  CProductPtr spProduct = CProduct::CreateFromFile(m_spPocket->GetProductFile());
  if (BW_IS_NULL(spProduct)) return nullptr;
  if (uiFlags == CProduct::LOAD_MODS) {
    if (BW_CALL_FAILED(spProduct->LoadProduct(CProduct::LOAD_MODS))) return nullptr;
  } else if (BW_CALL_FAILED(spProduct->LoadProduct(CProduct::LOAD_MODS | CProduct::LOAD_SAVES))) {
    return nullptr;
  }
  return spProduct;
}

bool CPocketOperSave::BuildSavePlayableDesc(const CProduct& rProduct, const CPlayablePtr& spPlayable,
                                            CSavePlayableDesc& rDescOut) const {
  if (BW_IS_NULL(m_spPocket)) return false;
  if (BW_IS_NULL_ARG(spPlayable)) return false;
  CReleasePtr spRelease = spPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return false;
  const CPlayableDesc objPlayableDesc(rProduct.GetName(), spRelease->GetVersion(), CBWString(), spPlayable->GetOwner(),
                                      m_eSaveType, m_strSaveName, CVLVersion(GenerateSaveVersionText()));
  CBWString strParams;
  CBWString strSavedFromHash;
  const CBWString strOwnSavedFromHash = spPlayable->GetSavedFromPlayableHash();
  if (const CPlayablePtr& spSavedFrom = spPlayable->GetSavedFromPlayable()) {
    strParams = spSavedFrom->GetParameters();
    strSavedFromHash = spSavedFrom->GetHash();
  } else if (!strOwnSavedFromHash.empty()) {
    strParams = spPlayable->GetParameters();
    strSavedFromHash = strOwnSavedFromHash;
  } else {
    strParams = m_strParams;
    strSavedFromHash = spPlayable->GetHash();
  }
  rDescOut = CSavePlayableDesc(objPlayableDesc, strParams, spPlayable->GetHash(), strSavedFromHash, m_strTempSaveLayer,
                               m_setLayerDirsToKeep, m_spPocket->GetLocaleName(), m_strSaveName, m_strSaveDesc);
  return true;
}
