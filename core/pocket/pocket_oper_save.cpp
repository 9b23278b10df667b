/*
 * Drives a save as a state machine: each Perform call runs the step that m_eState names, and a
 * step moves the state on only when its own work succeeded. StartSaving gives the module a folder
 * and keeps the operation handle; WaitForModule polls that handle and stores the parameters and
 * layer folders the module reports; WriteSavePlayable builds a new playable from these in a
 * freshly loaded product. Destinations supply the folder and either the product hooks or a write
 * of their own. The static helpers make or claim folders, and MarkFinished and MarkFailed pass the
 * outcome to the module.
 */
#include "core/pocket/pocket_oper_save.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/random.h"
#include "core/content_files/pocket_desc_parts.h"
#include "core/content_files/pocket_desc_xml_writer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/playable_ref.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/model/saving_playable_log.h"
#include "core/pocket/pocket_oper_save_in_content_warehouse.h"
#include "core/pocket/pocket_oper_save_in_own_dir.h"
#include "core/pocket/pocket_oper_save_in_product_sub_directory.h"
#include "core/pocket/pocket_oper_save_in_user_dir.h"

const CBWString CPocketOperSave::STR_SAVE_FAIL_FILENAME("VelmoraSaveFail.dat");

namespace {

// Errors that another name would not cure.
bool IsLastingDiskError(const std::error_code& ec) {
  // Comparing with std::errc goes through error conditions, so the system's own codes match too.
  // An error outside this list, such as a name that is too long, lets the caller's loop try its
  // next name.
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system || ec == std::errc::no_space_on_device;
}

}  // namespace

// The caller gets a raw pointer it cannot delete through this type, because the destructor is
// protected.
CPocketOperSave* CPocketOperSave::Create(const CPocketPtr& spPocket, PlayableType eSaveType,
                                         const CBWString& rStrSaveName, const CBWString& rStrSaveDesc, int nSaveID,
                                         int nMaxAutoSaves) {
  if (BW_IS_NULL_ARG(spPocket)) return nullptr;
  if (eSaveType != PLAYABLE_TYPE_SAVE && eSaveType != PLAYABLE_TYPE_AUTO_SAVE) {
    BW_LOG(VELMORA, LVL_ERROR, "A save of playable type %d is not a save.", static_cast<int>(eSaveType));
    return nullptr;
  }
  // Read once into a local, so the subdirectory test and the switch below judge the same value
  // even if another thread changes the setting in between.
  const int nLocation = static_cast<int>(CProduct::ms_eSavesLocation.load());
  // Tested ahead of the switch: a location this predicate accepts never reaches the cases below.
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
      return new CPocketOperSaveInUserDir(spPocket, eSaveType, rStrSaveName, rStrSaveDesc, nSaveID, nMaxAutoSaves);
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

// A handle is still set here when the module was never seen to finish, and also when its operation
// failed, since WaitForModule leaves the handle in place on failure.
CPocketOperSave::~CPocketOperSave() {
  // A module operation still open (the queue stopped while the module saved) is ended.
  if (m_pSaveOperation != nullptr && m_spPocket) m_spPocket->FinishVXOperation(m_pSaveOperation);
}

// One step per call, with no blocking wait. A true result does not mean the save is done: the
// first two steps return true with work still ahead, and completion is signalled by MarkFinished
// in the write step.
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
  // Create already refuses other types; this repeats the rule for an operation constructed another
  // way.
  if (BW_CHECK_FAILED(m_eSaveType == PLAYABLE_TYPE_SAVE || m_eSaveType == PLAYABLE_TYPE_AUTO_SAVE)) return false;
  const CExtensionPtr& spExtension = m_spPocket->GetExtension();
  if (BW_IS_NULL(spExtension)) return false;
  CBWString strDir;
  if (BW_CALL_FAILED(GenerateSaveLayerDir(strDir))) return false;
  BW_LOG(VELMORA, LVL_INFO, "PathDir: %s", strDir.c_str());
  // The module writes its save there: it must be a folder that exists now.
  if (!fs_exists(strDir)) {
    BW_LOG_ERROR(VELMORA, "The save folder %s does not exist: the module is not asked to save", strDir.c_str());
    return false;
  }
  if (BW_CHECK_FAILED(fs_is_directory(strDir))) return false;
  // Set only after the folder has passed the checks above. ExportFailedSave takes an empty value
  // to mean that no folder was ever offered to the module.
  m_strTempSaveLayer = strDir;
  BW_LOG(VELMORA, LVL_INFO, "Saving to directory %s", m_strTempSaveLayer.c_str());
  // The handle must be kept until FinishVXOperation has been called on it, by WaitForModule or
  // else by the destructor.
  m_pSaveOperation = spExtension->Save(m_spPocket->GetServer(), m_strTempSaveLayer);
  if (BW_IS_NULL(m_pSaveOperation)) return false;
  m_eState = SAVE_STATE_WAIT_FOR_MODULE;
  return true;
}

