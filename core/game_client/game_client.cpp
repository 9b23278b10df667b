#include "core/game_client/game_client.h"

#include <cstdio>
#include <thread>

#include "common/json/json_helpers.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/pocket_desc_loader.h"
#include "core/model/cw_product_ref.h"
#include "core/pocket/pocket_oper_start.h"
#include "core/protocol/librarian_req_play_cw_product_ref.h"
#include "core/protocol/librarian_user.h"
#include "core/protocol/link_message_receive.h"
#include "core/protocol/link_socket_options.h"
#include "core/warehouse/cw_connect_data.h"

namespace {
constexpr int kPollTimeoutMs = 10;
constexpr auto kContentWaitStep = std::chrono::milliseconds(100);
constexpr int kDefaultLibrarianPort = -1;
constexpr int kReconnectIntervalMs = 24 * 60 * 60 * 1000;
// At most the link's receive high-water mark: all that can be waiting at once.
constexpr int kMaxMessagesReadBeforeTimeOut = 1000;
}  // namespace

CGameClientPtr CGameClient::Create(int nPort, Duration tdReplyTimeout) {
  std::unique_ptr<zmq::context_t> pZmqContext;
  try {
    pZmqContext = std::make_unique<zmq::context_t>(1);
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "Failed to create a ZMQ context: %s", e.what());
    return {};
  }
  return CGameClientPtr(new CGameClient(std::move(pZmqContext), nPort, tdReplyTimeout));
}

CGameClient::CGameClient(std::unique_ptr<zmq::context_t> pZmqContext, int nPort, Duration tdReplyTimeout)
    : m_pZmqContext(std::move(pZmqContext)),
      m_nPort(nPort),
      m_tdReplyTimeout(tdReplyTimeout),
      m_tpLastPing(Clock::now()) {
  m_spOperationQueue = CVelmoraOperationQueue::Create();
  BW_CREATE_FAILED(m_spOperationQueue);
}

CGameClient::~CGameClient() {
  // The failure or blocked message queued together with the quit flag must still reach the
  // plug-in: no tick runs after the quit flag.
  WriteQueuedMessages();
  m_objLibrarianThread.Stop();
  FinishResizeOperations(true);
  // The module may draw into what it was given until its client is destroyed, also when
  // its start has not finished: the layer is taken from it first, then its client is
  // stopped and destroyed, and only then do the render objects go.
  WithdrawRenderParent();
  const bool bStopped = StopClient();
  const CPocketPtr spPocket = m_pStartOperation ? m_pStartOperation->GetPocket() : CPocketPtr();
  if (m_pStartOperation) {
    m_pStartOperation->Release();
    m_pStartOperation = nullptr;
  }
  m_spPocket.reset();
  // The queue's end fails a start still under way: no step of it calls the client after this.
  // Ended here, not left to the last release: a request of the module on the worker (a save
  // its server start asks for) holds the queue for a moment, and a last release there would
  // leave the start running while everything it uses goes.
  if (m_spOperationQueue) BW_CALL_FAILED(m_spOperationQueue->End());
  m_spOperationQueue.reset();
  DestroyModuleClient(spPocket, bStopped);
  BW_CALL_FAILED(DestroyRenderParent());
  if (m_spZmqSocket) m_spZmqSocket->set(zmq::sockopt::linger, 1000);
  m_spZmqSocket.reset();
  // Closing the context waits for the linger of the closed socket, so the last messages go out.
  m_pZmqContext.reset();
}

bool CGameClient::RunClient() {
  if (!m_spZmqSocket) {
    if (BW_CALL_FAILED(Connect())) return false;
    if (BW_CALL_FAILED(SendMessage(CGCMsg_ClientLaunched()))) return false;
  }
  BW_CALL_FAILED(UpdatePocket());
  FinishResizeOperations(false);
  BW_CALL_FAILED(ProcessMessages());
  FireRenderTimer();
  KeepLinkAlive();
  return true;
}

