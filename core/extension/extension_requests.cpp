// CExtension: the request callbacks. Each turns the module's handle back into its pocket and
// hands the request to the pocket; the pocket and its operations do the work.
#include "common/logging/log.h"
#include "common/logging/logger.h"
#include "common/logging/verify.h"
#include "common/util/velmora_operation.h"
#include "core/extension/extension.h"

namespace {

ExtOperationStatus GetOperationStatus(void* pvOperation) {
  // A null handle reads as a failed operation, so a module that polls a request which returned
  // null sees a failure.
  if (BW_IS_NULL_ARG(pvOperation)) return EXT_OPER_STATUS_FAILED;
  return static_cast<CVelmoraOperation*>(pvOperation)->GetStatus();
}

bool FinishOperation(void* pvOperation) {
  if (BW_IS_NULL_ARG(pvOperation)) return false;
  // Gives up the module's reference. The operation may be destroyed here, so this has to be the
  // last call with the handle, after any status query.
  static_cast<CVelmoraOperation*>(pvOperation)->Release();
  return true;
}

// Queues a quit operation for the pocket; the stop itself happens later on the queue.
bool NotifyWantsToStop(CExtPocket* pPocket) {
  if (BW_IS_NULL(pPocket)) return false;
  // The new operation needs no release here, even on failure: Helper_QueueAndForgetOperation drops
  // the creator's reference in each case. True means queued, not stopped.
  if (!CExtension::Helper_QueueAndForgetOperation(pPocket->GetOperationQueue(), pPocket->CreateQuitOperation())) {
    BW_REPORT(ReportCallFailed,
              "Helper_QueueAndForgetOperation(pPocket->GetOperationQueue(), new CPocketOperQuit(pPocket))");
    return false;
  }
  return true;
}

// No operation is created, so the result is null with or without a pocket, and the module has
// nothing to poll or finish.
void* LookupSaveNames(CExtPocket* pPocket) {
  if (BW_IS_NULL(pPocket)) return nullptr;
  return nullptr;
}

// The checks run in this order: pocket, name, description (when the callback takes one).
// A missing description is the empty text.
template <typename TChar>
void* RequestSave(CExtPocket* pPocket, PlayableType eSaveType, const TChar* szSaveName, bool bHasDesc,
                  const TChar* szSaveDesc, int nSaveID, int nAutoSaveLimit) {
  if (BW_IS_NULL(pPocket)) return nullptr;
  if (BW_IS_NULL_ARG(szSaveName)) return nullptr;
  // The description is checked only for callbacks that take one; for those null is refused, while
  // an empty text passes.
  if (bHasDesc && BW_IS_NULL_ARG(szSaveDesc)) return nullptr;
  const CBWString strSaveName = CExtension::Helper_ToCBWString(szSaveName);
  const CBWString strSaveDesc = bHasDesc ? CExtension::Helper_ToCBWString(szSaveDesc) : CBWString();
  // The save ID precedes the limit here, the reverse of the auto-save callbacks below. The result
  // goes back to the module as an opaque pointer.
  return pPocket->SaveServer(eSaveType, strSaveName, strSaveDesc, nSaveID, nAutoSaveLimit);
}

bool SuspendPocket(CExtPocket* pPocket, const VXDateTimeV5* pResumeTime) {
  if (BW_IS_NULL(pPocket)) return false;
  // No resume time is a normal case, not an error: the null is passed on to the pocket.
  if (pResumeTime == nullptr) {
    if (!pPocket->SuspendServer(nullptr)) {
      BW_REPORT(ReportCallFailed, "pPocket->SuspendServer(__null)");
      return false;
    }
    return true;
  }
  // The module's time is carried over field by field, with no range check on the way. objDateTime
  // ends with this function, so SuspendServer must be done with the pointer when it returns.
  ExtDateTime objDateTime;
  objDateTime.m_nYear = pResumeTime->m_nYear;
  objDateTime.m_nMonth = pResumeTime->m_nMonth;
  objDateTime.m_nDay = pResumeTime->m_nDay;
  objDateTime.m_nHour = pResumeTime->m_nHour;
  objDateTime.m_nMinute = pResumeTime->m_nMinute;
  objDateTime.m_nSecond = pResumeTime->m_nSecond;
  if (BW_CALL_FAILED(pPocket->SuspendServer(&objDateTime))) return false;
  return true;
}

}  // namespace

// Takes over the caller's reference to pOperation whatever the result, so the caller must not
// release it again or rely on it afterwards. With a null queue the operation is still released; a
// null operation just gives false.
bool CExtension::Helper_QueueAndForgetOperation(CVelmoraOperationQueuePtr spQueue, CVelmoraOperation* pOperation) {
  // The tests stop at the first failure, so QueueOperation is not reached with a null queue or
  // operation. Queueing has to come before the release below: the queue must own the operation by
  // then, or the release could destroy it.
  const bool bQueued =
      !BW_IS_NULL_ARG(spQueue) && !BW_IS_NULL_ARG(pOperation) && !BW_CALL_FAILED(spQueue->QueueOperation(pOperation));
  // The creator's reference goes in every case: the queue owns a queued operation.
  if (pOperation != nullptr) pOperation->Release();
  return bQueued;
}