bool CPocketOperSave::WaitForModule() {
  if (BW_IS_NULL(m_spPocket)) return false;
  const CExtensionPtr& spExtension = m_spPocket->GetExtension();
  if (BW_IS_NULL(spExtension)) return false;
  // A poll, not a wait: while the module is busy the state stays the same and the next Perform
  // asks again.
  const ExtOperationStatus eStatus = m_spPocket->GetOperationStatus(m_pSaveOperation);
  if (eStatus == EXT_OPER_STATUS_FAILED) {
    BW_REPORT(ReportCallFailed, "The module's save operation");
    return false;
  }
  // Pending and any value the interface does not know are waited on.
  if (eStatus != EXT_OPER_STATUS_FINISHED) return true;

  CBWString strParams;
  CBWString::StringList vecLayerDirs;
  // The results are fetched before FinishVXOperation because the call still needs the open handle.
  // Its success is checked only after the handle is closed, so a failed fetch does not leave the
  // operation open.
  const bool bResults = spExtension->GetSaveResults(m_spPocket->GetServer(), m_pSaveOperation, strParams, vecLayerDirs);
  m_spPocket->FinishVXOperation(m_pSaveOperation);
  // Cleared so that the destructor does not finish the same operation a second time.
  m_pSaveOperation = nullptr;
  if (BW_CHECK_FAILED(bResults)) return false;
  m_strParams = strParams;
  // Rebuilt as a set, so a folder the module lists twice counts once and the write step can look
  // up each running layer directly.
  m_setLayerDirsToKeep.clear();
  for (const CBWString& rStrDir : vecLayerDirs) m_setLayerDirsToKeep.insert(rStrDir);
  m_eState = SAVE_STATE_WRITE_PLAYABLE;
  return true;
}

void CPocketOperSave::NotifyModule(ExtSaveResult eResult) {
  // A negative ID means there is no request to answer; 0 is a valid ID and does get an answer.
  if (m_nSaveID < 0) return;
  if (BW_IS_NULL(m_spPocket)) return;
  const CExtensionPtr& spExtension = m_spPocket->GetExtension();
  if (BW_IS_NULL(spExtension)) return;
  if (eResult == SAVE_SUCCEEDED) {
    // A failed notification is only reported: the outcome of the save is already settled and does
    // not change.
    BW_CALL_FAILED(spExtension->NotifySaveFinished(m_spPocket->GetServer(), m_nSaveID, SAVE_SUCCEEDED));
  } else {
    BW_CALL_FAILED(spExtension->NotifySaveFinished(m_spPocket->GetServer(), m_nSaveID, SAVE_FAILED));
  }
}

void CPocketOperSave::MarkFinished() {
  // The base class records the result first, so the operation is already marked when the module
  // hears of it.
  CVelmoraOperation::MarkFinished();
  NotifyModule(SAVE_SUCCEEDED);
}

void CPocketOperSave::MarkFailed() {
  CVelmoraOperation::MarkFailed();
  // The result is only reported, so the module is told of the failure whether or not an export
  // took place.
  BW_CALL_FAILED(ExportFailedSave());
  NotifyModule(SAVE_FAILED);
}