void CGameClient::KeepLinkAlive() {
  const Clock::time_point tpNow = Clock::now();
  if (m_tpLastPing + m_tdPingInterval < tpNow) {
    BW_CALL_FAILED(SendMessage(CGCMsg_Ping()));
    m_tpLastPing = Clock::now();
    if (!m_otpUnansweredSince) m_otpUnansweredSince = m_tpLastPing;
  }
  if (!m_otpUnansweredSince || *m_otpUnansweredSince + m_tdReplyTimeout >= tpNow || m_bShouldQuit.load()) return;
  // After a stretch in which we did not read (a long module call, a starved process) the
  // pong may be waiting behind other messages: the page is judged on what it has sent.
  for (int n = 0; n < kMaxMessagesReadBeforeTimeOut && m_otpUnansweredSince; ++n)
    if (ReceiveAndHandleMessage() == ReadOutcome::kNothingRead) break;
  if (m_otpUnansweredSince && !m_bShouldQuit.load()) {
    BW_LOG_INFO(VELMORA, "Timed out waiting for a reply.  Parent process is likely gone, so quitting.");
    m_bShouldQuit = true;
  }
}

bool CGameClient::Connect() {
  if (BW_IS_NULL(m_pZmqContext)) return false;
  if (BW_CHECK_FAILED(m_spZmqSocket == nullptr)) return false;
  char szEndpoint[64];
  std::snprintf(szEndpoint, sizeof(szEndpoint), "tcp://127.0.0.1:%d", m_nPort);
  try {
    auto spSocket = std::make_shared<zmq::socket_t>(*m_pZmqContext, zmq::socket_type::pair);
    link_socket::ApplyOptions(*spSocket);
    // Once its page's link is gone the port may be bound again by another page, whose
    // pair socket takes the first peer to come: reconnecting there would keep that page's
    // own game client out. The plug-in listens before it starts us, so one connect does.
    // Reconnection is not turned off, though: then libzmq ends the endpoint as soon as the
    // page closes its end, dropping what the page sent last and we had not read yet, its
    // "quit" among it. The next try is a day away; we end long before, on the quit or
    // after the reply time-out.
    spSocket->set(zmq::sockopt::reconnect_ivl, kReconnectIntervalMs);
    spSocket->connect(szEndpoint);
    m_spZmqSocket = spSocket;
  } catch (const zmq::error_t&) {
    // A socket that cannot even be created counts as a failed connect.
    return false;
  }
  return true;
}

bool CGameClient::SendMessage(const CGameClientMsg& rMsg) {
  json::Object jsonMsg;
  if (BW_CALL_FAILED(rMsg.ToJSON(jsonMsg))) return false;
  m_queueOutgoing.Push(jsonMsg);
  // A frame announced from the module's thread goes out now, not after the poll's slice.
  m_objWakeEvent.Signal();
  return true;
}

bool CGameClient::WriteQueuedMessages() {
  if (!m_spZmqSocket) return false;
  json::Object objMsg;
  while (m_queueOutgoing.TryPop(objMsg)) BW_CALL_FAILED(WriteMessage(objMsg));
  return true;
}

bool CGameClient::WriteMessage(const json::Object& rObjMsg) {
  const std::string strText = rObjMsg.ToText();
  try {
    zmq::message_t zmqRequest(strText.data(), strText.size());
    // Never waits: a link the transport ended (a peer that broke the protocol) takes nothing
    // any more, and a blocked send would stop the ticks that notice the silent plug-in.
    if (!m_spZmqSocket->send(zmqRequest, zmq::send_flags::dontwait)) {
      BW_LOG_WARN(VELMORA, "No room on the link to the plug-in: message dropped");
      return false;
    }
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "Error sending request: %s", e.what());
    return false;
  }
  return true;
}

