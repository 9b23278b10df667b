#include "core/pocket/pocket_save_suspender_server.h"

#include "common/logging/verify.h"
#include "core/pocket/pocket_resume_time.h"
#include "core/pocket/pocket_server.h"

std::shared_ptr<CPocketSaveSuspender_Server> CPocketSaveSuspender_Server::Create(CPocketServer* pPocketServer) {
  if (BW_IS_NULL_ARG(pPocketServer)) return nullptr;
  return std::make_shared<CPocketSaveSuspender_Server>(pPocketServer);
}

CPocketServer* CPocketSaveSuspender_Server::ServerOf(CPocket* pPocket) const {
  if (BW_IS_NULL_ARG(pPocket)) return nullptr;
  CPocketServer* pPocketServer = m_pPocketServer.load();
  if (BW_IS_NULL(pPocketServer)) return nullptr;
  if (BW_CHECK_FAILED(pPocketServer->GetPocket().get() == pPocket)) return nullptr;
  return pPocketServer;
}

CVelmoraOperation* CPocketSaveSuspender_Server::SavePocketServer(CPocket* pPocket, PlayableType, const CBWString&,
                                                                 const CBWString&, int nSaveID, int) {
  CPocketServer* pPocketServer = ServerOf(pPocket);
  if (pPocketServer == nullptr) return nullptr;
  CVelmoraOperation* pOperation = pPocketServer->SavePocket(nSaveID);
  if (BW_CREATE_FAILED(pOperation)) return nullptr;
  return pOperation;
}

bool CPocketSaveSuspender_Server::SuspendPocketServer(CPocket* pPocket, ExtDateTime* pAutoResumeTime) {
  CPocketServer* pPocketServer = ServerOf(pPocket);
  if (pPocketServer == nullptr) return false;
  if (pAutoResumeTime == nullptr) return !BW_CALL_FAILED(pPocketServer->RequestSuspend(nullptr));
  PocketResumeTime tpResume;
  if (BW_CALL_FAILED(PocketResumeTimeFromExt(*pAutoResumeTime, tpResume))) return false;
  return !BW_CALL_FAILED(pPocketServer->RequestSuspend(&tpResume));
}
