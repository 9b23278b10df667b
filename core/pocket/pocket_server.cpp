/*
 * Runs one pocket as a state machine: StartPocket enters DOWNLOADING, and repeated
 * UpdatePocketServer calls carry it through DOWNLOADED and LAUNCHING to READY, when session and
 * attribute calls are accepted. Status changes and errors go to the controller through the
 * gateway, so AttachGateway has to come before StartPocket. The petition thread, the queue's
 * worker and module threads also enter here: the status and the gateway pointer are atomic, and
 * mutexes guard the handover of the pocket, the queue and the download progress.
 * StopBackgroundWork has to end those entries before the server or the gateway goes.
 */
#include "core/pocket/pocket_server.h"

#include <cstdarg>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/content_locator.h"
#include "core/model/content_path.h"
#include "core/model/cw_product_ref.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/pocket/pocket_oper_save_pocket_server.h"
#include "core/pocket/pocket_oper_suspend.h"
#include "core/pocket/pocket_save_suspender_server.h"
#include "core/pocket/pocket_server_gateway.h"
#include "core/protocol/librarian_req_authorize_install_cw_product_ref.h"

// The constructor has no way to return a failure, so the memcache connection is tested here; an
// unconnected server is destroyed again and the caller gets an empty pointer.
CPocketServerPtr CPocketServer::Create(CLibrarianUserPtr spLibrarian, const CBWString& rStrMemCacheAddress) {
  if (BW_IS_NULL_ARG(spLibrarian)) return CPocketServerPtr();
  CPocketServerPtr spServer(new CPocketServer(std::move(spLibrarian), rStrMemCacheAddress));
  if (!spServer->m_objMemCache.IsConnected()) {
    BW_LOG_ERROR(VELMORA, "Pocket server failed to connect to memcache at address %s", rStrMemCacheAddress.c_str());
    return CPocketServerPtr();
  }
  return spServer;
}

CPocketServer::CPocketServer(CLibrarianUserPtr spLibrarian, const CBWString& rStrMemCacheAddress)
    : m_spLibrarian(std::move(spLibrarian)), m_objMemCache(rStrMemCacheAddress) {
  m_spPocketSuspender = CPocketSaveSuspender_Server::Create(this);
}

CPocketServer::~CPocketServer() {
  StopBackgroundWork();
  // Once the queue has ended nothing but this server holds the pocket (see
  // CPocketOperSavePocketServer), so the module's server is stopped and destroyed, and the
  // module's cleanup called, here on the host's thread, never on a thread of the module's.
  CPocketPtr spPocket;
  {
    std::lock_guard<std::mutex> lock(m_mutexPocket);
    // Only the swap happens under the lock. The local pocket is destroyed at the end of the
    // destructor's body, when the mutex is free and the server's members still exist, so cleanup
    // code that takes m_mutexPocket can't deadlock.
    spPocket.swap(m_spPocket);
  }
}

void CPocketServer::StopBackgroundWork() {
  // The module's threads, the petition thread and the queue's worker reach this server and
  // its gateway: all are done with them before either goes away. A module's request that
  // comes later is refused at once. The queue is ended here, not by its last release, which
  // a module's request on the worker (a quit, a save) may hold for a moment.
  if (m_spPocketSuspender) m_spPocketSuspender->DetachServer();
  m_objDownloadThread.Stop();
  // The queue is taken out under the lock but ended outside it, because an operation still running
  // may call GetPocket, which needs the same mutex. From the swap on, SavePocket and SuspendPocket
  // find no queue and refuse, and a second call of this method skips the ending.
  CVelmoraOperationQueuePtr spQueue;
  {
    std::lock_guard<std::mutex> lock(m_mutexPocket);
    spQueue.swap(m_spOperQueue);
  }
  if (spQueue) BW_CALL_FAILED(spQueue->End());
}

// The returned pointer is a reference of its own, taken under the lock, so the caller can go on
// using the pocket after the destructor has swapped out the member.
CPocketPtr CPocketServer::GetPocket() const {
  std::lock_guard<std::mutex> lock(m_mutexPocket);
  return m_spPocket;
}

