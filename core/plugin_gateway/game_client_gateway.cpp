/*
 * Runs the plug-in's side of a game client link as one loop on a dedicated thread: bind a port,
 * launch the client, then send, wait, receive and check for silence until the destructor clears
 * the running flag. Other threads reach the loop through the outgoing queue and its wake event,
 * and read results from atomics or under the layer mutex. Incoming JSON is dispatched by its type
 * to a handler, which changes the client state, queues an answer or paints a frame. Fail codes and
 * blocked reasons are stored before the state that makes readers look for them.
 */
#include "core/plugin_gateway/game_client_gateway.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "common/json/json_helpers.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/protocol/link_message_receive.h"
#include "core/protocol/link_socket_options.h"
#include "core/warehouse/velmora_toolkit.h"
#include "platform/render/vl_transaction.h"
#include "platform/test_ports.h"
#include "platform/thread_start.h"

namespace {

// The longest one pass waits for input, and so also how late the silence check can run on an idle
// link.
constexpr auto kPollSlice = std::chrono::milliseconds(10);
// How long the closed link may still take to deliver the "quit".
constexpr auto kQuitLinger = std::chrono::milliseconds(250);

// 0 until the first search, which starts at the first game port (or where a test had it
// start, so that tests' pages side by side keep to ports of their own).
std::atomic<int> s_nNextGamePort{0};
// Kept as a plain count of microseconds so that it fits an atomic: 20 s is stored as 20000000. The
// constructor reads it once, so a running gateway keeps its limit.
std::atomic<int64_t> s_nLaunchTimeoutUs{
    std::chrono::duration_cast<CGameClientGateway::Duration>(CGameClientGateway::kLaunchTimeout).count()};

std::mutex s_mutexContext;
// Shared by every gateway of the process; it lives until the library is unloaded, by which
// time every gateway (and so every socket) is gone.
std::unique_ptr<zmq::context_t> s_pContext;  // guarded by s_mutexContext

}  // namespace

CGameClientGatewayPtr CGameClientGateway::Create(const CBWString& rStrVPDData, int nWidth, int nHeight,
                                                 bool bIsFullscreen, void* pvRenderParent,
                                                 const CObserverPtr& spObserver, int nPort, Duration tdTimeout) {
  // The constructor is private, out of reach of make_shared.
  CGameClientGatewayPtr spGameUser(new (std::nothrow) CGameClientGateway(rStrVPDData, nWidth, nHeight, bIsFullscreen,
                                                                         pvRenderParent, spObserver, nPort, tdTimeout));
  if (BW_CREATE_FAILED(spGameUser)) return {};
  // The thread gets a raw pointer on purpose. A shared one would keep the gateway alive from
  // inside its own thread, and the destructor that ends that thread would never run. The
  // destructor's join keeps the raw pointer valid for as long as the thread runs.
  CGameClientGateway* pGateway = spGameUser.get();
  std::string strError;
  if (!platform::StartThread(
          spGameUser->m_threadRecv, [pGateway] { pGateway->RunRecvThread(); }, strError)) {
    BW_LOG_ERROR(VELMORA, "Failed to start the game client link's thread: %s", strError.c_str());
    return {};
  }
  return spGameUser;
}

CGameClientGateway::CGameClientGateway(const CBWString& rStrVPDData, int nWidth, int nHeight, bool bIsFullscreen,
                                       void* pvRenderParent, const CObserverPtr& spObserver, int nPort,
                                       Duration tdTimeout)
    : m_strVPDData(rStrVPDData),
      m_nWidth(nWidth),
      m_nHeight(nHeight),
      m_bIsFullscreen(bIsFullscreen),
      m_pvRenderParent(pvRenderParent),
      m_spObserver(spObserver),
      m_nPort(nPort),
      m_tdTimeout(tdTimeout),
      m_tdLaunchTimeout(s_nLaunchTimeoutUs.load()),
      m_nClassSize(static_cast<int>(sizeof(CGameClientGateway))) {}

CGameClientGateway::~CGameClientGateway() {
  // The flag is cleared before the signal, so that the loop, once woken, already sees it and
  // leaves.
  m_bRunning = false;
  m_objWakeEvent.Signal();
  // The join comes before the layer lock: a frame being handled takes the same mutex, and holding
  // it here while waiting would deadlock. A thread cannot join itself, so the last reference must
  // not be dropped on the receive thread, for example inside an observer call.
  if (m_threadRecv.joinable()) m_threadRecv.join();
  std::lock_guard<std::mutex> lock(m_mutexLayers);
  m_spSurfaceLayer.reset();
  m_spPageLayer.reset();
}