bool CGameClient::ProcessMessages() {
  if (BW_IS_NULL(m_spZmqSocket)) return false;
  WriteQueuedMessages();

  zmq::pollitem_t aItems[] = {{m_spZmqSocket->handle(), 0, ZMQ_POLLIN | ZMQ_POLLERR, 0},
                              {nullptr, m_objWakeEvent.Fd(), ZMQ_POLLIN, 0}};
  const int nItems = m_objWakeEvent.IsValid() ? 2 : 1;
  try {
    if (zmq::poll(aItems, nItems, std::chrono::milliseconds(kPollTimeoutMs)) == 0) return true;
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "Error from zmq_poll: %d %s", e.num(), e.what());
    return false;
  }
  if (nItems == 2 && (aItems[1].revents & ZMQ_POLLIN) != 0) {
    // Something was queued while waiting: send it before anything else.
    m_objWakeEvent.Drain();
    WriteQueuedMessages();
    if ((aItems[0].revents & (ZMQ_POLLIN | ZMQ_POLLERR)) == 0) return true;
  }
  return ReceiveAndHandleMessage() == ReadOutcome::kHandled;
}

CGameClient::ReadOutcome CGameClient::ReceiveAndHandleMessage() {
  zmq::message_t zmqResponse;
  size_t nParts = 0;
  try {
    nParts = link_socket::ReceiveMessage(*m_spZmqSocket, zmqResponse, zmq::recv_flags::dontwait);
    if (nParts == 0) return ReadOutcome::kNothingRead;
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "ZMQ receive error: %d %s", e.num(), e.what());
    return ReadOutcome::kNothingRead;
  }
  if (nParts > 1) {
    BW_LOG_ERROR(VELMORA, "Refused a message of %zu parts from the plug-in: its messages are one part.", nParts);
    return ReadOutcome::kRefused;
  }
  json::Object objMessage;
  CBWString strError;
  if (!json::Object::FromText(zmqResponse.to_string(), objMessage, &strError)) {
    BW_LOG_ERROR(VELMORA, "Error parsing response: %s", strError.c_str());
    return ReadOutcome::kRefused;
  }
  if (BW_CALL_FAILED(HandleMessage(objMessage))) return ReadOutcome::kRefused;
  return ReadOutcome::kHandled;
}

bool CGameClient::HandleMessage(const json::Object& rObjMessage) {
  CBWString strType;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObjMessage, "type", strType))) return false;
  const bool bKnown = HandleMsgIfOfType<CGCMsg_StartPocket>(this, strType, rObjMessage) ||
                      HandleMsgIfOfType<CGCMsg_Pong>(this, strType, rObjMessage) ||
                      HandleMsgIfOfType<CGCMsg_Quit>(this, strType, rObjMessage) ||
                      HandleMsgIfOfType<CGCMsg_WindowResized>(this, strType, rObjMessage) ||
                      HandleMsgIfOfType<CGCMsg_MouseButtonDown>(this, strType, rObjMessage) ||
                      HandleMsgIfOfType<CGCMsg_MouseButtonUp>(this, strType, rObjMessage) ||
                      HandleMsgIfOfType<CGCMsg_MouseMove>(this, strType, rObjMessage) ||
                      HandleMsgIfOfType<CGCMsg_MouseScroll>(this, strType, rObjMessage) ||
                      HandleMsgIfOfType<CGCMsg_KeyPress>(this, strType, rObjMessage) ||
                      HandleMsgIfOfType<CGCMsg_KeyRelease>(this, strType, rObjMessage);
  if (!bKnown) BW_LOG_ERROR(VELMORA, "Unknown message type '%s'", strType.c_str());
  return true;
}

bool CGameClient::HandleMessage(const CGCMsg_Pong&) {
  m_otpUnansweredSince.reset();
  return true;
}

bool CGameClient::HandleMessage(const CGCMsg_Quit&) {
  m_bShouldQuit = true;
  return true;
}