CVelmoraOperationQueuePtr CPocketServer::GetOperationQueue() const {
  std::lock_guard<std::mutex> lock(m_mutexPocket);
  return m_spOperQueue;
}

// ---- Start, download and launch

bool CPocketServer::StartPocket(const CPocketServerStartInfo& rStartInfo) {
  if (BW_IS_NULL(m_spLibrarian)) return false;
  if (BW_IS_NULL(m_spPocketSuspender)) return false;
  // A second start is reported but returns true, and the start info of the first one stays in
  // force. The status never returns to INIT in this code, so a server object runs one pocket in
  // its life.
  if (m_eStatus != POCKET_SERVER_STATUS_INIT) {
    BW_REPORT(ReportCheckFailed, "m_eStatus == POCKET_SERVER_STATUS_INIT");
    BW_LOG_ERROR(VELMORA, "Already running a pocket.");
    return true;
  }
  if (BW_CHECK_FAILED(m_spPocket == nullptr)) return false;
  if (BW_CHECK_FAILED(m_spOperQueue == nullptr)) return false;
  if (BW_CALL_FAILED(SetPocketStatus(POCKET_SERVER_STATUS_DOWNLOADING))) return false;
  m_objStartInfo = rStartInfo;
  return true;
}

// Does at most one step per call and has to be called again until READY. A download that is
// already finished still takes one call to reach DOWNLOADED, the next to reach LAUNCHING, and one
// or more to launch. False means that the step failed; states with nothing to do, FAILED among
// them, return true.
bool CPocketServer::UpdatePocketServer() {
  switch (m_eStatus.load()) {
    case POCKET_SERVER_STATUS_DOWNLOADING:
      return !BW_CALL_FAILED(DownloadContent());
    case POCKET_SERVER_STATUS_DOWNLOADED:
      BW_CALL_FAILED(SetPocketStatus(POCKET_SERVER_STATUS_LAUNCHING));
      return true;
    case POCKET_SERVER_STATUS_LAUNCHING:
      return !BW_CALL_FAILED(LaunchPocket());
    default:
      return true;
  }
}

bool CPocketServer::DownloadContent() {
  // The first call starts the petition thread; later calls skip this block and just look at the
  // progress that the thread's callback has stored.
  if (!m_objDownloadThread.IsStarted()) {
    BW_LOG_INFO(VELMORA, "Starting download thread.");
    const CCWProductRef objProductRef =
        CCWProductRef::CreateForPlayableHash(m_objStartInfo.GetProductName(), m_objStartInfo.GetPlayableHash());
    CLibrarianReq_PetitionPtr spRequest = CLibrarianReq_AuthorizeInstallCWProductRef::Create(
        objProductRef, m_objStartInfo.GetCWConnectData(), m_objStartInfo.ForceUpdate());
    if (BW_CREATE_FAILED(spRequest)) return false;
    if (BW_CALL_FAILED(m_objDownloadThread.Start(m_spLibrarian, spRequest, &CPocketServer::DownloadStatusCallback, this,
                                                 MAX_LIBRARIAN_RETRY_COUNT, TIME_REQUEST_DELAY)))
      return false;
  }
  CChangePlanStatus objStatus;
  GetDownloadProgress(objStatus);
  // The step to DOWNLOADED is made here, by the caller of UpdatePocketServer, and not by the
  // callback. A failed download never shows FINISHED, so this line can't overwrite the FAILED
  // status set on the petition thread.
  if (objStatus.GetState() == CHANGE_STATE_FINISHED) BW_CALL_FAILED(SetPocketStatus(POCKET_SERVER_STATUS_DOWNLOADED));
  return true;
}

// Runs on the petition thread with the server as its raw context pointer, which is why that thread
// is stopped before the server is destroyed. It returns false for both end states, finished and
// error, and true for every other state.
bool CPocketServer::DownloadStatusCallback(void* pContext, const CChangePlanStatus& rStatus) {
  auto* pPocketServer = static_cast<CPocketServer*>(pContext);
  if (BW_IS_NULL_ARG(pPocketServer)) return false;
  pPocketServer->SetDownloadProgress(rStatus);
  switch (rStatus.GetState()) {
    case CHANGE_STATE_FINISHED:
      return false;
    case CHANGE_STATE_ERROR:
      BW_CALL_FAILED(pPocketServer->SetPocketStatus(POCKET_SERVER_STATUS_FAILED));
      return false;
    default:
      return true;
  }
}