int CGameClientGateway::GetNextGamePort() {
  int nSeen = s_nNextGamePort.load();
  int nPort = 0;
  int nNext = 0;
  // Several gateways may search at once. When another one moves the counter first, the exchange
  // fails, reloads nSeen, and both values are worked out again. From 21999 the caller gets 21999
  // and the counter wraps to 21900.
  do {
    nPort = nSeen != 0 ? nSeen : platform::FirstGamePortForTesting().value_or(kFirstGamePort);
    nNext = nPort + 1 > kLastGamePort ? kFirstGamePort : nPort + 1;
  } while (!s_nNextGamePort.compare_exchange_weak(nSeen, nNext));
  return nPort;
}

// Storing 0 puts the counter back to its state before the first search.
void CGameClientGateway::SetNextGamePortForTesting(int nPort) { s_nNextGamePort = nPort; }

void CGameClientGateway::SetLaunchTimeoutForTesting(Duration tdLaunchTimeout) {
  s_nLaunchTimeoutUs = tdLaunchTimeout.count();
}

zmq::context_t* CGameClientGateway::GetZMQContext() {
  std::lock_guard<std::mutex> lock(s_mutexContext);
  if (!s_pContext) {
    try {
      s_pContext = std::make_unique<zmq::context_t>(1);
    } catch (const zmq::error_t& e) {
      // Left absent: the next gateway tries again.
      BW_LOG_ERROR(VELMORA, "Failed to create a ZMQ context: %s", e.what());
    }
  }
  // The pointer stays good after the lock is released, because a context once created is not
  // replaced.
  return s_pContext.get();
}

std::shared_ptr<zmq::socket_t> CGameClientGateway::AttemptToBind(zmq::context_t* pZmqContext, int nPort) {
  if (BW_IS_NULL_ARG(pZmqContext)) return {};
  std::shared_ptr<zmq::socket_t> spSocket;
  try {
    spSocket = std::make_shared<zmq::socket_t>(*pZmqContext, zmq::socket_type::pair);
    // ZMQ applies most socket options only to later binds, so they are set first.
    link_socket::ApplyOptions(*spSocket);
  } catch (const zmq::error_t&) {
    BW_LOG_INFO(VELMORA, "Failed to create ZMQ socket.");
    return {};
  }
  char szAddress[64];
  std::snprintf(szAddress, sizeof(szAddress), "tcp://127.0.0.1:%d", nPort);
  try {
    // A port already in use makes bind throw. That is routine during a search, hence only an info
    // line; the socket closes when spSocket goes out of scope.
    spSocket->bind(szAddress);
  } catch (const zmq::error_t&) {
    BW_LOG_INFO(VELMORA, "Failed to bind to port %d", nPort);
    return {};
  }
  BW_LOG_INFO(VELMORA, "Now listening on %s", szAddress);
  return spSocket;
}

std::shared_ptr<zmq::socket_t> CGameClientGateway::StartListening(zmq::context_t* pZmqContext, int& rPort) {
  if (BW_IS_NULL_ARG(pZmqContext)) return {};
  // A port given by the caller is the only one tried, with no fallback to the search. Any negative
  // value starts the search.
  if (rPort >= 0) {
    std::shared_ptr<zmq::socket_t> spSocket = AttemptToBind(pZmqContext, rPort);
    if (BW_CREATE_FAILED(spSocket)) return {};
    return spSocket;
  }
  // The 100 attempts match the 100 ports from 21900 to 21999, so a search that runs alone and
  // starts in that range tries each port once.
  for (int nAttempt = 0; nAttempt < kBindAttempts; ++nAttempt) {
    const int nPort = GetNextGamePort();
    std::shared_ptr<zmq::socket_t> spSocket = AttemptToBind(pZmqContext, nPort);
    if (spSocket) {
      rPort = nPort;
      return spSocket;
    }
  }
  BW_LOG_ERROR(VELMORA, "Failed to bind to any port");
  return {};
}