// Returns true when there is nothing to export: no folder was set, or it no longer exists under
// that path, for instance after a rename. Otherwise it returns false, since GetFailedSaveDirectory
// offers no target.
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
  // The path may exist as a plain file, in which case no folder could be made inside it.
  if (BW_CHECK_FAILED(fs_is_directory(pathBaseDir))) return false;

  for (int nAttempt = 0; nAttempt < MAX_DIR_ATTEMPTS; ++nAttempt) {
    // Seeded anew on each attempt, so a name that was taken is followed by an unrelated one.
    CRandom objRandom;
    if (!objRandom.SeedFromSystem()) {
      // Fall back to the clock and the process, so the names still differ.
      const auto usNow =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      // The process ID separates two processes that get here in the same microsecond, and the
      // clock separates attempts within one process. The casts keep the low 32 bits, which are the
      // ones that change fastest.
      objRandom.Seed(static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(usNow));
    }
    // Large enough for the longest name: 16 characters of prefix, up to 20 for a negative 64-bit
    // number and the terminator make 37.
    char szName[64];
    std::snprintf(szName, sizeof(szName), "temp_save_layer_%lld", static_cast<long long>(objRandom.GenerateInt64()));
    const std::filesystem::path pathSaveLayer = pathBaseDir / szName;
    // With an error_code argument create_directory reports failure through ec and does not throw,
    // so both the result and ec must be looked at.
    std::error_code ec;
    // create_directory answers false for a name that exists: that name is skipped.
    if (std::filesystem::create_directory(pathSaveLayer, ec)) {
      rStrDirOut = fs_to_string(pathSaveLayer);
      return true;
    }
    // False without an error means the name was taken, which is no fault and is not logged.
    if (!ec) continue;
    BW_REPORT(ReportCallFailed, "fs_create_directories(pathSaveLayer)");
    BW_LOG(VELMORA, LVL_ERROR, "Failed to create directory: %s - invalid permissions?",
           fs_to_string(pathSaveLayer).c_str());
    // Other errors fall through to the next attempt, so one call can log several failures before
    // it gives up.
    if (IsLastingDiskError(ec)) return false;
  }
  BW_LOG(VELMORA, LVL_ERROR, "No new save folder could be made in %s after %d attempts.", rStrBaseDir.c_str(),
         MAX_DIR_ATTEMPTS);
  return false;
}

namespace {

// What one try at a name came to. ClaimSaveNameFolder stops on CLAIMED and LASTING_FAILURE and
// goes on to the next name for TAKEN and FAILED; the last two differ only in that the claim
// functions log a FAILED try.
enum class ClaimResult { CLAIMED, TAKEN, FAILED, LASTING_FAILURE };
using ClaimFunc = std::function<ClaimResult(const std::filesystem::path&)>;

// Claims the first free folder name that a save's name gives in the saves folder (created
// when missing): the name up to its first '~' with characters a file name cannot hold turned
// into '_', then "name (1)", "name (2)" and so on, at most MAX_DIR_ATTEMPTS names.
bool ClaimSaveNameFolder(const CBWString& rStrSavesDir, const CBWString& rStrSaveName, const ClaimFunc& fnClaim,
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
  // Without a '~' find gives npos and substr keeps the whole name. A name that starts with '~'
  // leaves an empty base, which the loop below has to handle.
  strBase = strBase.substr(0, strBase.find('~'));
  // Separators must go before the name is joined to the saves folder: "a/b" would name a nested
  // folder, and a leading '/' would make the join drop the saves folder altogether. For example
  // "Act 1/2: Dawn~x" becomes "Act 1_2_ Dawn".
  for (char& rc : strBase) {
    if (std::string_view("/\\:*?\"<>|").find(rc) != std::string_view::npos) rc = '_';
  }
  // "." and ".." would name the saves folder or its parent.
  if (strBase == "." || strBase == "..") strBase.assign(strBase.size(), '_');

  for (int nAttempt = 0; nAttempt < CPocketOperSave::MAX_DIR_ATTEMPTS; ++nAttempt) {
    // The first try uses the bare name, so 100 attempts cover "Dawn" and then "Dawn (1)" up to
    // "Dawn (99)".
    const std::string strName = nAttempt == 0 ? strBase : strBase + " (" + std::to_string(nAttempt) + ")";
    // An empty base would name the saves folder itself on the first try. That try is skipped, and
    // the next name is " (1)".
    if (strName.empty()) continue;
    const std::filesystem::path pathSaveLayer = pathSavesDir / strName;
    // The output is written only once a name is claimed; on failure the caller's string is left as
    // it was.
    switch (fnClaim(pathSaveLayer)) {
      case ClaimResult::CLAIMED:
        rStrDirOut = fs_to_string(pathSaveLayer);
        return true;
      case ClaimResult::TAKEN:
      case ClaimResult::FAILED:
        break;
      case ClaimResult::LASTING_FAILURE:
        return false;
    }
  }
  BW_LOG(VELMORA, LVL_ERROR, "No new save folder could be made in %s after %d attempts.", rStrSavesDir.c_str(),
         CPocketOperSave::MAX_DIR_ATTEMPTS);
  return false;
}

}  // namespace

