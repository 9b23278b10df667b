/*
 * Saves the pocket and then reports it suspended, over repeated Perform calls. The first call sets
 * the SUSPENDING status and queues a save; later calls poll that save and return true while it
 * runs. Once it finishes, its hash and path go to the controller.
 */
#include "core/pocket/pocket_oper_suspend.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/pocket/pocket_oper_save.h"
#include "core/pocket/pocket_oper_save_pocket_server.h"
#include "core/pocket/pocket_server.h"

CPocketOperSuspend::~CPocketOperSuspend() {
  // Drops the reference obtained from QueueSave; there is none if Perform never got as far as
  // queuing a save.
  if (m_pSaveOperation != nullptr) m_pSaveOperation->Release();
}

bool CPocketOperSuspend::Perform() {
  if (BW_IS_NULL(m_pPocketServer)) return false;
  if (m_pSaveOperation == nullptr) {
    if (BW_CALL_FAILED(m_pPocketServer->SetPocketStatus(POCKET_SERVER_STATUS_SUSPENDING))) return false;
    return CPocketOperSavePocketServer::QueueSave(m_pPocketServer, -1, m_pSaveOperation);
  }
  const int nStatus = m_pSaveOperation->GetStatus();
  switch (nStatus) {
    case OPER_STATUS_RUNNING:
      return true;
    case OPER_STATUS_FINISHED: {
      CPocketDispatchMessagePtr spMsg = CPocketDispatchMsg_PocketSuspended::Create(
          m_pSaveOperation->GetNewPlayableHash(), m_pSaveOperation->GetNewPlayablePath());
      if (BW_CREATE_FAILED(spMsg)) return false;
      if (BW_CALL_FAILED(m_pPocketServer->SendDispatchMessage(spMsg))) return false;
      // Marked only after the message was accepted: a failed send returns false and leaves the
      // operation unfinished.
      MarkFinished();
      return true;
    }
    case OPER_STATUS_FAILED:
      BW_LOG_ERROR(VELMORA, "Failed to save pocket to be suspended.");
      return false;
    default:
      BW_LOG_ERROR(VELMORA, "Unexpected save operation status %d.", nStatus);
      return false;
  }
}
