/*
 * Carries commands and messages between a ZeroMQ socket and the pocket server, with a single
 * thread doing the sends and receives. Received JSON goes from ReceiveCommands through
 * HandleCommand into a command object that calls the server; messages from the server go out
 * through SendDispatchMessage. Stopping works through an atomic flag that the loop checks between
 * its steps. The destructor joins the thread before it takes down the server, the socket and the
 * context, in that order.
 */
#include "core/pocket/pocket_server_gateway.h"

#include <exception>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/pocket/pocket_server.h"
#include "core/pocket/pocket_server_command.h"
#include "core/protocol/link_message_receive.h"
#include "core/protocol/link_socket_options.h"
#include "platform/thread_start.h"

namespace {

// The pocket-information interval.
constexpr std::chrono::microseconds s_timeKeepAlive{1000000};
// Paces the idle loop: a queued message, a launch step or a stop request may wait about this long
// for the next pass.
constexpr std::chrono::milliseconds kPollTimeout{100};

}  // namespace

CPocketServerGatewayPtr CPocketServerGateway::Create(int nPort, CLibrarianUserPtr spLibrarian,
                                                     const CBWString& rStrMemCacheAddress) {
  if (BW_CHECK_FAILED(nPort > 0)) return CPocketServerGatewayPtr();
  if (BW_IS_NULL_ARG(spLibrarian)) return CPocketServerGatewayPtr();
  std::shared_ptr<CPocketServer> spServer = CPocketServer::Create(spLibrarian, rStrMemCacheAddress);
  if (BW_CREATE_FAILED(spServer)) return CPocketServerGatewayPtr();
  auto pZmqContext = std::make_unique<zmq::context_t>(1);
  auto pZmqSocket = std::make_unique<zmq::socket_t>(*pZmqContext, zmq::socket_type::pair);
  const CBWString strZmqAddress = CBWString::FormatString("tcp://127.0.0.1:%d", nPort);
  try {
    link_socket::ApplyOptions(*pZmqSocket, SOCKET_LINGER);
    pZmqSocket->set(zmq::sockopt::sndtimeo, static_cast<int>(SEND_TIMEOUT.count()));
    // ZeroMQ connects in the background, so passing this line does not mean that a controller is
    // listening. The options are set first because most of them apply only to later connections.
    pZmqSocket->connect(strZmqAddress.c_str());
  } catch (const std::exception& e) {
    BW_LOG_ERROR(VELMORA, "Caught an exception: %s", e.what());
    return CPocketServerGatewayPtr();
  }
  CPocketServerGatewayPtr spGateway(
      new CPocketServerGateway(std::move(spServer), std::move(pZmqContext), std::move(pZmqSocket)));
  if (BW_CREATE_FAILED(spGateway)) return CPocketServerGatewayPtr();
  return spGateway;
}

CPocketServerGateway::CPocketServerGateway(std::shared_ptr<CPocketServer> spServer,
                                           std::unique_ptr<zmq::context_t> pZmqContext,
                                           std::unique_ptr<zmq::socket_t> pZmqSocket)
    : m_spServer(std::move(spServer)), m_pZmqContext(std::move(pZmqContext)), m_pZmqSocket(std::move(pZmqSocket)) {
  std::string strError;
  // The thread may run before this constructor returns, so it is started in the body, after all
  // members are initialised. The lambda holds a bare pointer, which the join in the destructor
  // keeps valid.
  if (!platform::StartThread(
          m_threadListen, [this] { RunListenThread(); }, strError)) {
    BW_LOG_ERROR(VELMORA, "Failed to start the pocket server's listen thread: %s", strError.c_str());
    m_bRunning = false;
    m_bListenThreadEnded = true;
  }
}

