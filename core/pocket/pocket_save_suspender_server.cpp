/*
 * Passes a module's save and suspend requests to the server and lets the server withdraw while
 * requests may still arrive. Each request builds a CRequest, which copies the server pointer and
 * raises a count under the mutex, and whose destructor lowers the count. DetachServer clears the
 * pointer, so new requests find null, then waits for the count to reach zero.
 */
#include "core/pocket/pocket_save_suspender_server.h"

#include "common/logging/verify.h"
#include "core/pocket/pocket_resume_time.h"
#include "core/pocket/pocket_server.h"

std::shared_ptr<CPocketSaveSuspender_Server> CPocketSaveSuspender_Server::Create(CPocketServer* pPocketServer) {
  if (BW_IS_NULL_ARG(pPocketServer)) return nullptr;
  return std::make_shared<CPocketSaveSuspender_Server>(pPocketServer);
}

void CPocketSaveSuspender_Server::DetachServer() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_pPocketServer = nullptr;
  // The wait releases the mutex while it sleeps, so requests under way can take it in End; with
  // none under way it returns at once.
  m_cvNoRequests.wait(lock, [this] { return m_nRequests == 0; });
}

CPocketSaveSuspender_Server::CRequest::CRequest(CPocketSaveSuspender_Server& rSuspender, CPocket* pPocket)
    : m_rSuspender(rSuspender) {
  if (BW_IS_NULL_ARG(pPocket)) return;
  {
    std::lock_guard<std::mutex> lock(m_rSuspender.m_mutex);
    m_pPocketServer = m_rSuspender.m_pPocketServer;
    if (m_pPocketServer == nullptr) return;  // the server went: "no" at once
    ++m_rSuspender.m_nRequests;
  }
  // The mutex is free again here, and the raised count alone keeps DetachServer from returning. A
  // foreign pocket ends the request at once, which leaves Server() null.
  if (!BW_CHECK_FAILED(m_pPocketServer->GetPocket().get() == pPocket)) return;
  End();
}

CPocketSaveSuspender_Server::CRequest::~CRequest() { End(); }

void CPocketSaveSuspender_Server::CRequest::End() {
  // A refused request holds no server by now, so the destructor's call must not lower the count
  // again.
  if (m_pPocketServer == nullptr) return;
  m_pPocketServer = nullptr;
  std::lock_guard<std::mutex> lock(m_rSuspender.m_mutex);
  if (--m_rSuspender.m_nRequests == 0) m_rSuspender.m_cvNoRequests.notify_all();
}

CVelmoraOperation* CPocketSaveSuspender_Server::SavePocketServer(CPocket* pPocket, PlayableType, const CBWString&,
                                                                 const CBWString&, int nSaveID, int) {
  const CRequest objRequest(*this, pPocket);
  if (objRequest.Server() == nullptr) return nullptr;
  CVelmoraOperation* pOperation = objRequest.Server()->SavePocket(nSaveID);
  if (BW_CREATE_FAILED(pOperation)) return nullptr;
  return pOperation;
}

bool CPocketSaveSuspender_Server::SuspendPocketServer(CPocket* pPocket, ExtDateTime* pAutoResumeTime) {
  const CRequest objRequest(*this, pPocket);
  CPocketServer* pPocketServer = objRequest.Server();
  if (pPocketServer == nullptr) return false;
  if (pAutoResumeTime == nullptr) return !BW_CALL_FAILED(pPocketServer->RequestSuspend(nullptr));
  PocketResumeTime tpResume;
  if (BW_CALL_FAILED(PocketResumeTimeFromExt(*pAutoResumeTime, tpResume))) return false;
  return !BW_CALL_FAILED(pPocketServer->RequestSuspend(&tpResume));
}