bool CPocketOperSave::GenerateSaveLayerDirFromSaveName(const CBWString& rStrSavesDir, const CBWString& rStrSaveName,
                                                       CBWString& rStrDirOut) {
  // Claims a name by creating the folder. Test and claim are one file system call, so two savers
  // that want the same name cannot both be told they made it.
  return ClaimSaveNameFolder(
      rStrSavesDir, rStrSaveName,
      [](const std::filesystem::path& pathSaveLayer) {
        std::error_code ec;
        // create_directory answers false for a name that exists: that name is skipped.
        if (std::filesystem::create_directory(pathSaveLayer, ec)) return ClaimResult::CLAIMED;
        if (!ec) return ClaimResult::TAKEN;
        BW_REPORT(ReportCallFailed, "fs_create_directories(pathSaveLayer)");
        BW_LOG(VELMORA, LVL_ERROR, "Failed to create directory: %s - invalid permissions?",
               fs_to_string(pathSaveLayer).c_str());
        return IsLastingDiskError(ec) ? ClaimResult::LASTING_FAILURE : ClaimResult::FAILED;
      },
      rStrDirOut);
}

bool CPocketOperSave::MoveSaveLayerDirToSaveName(const CBWString& rStrFromDir, const CBWString& rStrSavesDir,
                                                 const CBWString& rStrSaveName, CBWString& rStrDirOut) {
  std::filesystem::path pathFromDir;
  if (BW_CALL_FAILED(fs_to_path(rStrFromDir, pathFromDir))) return false;
  // Claims a name by moving the finished folder onto it. The source keeps its path until a rename
  // succeeds, so each further name starts from the same folder, and after a failure it is still at
  // rStrFromDir.
  return ClaimSaveNameFolder(
      rStrSavesDir, rStrSaveName,
      [&pathFromDir](const std::filesystem::path& pathSaveLayer) {
        // Looks before renaming, so a name already in use counts as taken and the rename is not
        // attempted on it.
        if (fs_exists(pathSaveLayer)) return ClaimResult::TAKEN;
        if (fs_rename(pathFromDir, pathSaveLayer)) return ClaimResult::CLAIMED;
        // Taken in the meantime: try the next name. Any other refusal no name would cure.
        if (fs_exists(pathSaveLayer)) return ClaimResult::TAKEN;
        BW_REPORT(ReportCallFailed, "fs_rename(pathTempLayerDir, pathSaveLayer)");
        BW_LOG(VELMORA, LVL_ERROR, "Failed to rename from: %s", fs_to_string(pathFromDir).c_str());
        BW_LOG(VELMORA, LVL_ERROR, "                   to: %s (%s)", fs_to_string(pathSaveLayer).c_str(),
               fs_last_error());
        return ClaimResult::LASTING_FAILURE;
      },
      rStrDirOut);
}