void CGameClientGateway::SetPageLayer(const std::shared_ptr<vl::CLayer>& spPageLayer) {
  std::lock_guard<std::mutex> lock(m_mutexLayers);
  // The surface layer is attached only when the first frame notice creates it, so a page layer set
  // after that does not receive it.
  m_spPageLayer = spPageLayer;
}

std::shared_ptr<vl::CSharedSurfaceLayer> CGameClientGateway::GetSurfaceLayer() const {
  std::lock_guard<std::mutex> lock(m_mutexLayers);
  return m_spSurfaceLayer;
}

bool CGameClientGateway::SetWindowSize(int nWidth, int nHeight, bool bIsFullScreen) {
  BW_LOG_INFO(VELMORA, "Updating window to %dx%d fullscreen=%d", nWidth, nHeight, bIsFullScreen ? 1 : 0);
  // The stored size also serves later readers: the start message sent once the client has
  // launched, and the first bounds of the surface layer.
  m_nWidth = nWidth;
  m_nHeight = nHeight;
  m_bIsFullscreen = bIsFullScreen;
  CGCMsg_WindowResized objMsg;
  objMsg.m_nWidth = nWidth;
  objMsg.m_nHeight = nHeight;
  objMsg.m_bIsFullscreen = bIsFullScreen;
  if (!SendMessage(objMsg)) {
    BW_REPORT(ReportCallFailed, "SendMessage(CGCMsg_WindowResized(nWidth, nHeight, bIsFullScreen))");
    return false;
  }
  return true;
}

bool CGameClientGateway::SendMessage(const CGameClientMsg& rMsg) {
  json::Object jsonMsg;
  if (BW_CALL_FAILED(rMsg.ToJSON(jsonMsg))) return false;
  // The push comes before the signal. The other way round, the loop could drain the signal, find
  // the queue still empty, and leave the message until a later pass.
  m_queueOutgoing.Push(jsonMsg);
  m_objWakeEvent.Signal();
  // True means queued, not sent; a failure to send shows up only in the receive thread's reports.
  return true;
}

bool CGameClientGateway::SendMessage(const json::Object& rObjMsg) {
  // This overload writes straight to the socket, which ZMQ does not allow two threads to use at
  // once. The socket is null until the bind and again after the loop has closed it.
  if (BW_IS_NULL(m_spZmqSocket)) return false;
  std::string strText;
  try {
    strText = rObjMsg.ToText();
  } catch (const std::exception& e) {
    BW_LOG_ERROR(VELMORA, "Error writing JSON request: %s", e.what());
    return false;
  }
  try {
    zmq::message_t zmqMsg(strText.data(), strText.size());
    // Without dontwait, a PAIR socket with no connected peer would block the loop here. Instead
    // the message is dropped, as it has already left the queue. A resize lost this way before the
    // client connects is made good by the size in the start message.
    if (!m_spZmqSocket->send(zmqMsg, zmq::send_flags::dontwait)) {
      BW_REPORT(ReportCallFailed, "m_spZmqSocket->send(zmqMsg, 1)");
      return false;
    }
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "Error sending request: %s", e.what());
    return false;
  }
  return true;
}

void CGameClientGateway::RunRecvThread() {
  // Without a link no game client can ever speak: the page shows the failure rather than
  // loading for good.
  zmq::context_t* pZmqContext = GetZMQContext();
  if (BW_IS_NULL(pZmqContext)) return GiveUpGameClient(kFailCodeNotLinked);
  // m_nPort is passed by reference: a search replaces its negative value with the port it bound,
  // which is then published and handed to the game client.
  m_spZmqSocket = StartListening(pZmqContext, m_nPort);
  if (BW_CREATE_FAILED(m_spZmqSocket)) return GiveUpGameClient(kFailCodeNotLinked);
  m_nBoundPort = m_nPort;

  BW_LOG_INFO(VELMORA, "0x%p - Launching Velmora Game.", static_cast<void*>(this));
  // Launched only after the bind, so the client is given a port that is already listening.
  if (!CVelmoraToolkit::LaunchVelmoraGame(m_nPort)) {
    BW_REPORT(ReportCallFailed, "CVelmoraToolkit::LaunchVelmoraGame(m_nPort)");
    return GiveUpGameClient(kFailCodeNotLinked);
  }

  // Until its first word the silence is the launch's.
  m_tpLastHeard = std::chrono::steady_clock::now();
  // Each pass receives at most one message, so a busy client cannot hold up queued sends. The
  // silence check comes last, so that a message taken in this pass counts before the client is
  // judged.
  while (m_bRunning.load()) {
    SendQueuedMessages();
    if (WaitForInput()) ReceiveOne();
    CheckGameClientSilence();
  }

  json::Object objQuit;
  // Sent directly, because no further pass will empty the queue. Messages still queued at this
  // point are not sent.
  if (!BW_CALL_FAILED(CGCMsg_Quit().ToJSON(objQuit))) BW_CALL_FAILED(SendMessage(objQuit));
  // The "quit" must still go out after the close. Closing does not wait for it; only the
  // end of the process-wide context would, for at most the linger.
  try {
    m_spZmqSocket->set(zmq::sockopt::linger, static_cast<int>(kQuitLinger.count()));
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "ZMQ linger error: %d %s", e.num(), e.what());
  }
  m_spZmqSocket.reset();
  BW_LOG_INFO(VELMORA, "0x%p - Receive thread finished.", static_cast<void*>(this));
}