// Operations.

VXOperationStatus CExtension::VL_GetOperationStatus(void* pvContext, void* pvOperation) {
  return ::GetOperationStatus(pvOperation);
}

bool CExtension::VL_FinishOperation(void* pvContext, void* pvOperation) { return ::FinishOperation(pvOperation); }

VX2OperationStatus CExtension::VL2_GetOperationStatus(void* pvContext, void* pvOperation) {
  return ::GetOperationStatus(pvOperation);
}

bool CExtension::VL2_FinishOperation(void* pvContext, void* pvOperation) { return ::FinishOperation(pvOperation); }

// Stop announcements. Interface 1 takes the pocket of either handle the client's way.

bool CExtension::VL_NotifyClientWantsToStop(void* pvContext, VXClient pClient) {
  return NotifyWantsToStop(Helper_GetClientPocket(pClient));
}

bool CExtension::VL_NotifyServerWantsToStop(void* pvContext, VXServer pServer) {
  // A server handle gives its own pocket here too, since the client getter reads the same field of
  // the handle.
  return NotifyWantsToStop(Helper_GetClientPocket(pServer));
}

bool CExtension::VL2_NotifyClientWantsToStop(void* pvContext, VX2Client pClient) {
  return NotifyWantsToStop(HelperVL2_GetClientPocket(pClient));
}

bool CExtension::VL2_NotifyServerWantsToStop(void* pvContext, VX2Server pServer) {
  return NotifyWantsToStop(HelperVL2_GetServerPocket(pServer));
}

// Save-name look-up: not provided by the host.

void* CExtension::VL_LookupSaveNames(void* pvContext, VXServer pServer) {
  return LookupSaveNames(Helper_GetServerPocket(pServer));
}

bool CExtension::VL_GetLookupSaveNamesResults(void* pvContext, void* pvOperation, size_t* pnCount,
                                              VXChar*** parrNames) {
  // The count and the names are left unwritten, so the module must not read them after false.
  return false;
}

void* CExtension::VL2_LookupSaveNames(void* pvContext, VX2Server pServer) {
  return LookupSaveNames(HelperVL2_GetServerPocket(pServer));
}

bool CExtension::VL2_GetLookupSaveNamesResults(void* pvContext, void* pvOperation, size_t* pnCount,
                                               VX2Char*** parrNames) {
  return false;
}

// Saves and auto-saves: the auto-save limit comes before the save ID.

void* CExtension::VL_RequestSave(void* pvContext, VXServer pServer, const VXChar* szSaveName) {
  // -1 and 0 fill the places of the save ID and the limit, which this callback does not take. The
  // template argument has to be spelled out, because TChar cannot be deduced from the nullptr
  // description.
  return RequestSave<VXChar>(Helper_GetServerPocket(pServer), PLAYABLE_TYPE_SAVE, szSaveName, false, nullptr, -1, 0);
}

void* CExtension::VL_RequestSaveWithID(void* pvContext, VXServer pServer, const VXChar* szSaveName, int nSaveID) {
  return RequestSave<VXChar>(Helper_GetServerPocket(pServer), PLAYABLE_TYPE_SAVE, szSaveName, false, nullptr, nSaveID,
                             0);
}

void* CExtension::VL_RequestAutoSaveWithID(void* pvContext, VXServer pServer, const VXChar* szSaveName,
                                           int nAutoSaveLimit, int nSaveID) {
  // The two numbers change places on the way: limit 5 and ID 12 arrive as 5, 12 and go on as 12,
  // 5. Both are int, so the compiler would not notice a mix-up.
  return RequestSave<VXChar>(Helper_GetServerPocket(pServer), PLAYABLE_TYPE_AUTO_SAVE, szSaveName, false, nullptr,
                             nSaveID, nAutoSaveLimit);
}

void* CExtension::VL_RequestSaveV4(void* pvContext, VXServer pServer, const VXChar* szSaveName,
                                   const VXChar* szSaveDesc, int nSaveID) {
  // Passing true makes the description required: null ends the request with a null result, where
  // the callbacks without a description go on with an empty text.
  return RequestSave<VXChar>(Helper_GetServerPocket(pServer), PLAYABLE_TYPE_SAVE, szSaveName, true, szSaveDesc, nSaveID,
                             0);
}

void* CExtension::VL_RequestAutoSaveV4(void* pvContext, VXServer pServer, const VXChar* szSaveName,
                                       const VXChar* szSaveDesc, int nAutoSaveLimit, int nSaveID) {
  return RequestSave<VXChar>(Helper_GetServerPocket(pServer), PLAYABLE_TYPE_AUTO_SAVE, szSaveName, true, szSaveDesc,
                             nSaveID, nAutoSaveLimit);
}