CBWString CPocketOperSave::GenerateSaveVersionText() {
  const auto now = std::chrono::system_clock::now();
  const auto usTotal = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Splits the microsecond count into whole seconds and a remainder: 1700000000000042 gives
  // 1700000000 and 42, and so the text "20231114T221320.000042".
  const std::time_t tSeconds = static_cast<std::time_t>(usTotal / 1000000);
  const long nMicro = static_cast<long>(usTotal % 1000000);
  std::tm tmUtc{};
  // The reentrant form fills a local tm, where gmtime would share one static buffer between
  // threads.
  gmtime_r(&tSeconds, &tmUtc);
  char szText[40];
  std::strftime(szText, sizeof(szText), "%Y%m%dT%H%M%S", &tmUtc);
  std::string strText = szText;
  // On an exact second the text ends after the seconds, with no fraction.
  if (nMicro != 0) {
    char szFraction[16];
    // Padded to six digits, since 42 microseconds written as ".42" would read as 420000.
    std::snprintf(szFraction, sizeof(szFraction), ".%06ld", nMicro);
    strText += szFraction;
  }
  return CBWString(strText.data(), strText.size());
}

CProductPtr CPocketOperSave::LoadPocketProduct(uint32_t uiFlags) const {
  if (BW_IS_NULL(m_spPocket)) return nullptr;
  CProductPtr spProduct = CProduct::CreateFromFile(m_spPocket->GetProductFile());
  if (BW_IS_NULL(spProduct)) return nullptr;
  // The flags are not passed through: exactly LOAD_MODS leaves the saves out, and any other value
  // loads both mods and saves.
  if (uiFlags == CProduct::LOAD_MODS) {
    if (BW_CALL_FAILED(spProduct->LoadProduct(CProduct::LOAD_MODS))) return nullptr;
  } else if (BW_CALL_FAILED(spProduct->LoadProduct(CProduct::LOAD_MODS | CProduct::LOAD_SAVES))) {
    return nullptr;
  }
  return spProduct;
}

// Fills rDescOut only on success. Relies on StartSaving and WaitForModule having run, because the
// folder, the parameters and the layers to keep come from them.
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
  // A save made while running a save points at that save's own origin and takes its parameters, so
  // origins do not form a chain. With A started afresh, save B made from A and save C made while
  // running B, both B and C name A.
  if (const CPlayablePtr& spSavedFrom = spPlayable->GetSavedFromPlayable()) {
    strParams = spSavedFrom->GetParameters();
    strSavedFromHash = spSavedFrom->GetHash();
  } else if (!strOwnSavedFromHash.empty()) {
    // The origin is known only by its hash, as the playable itself was not found. The running
    // save's own parameters stand in for the origin's.
    strParams = spPlayable->GetParameters();
    strSavedFromHash = strOwnSavedFromHash;
  } else {
    // The running playable is not a save, so it becomes the origin itself, and the parameters the
    // module reported are used.
    strParams = m_strParams;
    strSavedFromHash = spPlayable->GetHash();
  }
  rDescOut = CSavePlayableDesc(objPlayableDesc, strParams, spPlayable->GetHash(), strSavedFromHash, m_strTempSaveLayer,
                               m_setLayerDirsToKeep, m_spPocket->GetLocaleName(), m_strSaveName, m_strSaveDesc);
  return true;
}

// ---- The product-tree write (saves kept as documents of their own in the user's folder)

CBWString CPocketOperSave::ms_strVPDSaveName;
CPocketDescPtr CPocketOperSave::ms_spPocketDesc;

namespace {

// Shared by the default hooks, each of which then returns its own failure value.
void LogHookNotForThisDestination() {
  BW_LOG(VELMORA, LVL_ERROR, "Shouldn't be getting called in this save pocket operation.");
}

// The newer create time first; a null entry before every playable, a playable without a
// create time after those that have one.
bool CmpPlayableDescendingCreateTime(const CPlayablePtr& spA, const CPlayablePtr& spB) {
  // Two nulls compare as equal, which keeps this a strict ordering as std::sort requires.
  if (!spA || !spB) return !spA && spB;
  const auto Ticks = [](const CPlayablePtr& sp) -> int64_t {
    const CPlayable::TimeStamp& rTime = sp->GetCreateTime();
    // The lowest possible value puts a playable without a create time last, so it counts as the
    // oldest when auto-saves are trimmed.
    return rTime ? static_cast<int64_t>(rTime->time_since_epoch().count()) : INT64_MIN;
  };
  // Must stay a strict comparison: with >= two equal times would each sort before the other, and
  // std::sort would have undefined behaviour.
  return Ticks(spA) > Ticks(spB);
}

}  // namespace