bool CGameClient::HandleMessage(const CGCMsg_StartPocket& rMsg) {
  if (BW_CALL_FAILED(
          StartPocket(rMsg.m_strVpdData, rMsg.m_nWidth, rMsg.m_nHeight, rMsg.m_bIsFullscreen, rMsg.m_pvRenderParent))) {
    return false;
  }
  return true;
}

bool CGameClient::HandleMessage(const CGCMsg_WindowResized& rMsg) {
  BW_LOG_INFO(VELMORA, "Received new window size %dx%d fullscreen=%d", rMsg.m_nWidth, rMsg.m_nHeight,
              rMsg.m_bIsFullscreen ? 1 : 0);
  if (BW_CALL_FAILED(OnClientChangedSize(rMsg.m_nWidth, rMsg.m_nHeight))) return false;
  if (!m_spPocket) return false;
  PocketClientData objClientData;
  if (BW_CALL_FAILED(m_spPocket->GetClientData(objClientData))) return false;
  ExtClientResolution objResolution{rMsg.m_nWidth, rMsg.m_nHeight, rMsg.m_bIsFullscreen, 0};
  // Going full screen lets the module pick the screen's own size.
  if (rMsg.m_bIsFullscreen && !objClientData.m_bIsFullscreen) {
    objResolution.m_nWidth = 0;
    objResolution.m_nHeight = 0;
  }
  void* pvOperation = m_spPocket->SetClientResolution(objResolution);
  if (BW_IS_NULL(pvOperation)) return false;
  // The module's operation must go back to it once it is over, or the module keeps it.
  m_vecResizeOperations.push_back(pvOperation);
  return true;
}

void CGameClient::FinishResizeOperations(bool bAll) {
  if (!m_spPocket) return;
  auto it = m_vecResizeOperations.begin();
  while (it != m_vecResizeOperations.end()) {
    if (!bAll && m_spPocket->GetOperationStatus(*it) == EXT_OPER_STATUS_PENDING) {
      ++it;
      continue;
    }
    BW_CALL_FAILED(m_spPocket->FinishVXOperation(*it));
    it = m_vecResizeOperations.erase(it);
  }
}

bool CGameClient::ForwardInput(ExtInputType eType, void* pvEvent) {
  if (!m_spPocket) return true;  // input before the game runs is dropped
  if (BW_CALL_FAILED(m_spPocket->HandleInputEvent(eType, pvEvent))) return false;
  return true;
}

bool CGameClient::HandleMessage(const CGCMsg_MouseButtonDown& rMsg) {
  ExtInputMouseButton objEvent{rMsg.m_objEvent.m_Btn, rMsg.m_objEvent.m_x, rMsg.m_objEvent.m_y};
  return ForwardInput(INPUT_MOUSE_BUTTON_PRESS, &objEvent);
}

bool CGameClient::HandleMessage(const CGCMsg_MouseButtonUp& rMsg) {
  ExtInputMouseButton objEvent{rMsg.m_objEvent.m_Btn, rMsg.m_objEvent.m_x, rMsg.m_objEvent.m_y};
  return ForwardInput(INPUT_MOUSE_BUTTON_RELEASE, &objEvent);
}

bool CGameClient::HandleMessage(const CGCMsg_MouseMove& rMsg) {
  ExtInputMouseMove objEvent{rMsg.m_objEvent.m_x, rMsg.m_objEvent.m_y};
  return ForwardInput(INPUT_MOUSE_MOVE, &objEvent);
}

bool CGameClient::HandleMessage(const CGCMsg_MouseScroll& rMsg) {
  ExtInputMouseScroll objEvent{rMsg.m_objEvent.m_x, rMsg.m_objEvent.m_y, rMsg.m_objEvent.m_dx, rMsg.m_objEvent.m_dy};
  return ForwardInput(INPUT_MOUSE_SCROLL, &objEvent);
}