void* CExtension::VL2_RequestSave(void* pvContext, VX2Server pServer, const VX2Char* szSaveName,
                                  const VX2Char* szSaveDesc, int nSaveID) {
  // Unlike VL_RequestSave, this form takes a description and a save ID, so its counterpart in
  // interface 1 is VL_RequestSaveV4.
  return RequestSave<VX2Char>(HelperVL2_GetServerPocket(pServer), PLAYABLE_TYPE_SAVE, szSaveName, true, szSaveDesc,
                              nSaveID, 0);
}

void* CExtension::VL2_RequestSaveWithID(void* pvContext, VX2Server pServer, const VX2Char* szSaveName, int nSaveID) {
  return RequestSave<VX2Char>(HelperVL2_GetServerPocket(pServer), PLAYABLE_TYPE_SAVE, szSaveName, false, nullptr,
                              nSaveID, 0);
}

void* CExtension::VL2_RequestAutoSaveWithID(void* pvContext, VX2Server pServer, const VX2Char* szSaveName,
                                            int nAutoSaveLimit, int nSaveID) {
  return RequestSave<VX2Char>(HelperVL2_GetServerPocket(pServer), PLAYABLE_TYPE_AUTO_SAVE, szSaveName, false, nullptr,
                              nSaveID, nAutoSaveLimit);
}

void* CExtension::VL2_RequestAutoSave(void* pvContext, VX2Server pServer, const VX2Char* szSaveName,
                                      const VX2Char* szSaveDesc, int nAutoSaveLimit, int nSaveID) {
  return RequestSave<VX2Char>(HelperVL2_GetServerPocket(pServer), PLAYABLE_TYPE_AUTO_SAVE, szSaveName, true, szSaveDesc,
                              nSaveID, nAutoSaveLimit);
}

// Suspends.

bool CExtension::VL_SuspendPocketV5(void* pvContext, VXServer pServer, VXDateTimeV5* pResumeTime) {
  return SuspendPocket(Helper_GetServerPocket(pServer), pResumeTime);
}

bool CExtension::VL2_SuspendPocket(void* pvContext, VX2Server pServer, VX2DateTime* pResumeTime) {
  // The time is passed on without a cast, so a VX2DateTime pointer has to stay convertible to a
  // VXDateTimeV5 pointer.
  return SuspendPocket(HelperVL2_GetServerPocket(pServer), pResumeTime);
}

// Logging: every module line reaches the outputs unchanged, at the module's own level.

bool CExtension::VL2_Log(void* pvContext, int nLevel, const VX2Char* szFunction, const VX2Char* szFile, int nLine,
                         const VX2Char* szMessage) {
  // Without an installed logger the line is dropped, and the module learns of it through false.
  if (!CLogger::IsInstalled()) return false;
  // Each missing text becomes an empty one, so a module may leave out function, file or message.
  // nLevel is passed on without a range check.
  CLogger::LogMessage(&VELMORA_EXTENSION, nLevel, szFunction != nullptr ? szFunction : "",
                      szFile != nullptr ? szFile : "", nLine, szMessage != nullptr ? szMessage : "");
  return true;
}

// Exit and failure codes.

bool CExtension::VL2_SetClientExitCode(void* pvContext, VX2Client pClient, int nCode) {
  // The getter turns a null handle into a null pocket, so the single test below covers both a
  // missing handle and a handle without a pocket.
  CExtPocket* pPocket = HelperVL2_GetClientPocket(pClient);
  if (BW_IS_NULL(pPocket)) return false;
  return pPocket->SetClientExitCode(nCode);
}

bool CExtension::VL2_SetServerExitCode(void* pvContext, VX2Server pServer, int nCode) {
  CExtPocket* pPocket = HelperVL2_GetServerPocket(pServer);
  if (BW_IS_NULL(pPocket)) return false;
  return pPocket->SetServerExitCode(nCode);
}

// Takes the same path as the exit code but ends in a separate setter of the pocket. The code is
// passed on unchanged, and the pocket's answer is the result.
bool CExtension::VL2_SetClientFailErrorCode(void* pvContext, VX2Client pClient, int nCode) {
  CExtPocket* pPocket = HelperVL2_GetClientPocket(pClient);
  if (BW_IS_NULL(pPocket)) return false;
  return pPocket->SetClientFailErrorCode(nCode);
}

bool CExtension::VL2_SetServerFailErrorCode(void* pvContext, VX2Server pServer, int nCode) {
  CExtPocket* pPocket = HelperVL2_GetServerPocket(pServer);
  if (BW_IS_NULL(pPocket)) return false;
  return pPocket->SetServerFailErrorCode(nCode);
}