// The first hook WriteSavePlayable calls, so with this default the write fails before anything is
// built.
CProduct::LockResult CPocketOperSave::LoadProductForWritingSave(const CBWString& /*rStrProductFile*/,
                                                                CProductPtr& /*rspProduct*/) {
  LogHookNotForThisDestination();
  return CProduct::LockResult::LOCK_RESULT_FAILED;
}

CLayerPtr CPocketOperSave::CreateLayer(const CBWString& /*rStrLayerDir*/) {
  LogHookNotForThisDestination();
  return nullptr;
}

bool CPocketOperSave::GeneratePlayableName(const CPlayablePtr& /*spSavedFromPlayable*/,
                                           const CBWString& /*rStrSaveName*/, CBWString& /*rStrNameOut*/) {
  LogHookNotForThisDestination();
  return false;
}

bool CPocketOperSave::WriteSavesToDisk(const CProductPtr& /*spProduct*/) {
  LogHookNotForThisDestination();
  return false;
}

// All changes are made to the product loaded here and reach the disk through WriteSavesToDisk.
// Every failure before that call drops them with the local product.
bool CPocketOperSave::WriteSavePlayable() {
  if (BW_IS_NULL(m_spPocket)) return false;
  CProductPtr spProduct;
  // Without the lock nothing has been changed yet and m_eState is still SAVE_STATE_WRITE_PLAYABLE,
  // so the next Perform starts this step again from the load.
  const CProduct::LockResult eLock = LoadProductForWritingSave(m_spPocket->GetProductFile(), spProduct);
  switch (eLock) {
    case CProduct::LockResult::LOCK_RESULT_FAILED:
      BW_LOG(VELMORA, LVL_ERROR, "Failed to load product for writing save.");
      return false;
    case CProduct::LockResult::LOCK_RESULT_NOLOCK:
      return true;  // again on the next turn
    case CProduct::LockResult::LOCK_RESULT_LOCKED:
      break;
    default:
      BW_LOG(VELMORA, LVL_ERROR, "Unexpected lock result %d", static_cast<int>(eLock));
      return false;
  }
  if (BW_IS_NULL(spProduct)) return false;

  CLayerPtr spLayer = CreateLayer(m_strTempSaveLayer);
  if (BW_IS_NULL(spLayer)) return false;
  // The layer's hash serves as its name.
  CNamedLayerPtr spNamedLayer = CNamedLayer::Create(spLayer->GetHash(), spLayer);
  if (BW_CREATE_FAILED(spNamedLayer)) return false;

  // The running playable is looked up in the freshly loaded product, so the release changed below
  // belongs to the product that gets written.
  CPlayablePtr spPlayable = m_spPocket->GetPlayable(spProduct.get());
  if (BW_IS_NULL(spPlayable)) return false;
  CReleasePtr spRelease = spPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return false;

  CBWString strName;
  // The generated name identifies the playable within the product; the name the player sees is
  // added further down as localized text.
  if (BW_CALL_FAILED(GeneratePlayableName(spPlayable, m_strSaveName, strName))) return false;
  CPlayablePtr spNewPlayable = CPlayable::Create(spRelease, CBWString(), strName, CVLVersion(GenerateSaveVersionText()),
                                                 spPlayable->GetOwner(), m_eSaveType, m_strParams);
  if (BW_IS_NULL(spNewPlayable)) return false;
  if (BW_CALL_FAILED(spNewPlayable->SetCreateTimeToNow())) return false;

  CPlayableRefPtr spPlayableRef = spNewPlayable->CreateRef();
  if (BW_CREATE_FAILED(spPlayableRef)) return false;
  // The reference must find nothing in the product yet. If it did, the new save would share its
  // identity with an existing playable.
  if (BW_CHECK_FAILED(spPlayableRef->Resolve(spProduct.get()) == nullptr)) return false;

  const CBWString strOwnSavedFromHash = spPlayable->GetSavedFromPlayableHash();
  if (const CPlayablePtr spSavedFromPlayable = spPlayable->GetSavedFromPlayable()) {
    // Same choice of origin as in BuildSavePlayableDesc. Failing to copy the parameters is only
    // reported, while failing to record the origin ends the save.
    BW_CALL_FAILED(spNewPlayable->SetParameters(spSavedFromPlayable->GetParameters()));
    if (BW_CALL_FAILED(spNewPlayable->SetSavedFromPlayable(spSavedFromPlayable))) return false;
  } else if (!strOwnSavedFromHash.empty()) {
    BW_CALL_FAILED(spNewPlayable->SetParameters(spPlayable->GetParameters()));
    if (BW_CALL_FAILED(spNewPlayable->SetSavedFromPlayableHash(strOwnSavedFromHash))) return false;
  } else if (BW_CALL_FAILED(spNewPlayable->SetSavedFromPlayable(spPlayable))) {
    return false;
  }

  // An empty name is left out: the save's document could not carry it back.
  if (!m_strSaveName.empty() &&
      BW_CALL_FAILED(spNewPlayable->AddLocalizedName(m_spPocket->GetLocaleName(), m_strSaveName))) {
    return false;
  }
  if (BW_CALL_FAILED(spNewPlayable->AddLocalizedDescription(m_spPocket->GetLocaleName(), m_strSaveDesc))) return false;
  LogSavingPlayable(spProduct, spRelease, spNewPlayable);

  // The new layer goes in first, followed by the kept layers in the order the running playable
  // holds them.
  if (BW_CALL_FAILED(spNewPlayable->AddLayer(spNamedLayer))) return false;
  for (const CNamedLayerPtr& spRunningLayer : spPlayable->GetLayers()) {
    if (BW_IS_NULL(spRunningLayer)) return false;
    const CLayerPtr& spLayerOfName = spRunningLayer->GetLayer();
    if (BW_IS_NULL(spLayerOfName)) return false;
    // A running layer the module did not ask to keep is left out. With running layers A and B and
    // only B's folder in the set, the new save holds the new layer and B.
    if (m_setLayerDirsToKeep.count(spLayerOfName->GetLayerDir()) == 0) continue;
    if (BW_CALL_FAILED(spNewPlayable->AddLayer(spRunningLayer))) return false;
  }
  // Comes after the last AddLayer on the playable and before its hash is read below, so the hash
  // is brought up to date with the finished contents.
  if (BW_CALL_FAILED(spNewPlayable->UpdateHash())) return false;
  if (BW_CALL_FAILED(spRelease->AddLayer(spNamedLayer))) return false;
  if (BW_CALL_FAILED(spRelease->AddPlayable(spNewPlayable))) return false;

  // The new save is written whole before any older auto-save goes, so a failure never
  // leaves fewer saves than before.
  BW_LOG(VELMORA, LVL_INFO, "About to write saves.");
  if (BW_CALL_FAILED(WriteSavesToDisk(spProduct))) return false;
  BW_LOG(VELMORA, LVL_INFO, "Saves written to disk.");
  // Published only after the write succeeded, so an empty hash tells callers that this write has
  // not completed.
  m_strNewPlayableHash = spNewPlayable->GetHash();
  m_spNewPlayable = spNewPlayable;

  // The save is complete on disk: a failed trimming is reported but does not undo it.
  if (m_eSaveType == PLAYABLE_TYPE_AUTO_SAVE) {
    // The new save is already in the release at this point, so it takes one of the m_nMaxAutoSaves
    // places.
    BW_CALL_FAILED(RemoveOldAutoSaves(spRelease, spPlayable));
  }
  if (!ms_strVPDSaveName.empty() && ms_spPocketDesc) {
    // Needs m_spNewPlayable, set above. A failure here is only reported, as the save itself is
    // already on disk.
    BW_CALL_FAILED(WriteVPDFile());
  }
  MarkFinished();
  return true;
}