CPocketServerGateway::~CPocketServerGateway() {
  m_bRunning = false;
  if (m_threadListen.joinable()) m_threadListen.join();
  if (m_spServer) {
    // The other threads that send through this gateway end before it goes.
    m_spServer->StopBackgroundWork();
    // A caller of GetServer may hold the server beyond this point, so the server is detached
    // before the gateway goes.
    BW_CALL_FAILED(m_spServer->DetachGateway());
    m_spServer.reset();
  }
  // Ending the context waits for its sockets to close, so the socket has to go first.
  m_pZmqSocket.reset();
  m_pZmqContext.reset();
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

bool CPocketServerGateway::SendDispatchMessage(CPocketDispatchMessagePtr spMsg) {
  if (BW_IS_NULL_ARG(spMsg)) return false;
  // Until the listen thread stores its ID the value matches no thread, so early messages are
  // queued.
  if (std::this_thread::get_id() != m_idListenThread.load()) {
    m_queueOutgoing.Push(spMsg);
    return true;
  }
  if (BW_CALL_FAILED(SendDispatchMessageInternal(spMsg))) return false;
  return true;
}

bool CPocketServerGateway::SendQueuedDispatchMessages() {
  if (BW_IS_NULL(m_spServer)) return false;
  CPocketDispatchMessagePtr spMsg;
  while (m_queueOutgoing.TryPop(spMsg)) {
    if (BW_IS_NULL(spMsg)) continue;
    // On the listen thread this sends directly; on any other it would push the message back and
    // the loop would not end.
    BW_CALL_FAILED(SendDispatchMessage(spMsg));
  }
  return true;
}

bool CPocketServerGateway::SendDispatchMessageInternal(CPocketDispatchMessagePtr spMsg) {
  if (BW_IS_NULL(m_pZmqSocket)) return false;
  if (BW_IS_NULL_ARG(spMsg)) return false;
  if (BW_IS_NULL(m_spServer)) return false;
  // Runs before the JSON is built, so what it changes in the message can still show in the text.
  if (BW_CALL_FAILED(spMsg->PreSendExecute(m_spServer.get()))) return false;
  json::Object objMsg;
  if (BW_CALL_FAILED(spMsg->ToJSON(objMsg))) return false;
  std::string strText;
  try {
    strText = objMsg.GetValue().dump(1, '\t');
  } catch (const std::exception& e) {
    BW_LOG_ERROR(VELMORA, "Failed to write message to JSON: %s", e.what());
    return false;
  }
  try {
    zmq::message_t zmqMessage(strText.data(), strText.size());
    // A send that finds no room within the send time-out drops the message.
    (void)m_pZmqSocket->send(zmqMessage, zmq::send_flags::none);
  } catch (const std::exception& e) {
    BW_LOG_ERROR(VELMORA, "Failed to send message: %s", e.what());
    return false;
  }
  if (BW_CALL_FAILED(spMsg->PostSendExecute(m_spServer.get()))) return false;
  return true;
}

bool CPocketServerGateway::HandleCommand(zmq::message_t& rMessage) {
  if (BW_IS_NULL(m_spServer)) return false;
  // A ZeroMQ message has no terminating null, so its size is passed along.
  const std::string strText(static_cast<const char*>(rMessage.data()), rMessage.size());
  BW_LOG_DEBUG(VELMORA, "Command: %s", CBWString(strText.data(), strText.size()).c_str());
  json::Object objCommand;
  CBWString strError;
  if (!json::Object::FromText(strText, objCommand, &strError)) {
    m_spServer->SendError("Invalid JSON command: %s", strError.c_str());
    return true;
  }
  if (BW_CALL_FAILED(CPocketServerCommand::CreateAndExecute(objCommand, m_spServer.get()))) return false;
  return true;
}

bool CPocketServerGateway::ReceiveCommands() {
  zmq::pollitem_t item = {m_pZmqSocket->handle(), 0, ZMQ_POLLIN | ZMQ_POLLERR, 0};
  int nReady = 0;
  try {
    nReady = zmq::poll(&item, 1, kPollTimeout);
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "Error from zmq_poll: %d %s", e.num(), e.what());
    return false;
  }
  if (nReady <= 0) return true;
  BW_LOG_DEBUG(VELMORA, "Received command.");
  // Takes everything that is waiting, so ten commands that arrived during one pass do not need ten
  // passes.
  for (;;) {
    zmq::message_t zmqMessage;
    size_t nParts = 0;
    try {
      nParts = link_socket::ReceiveMessage(*m_pZmqSocket, zmqMessage, zmq::recv_flags::dontwait);
      if (nParts == 0) break;
    } catch (const zmq::error_t& e) {
      BW_LOG_ERROR(VELMORA, "ZMQ receive error: %d %s", e.num(), e.what());
      break;
    }
    if (nParts > 1) {
      m_spServer->SendError("Invalid command: %zu message parts where one is expected", nParts);
      continue;
    }
    // A failed command is reported and the next one still gets its turn.
    BW_CALL_FAILED(HandleCommand(zmqMessage));
  }
  return true;
}

void CPocketServerGateway::RunListenThread() {
  // Stored before AttachGateway, so that a message this thread raises from there on is sent
  // directly.
  m_idListenThread = std::this_thread::get_id();
  if (BW_IS_NULL(m_pZmqSocket) || BW_IS_NULL(m_spServer) || BW_CALL_FAILED(m_spServer->AttachGateway(this))) {
    m_bListenThreadEnded = true;
    return;
  }
  auto tpLastPublication = std::chrono::steady_clock::now();
  while (m_bRunning) {
    if (m_spServer->GetPocketStatus() == POCKET_SERVER_STATUS_FAILED) {
      m_bRunning = false;
      break;
    }
    if (BW_CALL_FAILED(m_spServer->UpdatePocketServer())) {
      m_spServer->SetPocketStatus(POCKET_SERVER_STATUS_FAILED);
      // Goes back to the check at the top, where FAILED ends the loop and leads to the final send
      // below.
      continue;
    }
    BW_CALL_FAILED(SendQueuedDispatchMessages());
    if (!m_bRunning) break;
    const auto tpNow = std::chrono::steady_clock::now();
    // With passes at 0.95 s and 1.05 s only the second publishes, and the next interval counts
    // from there. While passes are short the gap stays near 1.1 s, well under the 10 seconds a
    // published entry lives.
    if (tpNow - tpLastPublication > s_timeKeepAlive) {
      BW_CALL_FAILED(m_spServer->UpdatePocketInfo());
      // Also set after a failed publication, so the next try comes an interval later and not in
      // the next pass.
      tpLastPublication = tpNow;
    }
    if (!ReceiveCommands()) {
      m_bRunning = false;
      m_bListenThreadEnded = true;
      return;
    }
  }
  // Sends what is still queued, such as an error another thread raised as it set FAILED.
  BW_CALL_FAILED(SendQueuedDispatchMessages());
  m_bListenThreadEnded = true;
}