bool CGameClient::HandleMessage(const CGCMsg_KeyPress& rMsg) {
  ExtInputKey objEvent{rMsg.m_objEvent.m_nKeyCode, rMsg.m_objEvent.m_nCharacter, rMsg.m_objEvent.m_nModifierFlags};
  return ForwardInput(INPUT_KEY_PRESS, &objEvent);
}

bool CGameClient::HandleMessage(const CGCMsg_KeyRelease& rMsg) {
  ExtInputKey objEvent{rMsg.m_objEvent.m_nKeyCode, rMsg.m_objEvent.m_nCharacter, rMsg.m_objEvent.m_nModifierFlags};
  return ForwardInput(INPUT_KEY_RELEASE, &objEvent);
}

bool CGameClient::StartPocket(const CBWString& rStrVpdData, int nWidth, int nHeight, bool bIsFullscreen,
                              void* /*pvRenderParent*/) {
  // A second "start_pocket" (also one that arrives while the first waits for the content)
  // is refused and leaves the first alone.
  if (BW_CHECK_FAILED(m_pStartOperation == nullptr && !m_bStartRequested)) return false;
  m_bStartRequested = true;
  if (BW_IS_NULL(m_spOperationQueue)) return FailStart(GAME_CLIENT_FAIL_NONE);

  const CPocketDescPtr spDesc = LoadPocketDesc(rStrVpdData);
  if (!spDesc) return FailStart(GAME_CLIENT_FAIL_PARSE_XML);

  if (BW_CALL_FAILED(StartLibrarianThread(spDesc->GetProduct(), spDesc->GetPlayableRef())))
    return FailStart(GAME_CLIENT_FAIL_NONE);

  // The link stays answered while the librarian secures the content, so the page never
  // waits on a silent client; a silent page ends the wait through the reply time-out.
  ChangeState eState = GetChangeState();
  while ((eState == CHANGE_STATE_UNKNOWN || eState == CHANGE_STATE_READY_TO_START) && !m_bShouldQuit.load()) {
    const Clock::time_point tpWaitEnd = Clock::now() + kContentWaitStep;
    BW_CALL_FAILED(ProcessMessages());
    KeepLinkAlive();
    std::this_thread::sleep_until(tpWaitEnd);
    eState = GetChangeState();
  }

  if (eState == CHANGE_STATE_IN_PROGRESS) return CreatePocket(spDesc, nWidth, nHeight, bIsFullscreen);

  if (m_bShouldQuit.load() && (eState == CHANGE_STATE_UNKNOWN || eState == CHANGE_STATE_READY_TO_START)) {
    // The page went silent or asked to quit during the wait; tell it anyway in case it listens.
    return FailStart(GAME_CLIENT_FAIL_NONE);
  }
  if (eState == CHANGE_STATE_BLOCKED) {
    CChangePlanStatus objStatus;
    {
      std::lock_guard<std::mutex> lock(m_mutexStatus);
      objStatus = m_objStatus;
    }
    const CBWString strReason = CChangePlanStatus::ConvertBlockedReasonToString(objStatus.GetBlockedReason());
    BW_LOG_ERROR(VELMORA, "Can't play: %s", strReason.c_str());
    CGCMsg_PocketBlocked objMsg;
    objMsg.m_strBlockedReason = strReason;
    BW_CALL_FAILED(SendMessage(objMsg));
    EndStart();
    return false;
  }
  BW_LOG_ERROR(VELMORA, "Can't play, in unexpected state: %s",
               CChangePlanStatus::ConvertChangeStateToString(eState).c_str());
  return FailStart(GAME_CLIENT_FAIL_NONE);
}