bool CPocketOperSave::RemoveOldAutoSaves(const CReleasePtr& spRelease, const CPlayablePtr& spPlayable) {
  if (BW_IS_NULL(spRelease)) return false;
  if (m_nMaxAutoSaves < 1) return true;
  BW_LOG(VELMORA, LVL_INFO, "Looking for old auto-saves...");
  // A copy, so sorting does not reorder the release, and uninstalling below cannot disturb the
  // list being walked.
  PlayableVec vecSorted = spRelease->GetPlayables();
  std::sort(vecSorted.begin(), vecSorted.end(), CmpPlayableDescendingCreateTime);

  PlayableVec vecToRemove;
  int nAutoSaves = 0;
  for (const CPlayablePtr& spCandidate : vecSorted) {
    // Nothing is uninstalled inside this loop, so a null entry ends the call before any save is
    // lost.
    if (BW_IS_NULL(spCandidate)) return false;
    if (spCandidate->GetType() != PLAYABLE_TYPE_AUTO_SAVE) continue;
    // Counts from the newest. With a limit of 3 and five auto-saves, the first three are kept and
    // the fourth and fifth go on to the check below.
    if (++nAutoSaves <= m_nMaxAutoSaves) continue;
    // Comparing pointers works because the running playable was found in the same loaded product.
    // Since it is spared without a replacement, the release can end up with one auto-save above
    // the limit.
    if (spCandidate == spPlayable) {
      BW_LOG(VELMORA, LVL_WARN, "Not deleting auto save that is current playable.");
      continue;
    }
    vecToRemove.push_back(spCandidate);
  }
  BW_LOG(VELMORA, LVL_INFO, "Auto-save playables to remove: %d", static_cast<int>(vecToRemove.size()));
  for (const CPlayablePtr& spOld : vecToRemove) {
    if (BW_IS_NULL(spRelease->GetProduct())) return false;
    // Stops at the first failure; auto-saves uninstalled before it stay removed.
    if (BW_CALL_FAILED(spRelease->UninstallPlayable(spOld))) return false;
  }
  return true;
}

