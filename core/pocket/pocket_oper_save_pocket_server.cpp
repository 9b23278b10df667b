/*
 * Runs a save for a pocket server as an operation that watches another operation. The first
 * Perform queues the real save and sends the "saving" message; later ones read its status and,
 * once it has finished, send the "saved" message. m_pSaveOperation holds the reference to that
 * save and also tells the first turn from the later ones.
 */
#include "core/pocket/pocket_oper_save_pocket_server.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/pocket/pocket_oper_save.h"
#include "core/pocket/pocket_server.h"

CPocketOperSavePocketServer::~CPocketOperSavePocketServer() { ReleaseSave(); }

void CPocketOperSavePocketServer::ReleaseSave() {
  // Clearing the pointer makes a repeated call harmless, as happens when the destructor runs after
  // MarkFinished or MarkFailed.
  if (m_pSaveOperation == nullptr) return;
  m_pSaveOperation->Release();
  m_pSaveOperation = nullptr;
}

void CPocketOperSavePocketServer::MarkFinished() {
  // The save is let go before the base class marks the end, so whoever sees this operation ended
  // finds it no longer holding the save.
  ReleaseSave();
  CVelmoraOperation::MarkFinished();
}

void CPocketOperSavePocketServer::MarkFailed() {
  ReleaseSave();
  CVelmoraOperation::MarkFailed();
}

// pPocketServer must not be null. Once the save has been created, rpSaveOperation stays set even
// if queueing fails, so the caller has to release it in both cases.
bool CPocketOperSavePocketServer::QueueSave(CPocketServer* pPocketServer, int nSaveID,
                                            CPocketOperSave*& rpSaveOperation) {
  const CVelmoraOperationQueuePtr spQueue = pPocketServer->GetOperationQueue();
  if (BW_IS_NULL(spQueue)) return false;
  CPocketPtr spPocket = pPocketServer->GetPocket();
  if (BW_IS_NULL(spPocket)) return false;
  const CBWString strPocketID = spPocket->GetPocketID();
  if (BW_CHECK_FAILED(!strPocketID.empty())) return false;
  BW_LOG_INFO(VELMORA, "Starting save with pocket ID '%s'", strPocketID.c_str());
  rpSaveOperation = CPocketOperSave::Create(spPocket, PLAYABLE_TYPE_SAVE, strPocketID, CBWString(), nSaveID, 0);
  if (BW_CREATE_FAILED(rpSaveOperation)) return false;
  if (!spQueue->QueueOperation(rpSaveOperation)) {
    BW_REPORT(ReportCallFailed, "spQueue->QueueOperation(m_pSaveOperation)");
    return false;
  }
  return true;
}

bool CPocketOperSavePocketServer::Perform() {
  if (BW_IS_NULL(m_pPocketServer)) return false;
  if (m_pSaveOperation == nullptr) {
    if (!QueueSave(m_pPocketServer, m_nSaveID, m_pSaveOperation)) return false;
    CPocketDispatchMessagePtr spMsg = CPocketDispatchMsg_PocketSaving::Create();
    if (BW_CALL_FAILED(m_pPocketServer->SendDispatchMessage(spMsg))) return false;
    return true;
  }
  const int nStatus = m_pSaveOperation->GetStatus();
  switch (nStatus) {
    case OPER_STATUS_RUNNING:
      // Returns instead of waiting, which leaves the queue's worker free to run the save itself.
      return true;
    case OPER_STATUS_FINISHED: {
      // Hash and path must be read before MarkFinished, which releases the save and clears the
      // pointer. With the pointer cleared, a further Perform would count as a first turn and queue
      // another save.
      CPocketDispatchMessagePtr spMsg = CPocketDispatchMsg_PocketSaved::Create(m_pSaveOperation->GetNewPlayableHash(),
                                                                               m_pSaveOperation->GetNewPlayablePath());
      if (BW_CREATE_FAILED(spMsg)) return false;
      if (BW_CALL_FAILED(m_pPocketServer->SendDispatchMessage(spMsg))) return false;
      MarkFinished();
      return true;
    }
    case OPER_STATUS_FAILED:
      BW_LOG_ERROR(VELMORA, "Failed to save pocket.");
      return false;
    default:
      BW_LOG_ERROR(VELMORA, "Unexpected save operation status %d.", nStatus);
      return false;
  }
}