void CGameClientGateway::SendQueuedMessages() {
  json::Object objMsg;
  while (m_queueOutgoing.TryPop(objMsg)) {
    // A message that fails is reported and not put back; the loop goes on with the next one.
    if (!SendMessage(objMsg)) BW_REPORT(ReportCallFailed, "SendMessage(objMsg)");
  }
}

bool CGameClientGateway::WaitForInput() {
  // An entry with a null socket makes ZMQ poll the plain descriptor beside it, so one call waits
  // for both the link and the wake event.
  zmq::pollitem_t aItems[] = {{m_spZmqSocket->handle(), 0, ZMQ_POLLIN | ZMQ_POLLERR, 0},
                              {nullptr, m_objWakeEvent.Fd(), ZMQ_POLLIN, 0}};
  // Without a usable wake event only the socket is polled, and a queued message waits for the
  // slice to end, 10 ms at most on an idle link.
  const int nItems = m_objWakeEvent.IsValid() ? 2 : 1;
  try {
    if (zmq::poll(aItems, nItems, kPollSlice) == 0) return false;
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "Error from zmq_poll: %d %s", e.num(), e.what());
    return false;
  }
  if (nItems == 2 && (aItems[1].revents & ZMQ_POLLIN) != 0) {
    // Something was queued (or the gateway is stopping): the next pass sends it.
    m_objWakeEvent.Drain();
  }
  return (aItems[0].revents & (ZMQ_POLLIN | ZMQ_POLLERR)) != 0;
}

void CGameClientGateway::ReceiveOne() {
  zmq::message_t zmqResponse;
  size_t nParts = 0;
  try {
    nParts = link_socket::ReceiveMessage(*m_spZmqSocket, zmqResponse, zmq::recv_flags::dontwait);
    if (nParts == 0) {
      BW_REPORT(ReportCallFailed, "m_spZmqSocket->recv(&zmqResponse, 1)");
      return;
    }
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "ZMQ receive error: %d %s", e.num(), e.what());
    return;
  }
  // Any message shows that the game client still runs.
  m_tpLastHeard = std::chrono::steady_clock::now();
  // From now on CheckGameClientSilence measures against m_tdTimeout and no longer against the
  // launch limit. This holds even when the message is refused below.
  m_bHeard = true;
  if (nParts > 1) {
    BW_LOG_ERROR(VELMORA, "Refused a message of %zu parts from the game client: its messages are one part.", nParts);
    return;
  }
  json::Object objMessage;
  CBWString strError;
  if (!json::Object::FromText(zmqResponse.to_string(), objMessage, &strError)) {
    BW_LOG_ERROR(VELMORA, "Error parsing response: %s", strError.c_str());
    return;
  }
  if (!HandleMessage(objMessage)) BW_REPORT(ReportCallFailed, "HandleMessage(objMessage)");
}