// Copies the whole status under its own mutex, so a reader never sees one half-written by the
// petition thread and doesn't hold up users of the pocket's mutex.
bool CPocketServer::GetDownloadProgress(CChangePlanStatus& rStatus) {
  std::lock_guard<std::mutex> lock(m_mutexDownloadStatus);
  rStatus = m_objDownloadStatus;
  return true;
}

bool CPocketServer::SetDownloadProgress(const CChangePlanStatus& rStatus) {
  std::lock_guard<std::mutex> lock(m_mutexDownloadStatus);
  m_objDownloadStatus = rStatus;
  return true;
}

bool CPocketServer::CreateAndStartPocket() {
  const CBWString& rStrHash = m_objStartInfo.GetPlayableHash();
  CContentLocator objLocator(m_objStartInfo.GetContentDir());
  CProductPtr spProduct = CProduct::CreateFromContentDir(objLocator, m_objStartInfo.GetProductName());
  if (BW_CREATE_FAILED(spProduct)) return false;
  BW_LOG_INFO(VELMORA, "Product file: %s", spProduct->GetFullFilename().c_str());
  // With saves in the product's subdirectory, the product is loaded without them and just the one
  // save named by the hash is added, if the product doesn't already have that playable. Otherwise
  // LOAD_SAVES brings them in with the product.
  if (CProduct::IsSavesInProductSubdirectory(CProduct::ms_eSavesLocation)) {
    if (BW_CALL_FAILED(spProduct->LoadProduct(0))) return false;
    if (!spProduct->GetPlayableByHash(rStrHash)) {
      // The hash names the save's folder: only a content hash may.
      if (!IsValidContentHash(rStrHash)) {
        // There is no return here: nothing was loaded, so the lookup below finds no playable
        // either and sends the controller the error.
        BW_LOG_ERROR(VELMORA, "Refused playable hash '%s': not 64 lowercase hexadecimal characters.", rStrHash.c_str());
      } else {
        BW_LOG_INFO(VELMORA, "Loading playable by hash: %s", rStrHash.c_str());
        if (BW_CALL_FAILED(spProduct->LoadSavePlayableFromHash(rStrHash))) return false;
      }
    }
  } else if (BW_CALL_FAILED(spProduct->LoadProduct(CProduct::LOAD_SAVES))) {
    return false;
  }
  CPlayablePtr spPlayable = spProduct->GetPlayableByHash(rStrHash);
  if (BW_IS_NULL(spPlayable)) {
    SendError("Couldn't find playable hash '%s' in product.", rStrHash.c_str());
    return false;
  }
  CPlayableDesc objDesc;
  spPlayable->GetPlayableDesc(objDesc);
  BW_LOG_INFO(VELMORA, "----- Starting Pocket -----");
  BW_LOG_INFO(VELMORA, "Pocket ID:        %s", m_objStartInfo.GetPocketID().c_str());
  BW_LOG_INFO(VELMORA, "Product:          %s", objDesc.GetProduct().c_str());
  BW_LOG_INFO(VELMORA, "Release:          %s", objDesc.GetRelease().ToString().c_str());
  BW_LOG_INFO(VELMORA, "Playable Owner:   %s", objDesc.GetOwner().c_str());
  BW_LOG_INFO(VELMORA, "Playable Type:    %s", ToString(objDesc.GetType()).c_str());
  BW_LOG_INFO(VELMORA, "Playable Name:    %s", objDesc.GetName().c_str());
  BW_LOG_INFO(VELMORA, "Playable Version: %s", objDesc.GetVersion().ToString().c_str());
  BW_LOG_INFO(VELMORA, "Playable Params:  %s", spPlayable->GetParameters().c_str());
  BW_LOG_INFO(VELMORA, "Locale Name:      %s", m_objStartInfo.GetLocale().c_str());
  BW_LOG_INFO(VELMORA, "---------------------------");
  CVelmoraOperationQueuePtr spQueue = CVelmoraOperationQueue::Create();
  if (BW_CREATE_FAILED(spQueue)) return false;
  {
    std::lock_guard<std::mutex> lock(m_mutexPocket);
    // Stored before the pocket is created, so that StopBackgroundWork still finds and ends the
    // queue if a later step fails.
    m_spOperQueue = spQueue;
  }
  CPocketPtr spPocket = CPocket::Create(spQueue, spPlayable, m_objStartInfo.GetLocale(), m_objStartInfo.GetListenHost(),
                                        static_cast<unsigned int>(m_objStartInfo.GetListenPort()), m_spLibrarian);
  if (BW_CREATE_FAILED(spPocket)) return false;
  // Set before the server starts, so the hook is in place by the time the module can ask for a
  // save or a suspend.
  spPocket->SetSaveSuspender(m_spPocketSuspender);
  if (BW_CALL_FAILED(spPocket->StartServer())) return false;
  // Locked only now, so the mutex isn't held while the pocket starts. A failed start returns
  // earlier and leaves m_spPocket null.
  std::lock_guard<std::mutex> lock(m_mutexPocket);
  m_spPocket = spPocket;
  return true;
}