CPocketDescPtr CGameClient::LoadPocketDesc(const CBWString& rStrVpdData) {
  CPocketDescLoader objLoader;
  const int nLength = static_cast<int>(rStrVpdData.size());
  if (BW_CALL_FAILED(objLoader.StartIncrementalLoad(CBWString("vpd"), nLength))) return nullptr;
  const int nResult = objLoader.ParseData(rStrVpdData.data(), 0, nLength);
  if (nResult == CPocketDescLoader::PARSE_FAILED) {
    BW_LOG_ERROR(VELMORA, "Failed to parse pocket description sent to velmora game client:\n%s", rStrVpdData.c_str());
    return nullptr;
  }
  if (nResult == CPocketDescLoader::PARSE_INCOMPLETE) {
    BW_LOG_ERROR(VELMORA, "Incomplete pocket description sent to velmora game client:\n%s", rStrVpdData.c_str());
    return nullptr;
  }
  if (nResult != CPocketDescLoader::PARSE_COMPLETE) {
    BW_LOG_ERROR(VELMORA, "Unknown parse result %d when parsing pocket description:\n%s", nResult, rStrVpdData.c_str());
    return nullptr;
  }
  const CPocketDescPtr spDesc = objLoader.GetPocketDesc();
  if (BW_IS_NULL(spDesc)) return nullptr;
  return spDesc;
}

bool CGameClient::CreatePocket(const CPocketDescPtr& spDesc, int nWidth, int nHeight, bool bIsFullscreen) {
  const CPocketPtr spPocket = CPocket::Create(m_spOperationQueue, spDesc);
  if (BW_CREATE_FAILED(spPocket)) return FailStart(GAME_CLIENT_FAIL_FILE_OPEN);
  const CPD_ClientPtr& spClientDesc = spDesc->GetClientDesc();
  if (BW_IS_NULL(spClientDesc)) return FailStart(GAME_CLIENT_FAIL_NONE);
  BW_LOG_INFO(VELMORA, "Setting initial resolution to %dx%d fullscreen=%d", nWidth, nHeight, bIsFullscreen ? 1 : 0);
  spClientDesc->SetWidth(static_cast<size_t>(nWidth < 0 ? 0 : nWidth));
  spClientDesc->SetHeight(static_cast<size_t>(nHeight < 0 ? 0 : nHeight));
  spClientDesc->SetFullscreen(bIsFullscreen);
  spClientDesc->SetRefreshRate(0);
  void* pvRenderParent = CreateRenderParent(spPocket, nWidth, nHeight);
  if (BW_CREATE_FAILED(pvRenderParent)) return FailStart(GAME_CLIENT_FAIL_OPENGL);
  spClientDesc->SetRenderParent(pvRenderParent);
  m_pStartOperation = new CPocketOperStart(spPocket, spDesc, CBWString());
  if (BW_CALL_FAILED(m_spOperationQueue->QueueOperation(m_pStartOperation))) return FailStart(GAME_CLIENT_FAIL_NONE);
  return true;
}

bool CGameClient::FailStart(int nFailCode) {
  CGCMsg_PocketFailed objMsg;
  objMsg.m_nFailCode = nFailCode;
  BW_CALL_FAILED(SendMessage(objMsg));
  EndStart();
  return false;
}

void CGameClient::EndStart() {
  // The play petition (and with it any play locks) goes at once, not only when the client
  // has torn the module down.
  m_objLibrarianThread.Stop();
  m_bShouldQuit = true;
}

bool CGameClient::StartLibrarianThread(const CBWString& rStrProductName, const CPlayableRefPtr& spPlayableRef) {
  CLibrarianUserPtr spLibrarian = CLibrarianUser::CreateForClient(kDefaultLibrarianPort);
  if (BW_IS_NULL_ARG(spPlayableRef)) return false;
  if (BW_CREATE_FAILED(spLibrarian)) return false;
  if (BW_CHECK_FAILED(!m_objLibrarianThread.IsStarted())) return false;
  CCWProductRef objProductRef;
  if (BW_CALL_FAILED(spPlayableRef->CreateCWProductRef(rStrProductName, objProductRef))) return false;
  auto spRequest = CLibrarianReq_PlayCWProductRef::Create(objProductRef, CCWConnectData());
  if (BW_CALL_FAILED(m_objLibrarianThread.Start(spLibrarian, spRequest, &CGameClient::ChangePlanStatusCallback, this, 0,
                                                std::chrono::seconds(1)))) {
    return false;
  }
  return true;
}