bool CPocketOperSave::WriteVPDFile() {
  if (BW_CHECK_FAILED(!ms_strVPDSaveName.empty())) return false;
  // A reference of its own keeps the template alive to the end, even if the static is replaced
  // meanwhile.
  const CPocketDescPtr spTemplate = ms_spPocketDesc;
  if (BW_IS_NULL(spTemplate)) return false;
  if (BW_IS_NULL(m_spNewPlayable)) return false;

  CPocketDescPtr spPocketDesc = CPocketDesc::Create();
  if (BW_CREATE_FAILED(spPocketDesc)) return false;
  // Product and release come from the template, while the playable reference below comes from the
  // new save, so the description leads to that save.
  if (BW_CALL_FAILED(spPocketDesc->SetRelease(spTemplate->GetProductFile(), spTemplate->GetProduct(),
                                              spTemplate->GetRelease().ToString()))) {
    return false;
  }
  if (BW_CALL_FAILED(spPocketDesc->SetPlayableRef(m_spNewPlayable->GetOwner(), m_eSaveType, m_spNewPlayable->GetName(),
                                                  m_spNewPlayable->GetVersion().ToString()))) {
    return false;
  }
  if (spTemplate->HasOptions()) {
    CBWString strServerAddress;
    // Stays -1 unless the template supplies a port.
    int nServerPort = -1;
    if (BW_CALL_FAILED(spTemplate->GetListenAddressAndPort(strServerAddress, nServerPort))) return false;
    spPocketDesc->SetOptions(spTemplate->GetLocale(), strServerAddress, nServerPort, CBWString(), -1);
  }
  if (BW_CALL_FAILED(spPocketDesc->InitServerDesc())) return false;
  // The client part is optional: a template without one gives a description with a server part
  // only.
  if (const CPD_ClientPtr& spClient = spTemplate->GetClientDesc()) {
    if (BW_CALL_FAILED(spPocketDesc->InitClientDesc(spClient->GetUserID(), spClient->GetWidth(), spClient->GetHeight(),
                                                    spClient->IsFullscreen(), spClient->GetRefreshRate(), nullptr))) {
      return false;
    }
  }
  if (BW_CALL_FAILED(CPocketDescXMLWriter::WritePocketDescFile(spPocketDesc.get(), ms_strVPDSaveName))) return false;
  return true;
}