bool CPocketServer::LaunchPocket() {
  // The first call creates and starts the pocket; later calls find it and go on to poll its
  // status.
  if (!m_spPocket && !CreateAndStartPocket()) return false;
  const ExtRunStatus eRunStatus = m_spPocket->GetServerStatus();
  // The status stays LAUNCHING, so the next UpdatePocketServer call comes back here.
  if (eRunStatus == EXT_RUN_STATUS_STARTING) return true;
  if (eRunStatus != EXT_RUN_STATUS_RUNNING) {
    BW_LOG_ERROR(VELMORA, "Server failed to start.");
    return false;
  }
  // The ID is set before READY is announced, because READY is what opens the session calls.
  void* pOperSetPocketID = m_spPocket->SetPocketId(m_objStartInfo.GetPocketID());
  if (BW_CREATE_FAILED(pOperSetPocketID)) {
    // Reported; the game runs without knowing its ID.
  } else {
    BW_CALL_FAILED(m_spPocket->FinishVXOperation(pOperSetPocketID));
  }
  if (BW_CALL_FAILED(SetPocketStatus(POCKET_SERVER_STATUS_READY))) return false;
  BW_CALL_FAILED(UpdatePocketInfo());
  return true;
}

// ---- Stop, exit, suspend and save

bool CPocketServer::StopPocket() {
  // Without a gateway this returns false before touching the pocket, which then goes on running.
  CPocketServerGateway* pGateway = m_pGateway.load();
  if (BW_IS_NULL(pGateway)) return false;
  pGateway->StopRunning();
  // Leaving READY makes CheckReadyForSession refuse new session calls while the module's server is
  // being stopped.
  BW_CALL_FAILED(SetPocketStatus(POCKET_SERVER_STATUS_STOPPING));
  if (m_spPocket) {
    BW_CALL_FAILED(m_spPocket->StopServer());
    BW_CALL_FAILED(m_spPocket->WaitOnStopServer());
  }
  BW_CALL_FAILED(SetPocketStatus(POCKET_SERVER_STATUS_STOPPED));
  BW_CALL_FAILED(UpdatePocketInfo());
  return true;
}

// Unlike StopPocket, this stops the pocket before the gateway, sends no status and goes on if
// either is missing. It waits only when the stop request was accepted, as otherwise there may be
// nothing to wait for.
bool CPocketServer::Exit() {
  if (!BW_IS_NULL(m_spPocket)) {
    if (!BW_CALL_FAILED(m_spPocket->StopServer())) BW_CALL_FAILED(m_spPocket->WaitOnStopServer());
  }
  CPocketServerGateway* pGateway = m_pGateway.load();
  if (!BW_IS_NULL(pGateway)) pGateway->StopRunning();
  return true;
}

bool CPocketServer::SuspendPocket() {
  const CVelmoraOperationQueuePtr spQueue = GetOperationQueue();
  if (BW_IS_NULL(spQueue)) return false;
  BW_LOG_INFO(VELMORA, "Suspending....");
  // True means only that the operation was queued. The status changes to SUSPENDING when the
  // worker first performs it, and the outcome reaches the controller as a message.
  if (BW_CALL_FAILED(spQueue->QueueAndForgetOperation(new CPocketOperSuspend(this)))) return false;
  return true;
}