void CGameClientGateway::CheckGameClientSilence() {
  // Once lost, the client is not reported again on each following pass.
  if (m_bLost || m_tdTimeout <= Duration::zero()) return;
  // After a failed or blocked start the game client ends by itself: its silence is expected.
  const GameClientState eState = m_eClientState.load();
  if (eState == GAME_CLIENT_POCKET_FAILED || eState == GAME_CLIENT_POCKET_BLOCKED) return;
  // The steady clock ignores changes to the system time, which could otherwise fake a long
  // silence.
  const auto tdSilent = std::chrono::steady_clock::now() - m_tpLastHeard;
  if (!m_bHeard) {
    // A slow start (a loaded machine, a cold disk) is no silence: only the launch is timed.
    if (tdSilent <= m_tdLaunchTimeout) return;
    BW_LOG_ERROR(VELMORA, "0x%p - The game client said nothing within %lld ms of its launch.", static_cast<void*>(this),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(tdSilent).count()));
    return GiveUpGameClient(kFailCodeNotLinked);
  }
  // With a time-out of 3 s and a launch limit of 20 s, a first word after 12 s is accepted, but a
  // gap of more than 3 s after it gives the client up.
  if (tdSilent <= m_tdTimeout) return;
  BW_LOG_ERROR(VELMORA, "0x%p - No word from the game client for %lld ms; it has died or hangs.",
               static_cast<void*>(this),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(tdSilent).count()));
  GiveUpGameClient(kFailCodeCommunicateTimeout);
}

void CGameClientGateway::GiveUpGameClient(int nFailCode) {
  // This ends only the silence check. The loop keeps running, and a later message can still change
  // the state.
  m_bLost = true;
  int nNoCode = 0;
  // The code is settled before the state, so whoever sees the failed state, the observer included,
  // also finds a code. The exchange succeeds only from 0: a 3 stored earlier stays 3.
  m_nFailCode.compare_exchange_strong(nNoCode, nFailCode);
  SetClientState(GAME_CLIENT_POCKET_FAILED);
}

bool CGameClientGateway::HandleMessage(const json::Object& rMessage) {
  CBWString strType;
  if (!JSON_GetPropValue(rMessage, "type", strType)) {
    BW_REPORT(ReportCallFailed, "JSON_GetPropValue(rMessage, \"type\", strType)");
    return false;
  }
  // The chain stops at the first entry that returns true. A new message type needs its own
  // HandleMessage overload and an entry here, or it is logged as unknown.
  if (HandleMsgIfOfType<CGCMsg_ClientLaunched>(this, strType, rMessage) ||
      HandleMsgIfOfType<CGCMsg_Ping>(this, strType, rMessage) ||
      HandleMsgIfOfType<CGCMsg_PocketStarted>(this, strType, rMessage) ||
      HandleMsgIfOfType<CGCMsg_PocketFailed>(this, strType, rMessage) ||
      HandleMsgIfOfType<CGCMsg_PocketBlocked>(this, strType, rMessage) ||
      HandleMsgIfOfType<CGCMsg_DrawIOSurface>(this, strType, rMessage)) {
    return true;
  }
  BW_LOG_ERROR(VELMORA, "Unknown or unexpected message type '%s'", strType.c_str());
  return false;
}

bool CGameClientGateway::HandleMessage(const CGCMsg_ClientLaunched&) {
  BW_LOG_INFO(VELMORA, "0x%p - Client launched!  Fail Code = %d", static_cast<void*>(this), m_nFailCode.load());
  SetClientState(GAME_CLIENT_LAUNCHED);
  CGCMsg_StartPocket objMsg;
  objMsg.m_strVpdData = m_strVPDData;
  // Size and mode are read now, not at creation, so a resize made during the launch is included.
  objMsg.m_nWidth = m_nWidth.load();
  objMsg.m_nHeight = m_nHeight.load();
  objMsg.m_bIsFullscreen = m_bIsFullscreen.load();
  objMsg.m_pvRenderParent = m_pvRenderParent;
  // The cast names the queueing overload, so the message leaves through SendQueuedMessages at the
  // start of the next pass.
  if (!SendMessage(static_cast<const CGameClientMsg&>(objMsg))) {
    BW_REPORT(ReportCallFailed,
              "SendMessage(CGCMsg_StartPocket(m_strVPDData, m_nWidth, m_nHeight, m_bIsFullscreen, m_pvRenderParent))");
    return false;
  }
  return true;
}

bool CGameClientGateway::HandleMessage(const CGCMsg_Ping&) {
  BW_LOG_DEBUG(VELMORA, "0x%p - Pong!", static_cast<void*>(this));
  if (!SendMessage(static_cast<const CGameClientMsg&>(CGCMsg_Pong()))) {
    BW_REPORT(ReportCallFailed, "SendMessage(CGCMsg_Pong())");
    return false;
  }
  return true;
}