ChangeState CGameClient::GetChangeState() const {
  std::lock_guard<std::mutex> lock(m_mutexStatus);
  return m_objStatus.GetState();
}

bool CGameClient::ChangePlanStatusCallback(void* pGameClient, const CChangePlanStatus& rStatus) {
  if (BW_IS_NULL_ARG(pGameClient)) return false;
  CGameClient* pThis = static_cast<CGameClient*>(pGameClient);
  std::lock_guard<std::mutex> lock(pThis->m_mutexStatus);
  pThis->m_objStatus = rStatus;
  return true;
}

void CGameClient::ReportStartFailure(const CPocketPtr& spPocket, const char* szWhat) {
  int nCode = 0;
  if (spPocket) {
    int nServerCode = 0;
    int nClientCode = 0;
    spPocket->GetServerFailErrorCode(nServerCode);
    spPocket->GetClientFailErrorCode(nClientCode);
    nCode = nServerCode != 0 ? nServerCode : nClientCode;
    BW_LOG_INFO(VELMORA, "%s Error: %d", szWhat, nCode);
  } else {
    BW_LOG_INFO(VELMORA, "Pocket failed to start.  Error code not available (no pocket)");
  }
  FailStart(nCode);
}

bool CGameClient::UpdatePocket() {
  if (m_spPocket || !m_pStartOperation) return true;
  const int nStatus = m_pStartOperation->GetStatus();
  if (nStatus == CVelmoraOperation::OPER_STATUS_RUNNING) return true;
  if (nStatus == CVelmoraOperation::OPER_STATUS_FINISHED) {
    const CPocketPtr spPocket = m_pStartOperation->GetPocket();
    if (BW_IS_NULL(spPocket)) return false;
    const ExtRunStatus nRunStatus = spPocket->GetClientStatus();
    if (nRunStatus == EXT_RUN_STATUS_STARTING) return true;
    if (nRunStatus == EXT_RUN_STATUS_RUNNING) {
      m_spPocket = spPocket;
      BW_CALL_FAILED(SendMessage(CGCMsg_PocketStarted()));
      BW_CALL_FAILED(OnPocketStarted());
      return true;
    }
    if (nRunStatus == EXT_RUN_STATUS_FAILED) {
      ReportStartFailure(spPocket, "Pocket client failed to start.");
      return true;
    }
    BW_LOG_ERROR(VELMORA, "Unexpected run status %d for client", static_cast<int>(nRunStatus));
    return false;
  }
  if (nStatus == CVelmoraOperation::OPER_STATUS_FAILED) {
    ReportStartFailure(m_pStartOperation->GetPocket(), "Pocket failed to start.");
    return true;
  }
  BW_LOG_ERROR(VELMORA, "Unknown pocket start operation status %d", nStatus);
  return false;
}

bool CGameClient::StopClient() {
  const CPocketPtr spPocket = GetPocket();
  if (!spPocket) return false;
  BW_CALL_FAILED(spPocket->StopAll(true));
  return true;
}

void CGameClient::DestroyModuleClient(const CPocketPtr& spPocket, bool bStopped) {
  if (!spPocket) return;
  // A start that the queue's end failed may have started the client: it is stopped now.
  if (!bStopped) BW_CALL_FAILED(spPocket->StopAll(true));
  // Not left to the pocket's last release: an operation the module still holds (a save it
  // asked for) holds the pocket for as long as the module keeps it.
  BW_CALL_FAILED(spPocket->DestroyClient());
}

CPocketPtr CGameClient::GetPocket() const {
  if (!m_pStartOperation || m_pStartOperation->GetStatus() != CVelmoraOperation::OPER_STATUS_FINISHED) return {};
  return m_pStartOperation->GetPocket();
}