// On success the caller owns a reference to the operation and has to release it, after following
// its status if it wants the result.
CVelmoraOperation* CPocketServer::SavePocket(int nSaveID) {
  // Also called from the module's threads, while the server may be stopping: the queue is
  // held until the operation is on it (or refused by a queue that has ended).
  const CVelmoraOperationQueuePtr spQueue = GetOperationQueue();
  if (BW_IS_NULL(spQueue)) return nullptr;
  if (BW_IS_NULL(GetPocket())) return nullptr;
  CVelmoraOperation* pOperation = new CPocketOperSavePocketServer(this, nSaveID);
  if (!spQueue->QueueOperation(pOperation)) {
    // A refused operation is on no queue, so the creator's reference is dropped here.
    pOperation->Release();
    pOperation = nullptr;
  }
  if (BW_CREATE_FAILED(pOperation)) return nullptr;
  return pOperation;
}

bool CPocketServer::SavePocket() {
  CVelmoraOperation* pOperation = SavePocket(-1);
  if (BW_IS_NULL(pOperation)) return false;
  // Nobody follows this save, so the caller's reference is given up at once; the queued operation
  // carries on without it.
  pOperation->Release();
  return true;
}

// ---- Sessions and attributes

bool CPocketServer::CheckReadyForSession() {
  if (BW_CHECK_FAILED(m_eStatus == POCKET_SERVER_STATUS_READY)) return false;
  if (BW_IS_NULL(m_spPocket)) return false;
  return true;
}

// Blocks until the module's operation ends. A failure goes to the controller as an error message
// and not to the caller, since the result is true either way.
bool CPocketServer::FinishSessionOperation(void* pvOperation, const CBWString& rStrError) {
  const bool bFinished = m_spPocket->WaitOnVXOperation(pvOperation);
  if (BW_CHECK_FAILED(bFinished)) SendError(rStrError);
  return true;
}

// The session and attribute calls share one pattern: check the arguments, require READY, start the
// module's operation, wait for it, then update the pocket info. False means that the operation was
// never started; once it was, a failure shows up only in the error sent by FinishSessionOperation.
bool CPocketServer::AddUserSession(const CBWString& rStrSessionToken, const CBWString& rStrUserName) {
  if (BW_CHECK_FAILED(!rStrSessionToken.empty())) return false;
  if (BW_CHECK_FAILED(!rStrUserName.empty())) return false;
  if (!CheckReadyForSession()) return false;
  void* pOperJoinSession = m_spPocket->Join(rStrUserName, rStrSessionToken);
  if (BW_CREATE_FAILED(pOperJoinSession)) return false;
  FinishSessionOperation(pOperJoinSession,
                         CBWString::FormatString("Failed to join session token %s (name: %s) to session.",
                                                 rStrSessionToken.c_str(), rStrUserName.c_str()));
  BW_LOG_INFO(VELMORA, "Added session %s for %s", rStrUserName.c_str(), rStrSessionToken.c_str());
  BW_CALL_FAILED(UpdatePocketInfo());
  return true;
}

bool CPocketServer::RemoveUserSession(const CBWString& rStrSessionToken) {
  if (BW_CHECK_FAILED(!rStrSessionToken.empty())) return false;
  if (!CheckReadyForSession()) return false;
  void* pOperRemoveSession = m_spPocket->Leave(rStrSessionToken);
  if (BW_CREATE_FAILED(pOperRemoveSession)) return false;
  FinishSessionOperation(
      pOperRemoveSession,
      CBWString::FormatString("Failed to remove session with token %s from pocket.", rStrSessionToken.c_str()));
  BW_CALL_FAILED(UpdatePocketInfo());
  return true;
}