bool CGameClientGateway::HandleMessage(const CGCMsg_PocketStarted&) {
  BW_LOG_INFO(VELMORA, "0x%p - The pocket started!  Fail Code = %d", static_cast<void*>(this), m_nFailCode.load());
  SetClientState(GAME_CLIENT_POCKET_STARTED);
  return true;
}

bool CGameClientGateway::HandleMessage(const CGCMsg_PocketFailed& rMsg) {
  // A zero keeps the code already stored. A non-zero code replaces it, unlike in GiveUpGameClient,
  // where the first code wins.
  if (rMsg.m_nFailCode != 0) m_nFailCode = rMsg.m_nFailCode;
  BW_LOG_INFO(VELMORA, "0x%p - The pocket failed!  Last error=%d", static_cast<void*>(this), m_nFailCode.load());
  SetClientState(GAME_CLIENT_POCKET_FAILED);
  return true;
}

bool CGameClientGateway::HandleMessage(const CGCMsg_PocketBlocked& rMsg) {
  BW_LOG_INFO(VELMORA, "0x%p - The pocket is blocked!", static_cast<void*>(this));
  // An unknown reason counts as none: the page then shows the content as being updated.
  if (!rMsg.m_strBlockedReason.empty())
    m_eBlockedReason = CChangePlanStatus::ConvertStringToBlockedReason(rMsg.m_strBlockedReason);
  // Set after the reason, because the status text looks at the state first and at the reason
  // second.
  SetClientState(GAME_CLIENT_POCKET_BLOCKED);
  return true;
}

bool CGameClientGateway::HandleMessage(const CGCMsg_DrawIOSurface& rMsg) {
  std::shared_ptr<vl::CSharedSurfaceLayer> spLayer;
  {
    // Held from the look-up to the attachment, so that two steps of the set-up cannot see
    // different page layers. Painting happens after it is released.
    std::lock_guard<std::mutex> lock(m_mutexLayers);
    if (!m_spSurfaceLayer) {
      std::shared_ptr<vl::CSharedSurfaceLayer> pLayer = vl::CSharedSurfaceLayer::Create();
      // The member is still null here, so the next frame notice tries again.
      if (BW_CREATE_FAILED(pLayer)) return false;
      vl::CTransactionScope objTransaction;
      pLayer->SetAutoresizingMask(vl::kLayerWidthSizable | vl::kLayerHeightSizable);
      pLayer->SetNeedsDisplayOnBoundsChange(true);
      // The window size is the fallback; with a page layer present, its frame replaces this one
      // below.
      const vl::RectF rect(0, 0, m_nWidth.load(), m_nHeight.load());
      pLayer->SetBounds(rect);
      pLayer->SetFrame(rect);
      m_spSurfaceLayer = pLayer;
      if (m_spPageLayer) {
        pLayer->SetFrame(m_spPageLayer->GetFrame());
        m_spPageLayer->AddSublayer(pLayer);
        m_spPageLayer->SetNeedsDisplay();
      }
    }
    // The local reference keeps the layer alive for painting without the lock.
    spLayer = m_spSurfaceLayer;
  }
  // A surface id is outside input: the layer only takes it through the validated look-up.
  const uint64_t uId = rMsg.m_uIOSurfaceId;
  // This decides only about the log line; painting follows in either case. While surface 7 is
  // shown, a notice for 9 is logged, but one for 7 or 0 is not.
  if ((uId != 0 && uId != spLayer->GetSurfaceId()) || !spLayer->HasSurface())
    BW_LOG_INFO(VELMORA, "New surface! id=%llu", static_cast<unsigned long long>(uId));
  vl::CTransactionScope objTransaction;
  spLayer->PaintSurface(uId);
  return true;
}

bool CGameClientGateway::SetClientState(GameClientState eState) {
  // The exchange yields the old state in the same step, so the observer hears of real changes
  // only, not of a state set twice.
  const GameClientState ePrevious = m_eClientState.exchange(eState);
  if (ePrevious != eState && m_spObserver) {
    // Called with no gateway lock held, so the observer may use the getters. Time spent in it
    // delays sending, receiving and the silence check.
    if (!m_spObserver->OnStateChanged(this, eState))
      BW_REPORT(ReportCallFailed, "m_spObserver->OnStateChanged(this, m_eClientState)");
  }
  // A refusal by the observer is only reported; the new state stands.
  return true;
}