// Only the name must be non-empty; an empty value is passed on to the module as it is.
bool CPocketServer::SetServerAttribute(const CBWString& rStrAttrName, const CBWString& rStrAttrValue) {
  if (BW_CHECK_FAILED(!rStrAttrName.empty())) return false;
  if (!CheckReadyForSession()) return false;
  void* pOperSetUserAttrib = m_spPocket->SetServerAttrValue(rStrAttrName, rStrAttrValue);
  if (BW_CREATE_FAILED(pOperSetUserAttrib)) return false;
  FinishSessionOperation(pOperSetUserAttrib, CBWString::FormatString("Failed to set server attribute %s to '%s'.",
                                                                     rStrAttrName.c_str(), rStrAttrValue.c_str()));
  BW_CALL_FAILED(UpdatePocketInfo());
  return true;
}

bool CPocketServer::SetUserAttribute(const CBWString& rStrSessionToken, const CBWString& rStrAttrName,
                                     const CBWString& rStrAttrValue) {
  if (BW_CHECK_FAILED(!rStrSessionToken.empty())) return false;
  if (BW_CHECK_FAILED(!rStrAttrName.empty())) return false;
  if (!CheckReadyForSession()) return false;
  void* pOperSetUserAttrib = m_spPocket->SetUserAttrValue(rStrSessionToken, rStrAttrName, rStrAttrValue);
  if (BW_CREATE_FAILED(pOperSetUserAttrib)) return false;
  FinishSessionOperation(
      pOperSetUserAttrib,
      CBWString::FormatString("Failed to set user attribute %s for session %s to '%s'.", rStrAttrName.c_str(),
                              rStrSessionToken.c_str(), rStrAttrValue.c_str()));
  BW_CALL_FAILED(UpdatePocketInfo());
  return true;
}

// ---- Messages to the controller

bool CPocketServer::SendError(const CBWString& rStrMessage) {
  // The text is logged as an argument and never as the format, so percent signs in user names or
  // attribute values stay plain characters.
  BW_LOG_ERROR(VELMORA, "Server Error: %s", rStrMessage.c_str());
  if (BW_CALL_FAILED(SendDispatchMessage(CPocketDispatchMsg_PocketError::Create(rStrMessage)))) return false;
  return true;
}

// A lone string literal also selects this overload, so a percent sign in it has to be doubled. A
// CBWString goes to the other one.
bool CPocketServer::SendError(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  const CBWString strMessage = CBWString::FormatString(szFormat, args);
  va_end(args);
  return SendError(strMessage);
}

// Callers pass the result of Create directly, so a message that couldn't be created is caught by
// this first check.
bool CPocketServer::SendDispatchMessage(CPocketDispatchMessagePtr spMsg) {
  if (BW_IS_NULL_ARG(spMsg)) return false;
  // Loaded once, so the null check and the call use the same pointer even if DetachGateway runs in
  // between. The pointer doesn't keep the gateway alive.
  CPocketServerGateway* pGateway = m_pGateway.load();
  if (BW_IS_NULL(pGateway)) return false;
  if (BW_CALL_FAILED(pGateway->SendDispatchMessage(spMsg))) return false;
  return true;
}

// Only sends the request, with a null time when no automatic resume is wanted. Nothing is saved
// and the status stays as it is until SuspendPocket is called.
bool CPocketServer::RequestSuspend(const PocketResumeTime* pAutoResumeTime) {
  if (BW_CALL_FAILED(SendDispatchMessage(CPocketDispatchMsg_RequestSuspend::Create(pAutoResumeTime)))) return false;
  return true;
}

bool CPocketServer::SetPocketStatus(PocketServerStatus eStatus) {
  // Stored before sending, so the new state holds even when this returns false; false means just
  // that the message didn't go out.
  m_eStatus = eStatus;
  if (BW_CALL_FAILED(SendDispatchMessage(CPocketDispatchMsg_PocketStatus::Create(eStatus)))) return false;
  return true;
}

bool CPocketServer::AttachGateway(CPocketServerGateway* pGateway) {
  if (BW_IS_NULL_ARG(pGateway)) return false;
  m_pGateway = pGateway;
  return true;
}

// Clears the pointer without waiting for a send under way on another thread, so StopBackgroundWork
// has to come first if the gateway is about to be destroyed.
bool CPocketServer::DetachGateway() {
  m_pGateway = nullptr;
  return true;
}
