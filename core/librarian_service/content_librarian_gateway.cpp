/*
 * Takes JSON requests from a ZeroMQ reply socket, turns each into a request object, lets it act on
 * the engine and sends its response back as JSON text. Create makes the engine, binds the socket
 * and starts the listener thread, which then alternates between the engine's periodic work and
 * answering whatever has arrived. A reply socket must send after each receive before it can
 * receive again, so the code falls back from the real response to an Error and then to a fixed
 * text.
 */
#include "core/librarian_service/content_librarian_gateway.h"

#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <zmq.hpp>

#include "common/json/json.h"
#include "common/json/json_helpers.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/librarian_change_plan_add_save.h"
#include "core/librarian/librarian_change_plan_install.h"
#include "core/librarian/librarian_change_plan_install_local_archives.h"
#include "core/librarian/librarian_change_plan_play.h"
#include "core/librarian/librarian_change_plan_repair.h"
#include "core/protocol/librarian_request.h"
#include "core/protocol/librarian_request_type.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/link_message_receive.h"
#include "core/protocol/link_socket_options.h"
#include "platform/thread_start.h"

namespace {

// While no request comes, this is also the longest pause between two rounds of engine work and the
// time a stop may take to be noticed.
constexpr std::chrono::milliseconds kPollTimeout(100);

// Uses the same unit as the idle time-out, so IsTimedOut can compare the two directly.
int64_t NowMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             CContentLibrarianGateway::Clock::now().time_since_epoch())
      .count();
}

// The answer when the real one cannot be sent: an Error that needs no encoding step.
constexpr std::string_view kLastResortText = R"({"type": "Error", "message": "Unknown Programming Error"})";
// An edit that changes the length of the text stops the build here.
static_assert(kLastResortText.size() == 57, "clients may rely on the exact last-resort text");

}  // namespace

CContentLibrarianGatewayPtr CContentLibrarianGateway::Create(const CContentLocator& objContentLocator,
                                                             LayerMatchMethod eLayerMatchMethod, bool bUseProxyResolver,
                                                             bool bRequestChunkAddresses, int nPort) {
  // The plan kinds this service carries out (setting a maker again is harmless).
  CLibrarianChangePlan_InstallCWProductRef::RegisterMaker();
  CLibrarianChangePlan_PlayCWProductRef::RegisterMaker();
  CLibrarianChangePlan_RepairProduct::RegisterMaker();
  CLibrarianChangePlan_AddSavePlayable::RegisterMaker();
  CLibrarianChangePlan_InstallLocalArchives::RegisterMaker();
  // The engine comes before the socket, so no client can reach an endpoint that has no engine
  // behind it.
  CContentLibrarianPtr spLibrarian =
      CContentLibrarian::Create(objContentLocator, eLayerMatchMethod, bUseProxyResolver, bRequestChunkAddresses);
  if (BW_CREATE_FAILED(spLibrarian)) return nullptr;

  const CBWString strAddress = CBWString::FormatString("tcp://127.0.0.1:%d", CLibrarianBase::LibrarianPort(nPort));
  const char* szZmqAddress = strAddress.c_str();
  if (BW_IS_NULL(szZmqAddress)) return nullptr;

  std::unique_ptr<zmq::context_t> pZmqContext;
  std::unique_ptr<zmq::socket_t> pZmqSocket;
  try {
    pZmqContext = std::make_unique<zmq::context_t>(1);
    pZmqSocket = std::make_unique<zmq::socket_t>(*pZmqContext, zmq::socket_type::rep);
    // Nothing unsent may hold up the shutdown; what a peer sends is bounded.
    link_socket::ApplyOptions(*pZmqSocket);
    // The listener waits for a request at most this long before it does its other work.
    pZmqSocket->set(zmq::sockopt::rcvtimeo, static_cast<int>(kPollTimeout.count()));
    // ZeroMQ reports an address already in use by throwing, so a taken port ends in the handler
    // below.
    pZmqSocket->bind(szZmqAddress);
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "Caught an exception: %s", e.what());
    // The socket goes before its context, because ending a context waits for its sockets to be
    // closed.
    pZmqSocket.reset();
    pZmqContext.reset();
    return nullptr;
  }
  // The constructor is private, so std::make_shared could not call it.
  CContentLibrarianGatewayPtr spGateway(
      new CContentLibrarianGateway(std::move(spLibrarian), std::move(pZmqContext), std::move(pZmqSocket)));
  // A constructor cannot return a failure, so a thread that did not start is recognised by not
  // being joinable.
  if (!spGateway->m_threadListener.joinable()) return nullptr;
  return spGateway;
}

CContentLibrarianGateway::CContentLibrarianGateway(CContentLibrarianPtr spLibrarian,
                                                   std::unique_ptr<zmq::context_t> pZmqContext,
                                                   std::unique_ptr<zmq::socket_t> pZmqSocket)
    : m_spLibrarian(std::move(spLibrarian)),
      m_pZmqContext(std::move(pZmqContext)),
      m_pZmqSocket(std::move(pZmqSocket)) {
  // The thread starts in the body, when every member has its initial value, since the loop reads
  // them at once.
  std::string strError;
  if (!platform::StartThread(
          m_threadListener, [this] { ListenerLoop(); }, strError)) {
    BW_LOG_ERROR(VELMORA, "Failed to start the librarian listener thread: %s", strError.c_str());
    m_bRunning = false;
  }
}

CContentLibrarianGateway::~CContentLibrarianGateway() {
  // The order matters: the flag ends the loop, the join waits until the listener no longer uses
  // the socket or the engine, and only then are these released. An idle listener sees the flag
  // after at most one receive time-out.
  m_bRunning = false;
  if (m_threadListener.joinable()) m_threadListener.join();
  if (m_pZmqSocket) m_pZmqSocket->close();
  m_pZmqSocket.reset();
  m_pZmqContext.reset();
  m_spLibrarian.reset();
}

bool CContentLibrarianGateway::IsTimedOut() const {
  // Read once into a local, so the test and the subtraction use the same value although the
  // listener may store a new one in between.
  const int64_t nLastActivity = m_nLastActivity;
  if (nLastActivity == NOT_A_DATE_TIME) return false;
  const Duration::rep nIdleTimeoutUs = m_nIdleTimeoutUs;
  // Both values are in microseconds, so 1000 is 1 ms. With the initial 10 s the limit is
  // 10,000,000, and the answer turns true at 10,000,001.
  if (nIdleTimeoutUs < 1000) return false;
  return NowMicroseconds() - nLastActivity > nIdleTimeoutUs;
}

void CContentLibrarianGateway::MarkActivity() { m_nLastActivity = NowMicroseconds(); }

void CContentLibrarianGateway::ListenerLoop() {
  if (BW_IS_NULL(m_pZmqSocket) || BW_IS_NULL(m_spLibrarian)) return;
  // Starts the idle count before any request, so a service that nobody contacts can time out too.
  MarkActivity();
  while (m_bRunning) {
    // Runs once each round, also when the last receive brought nothing. A failure here does not
    // end the loop.
    BW_CALL_FAILED(m_spLibrarian->GatewayThreadUpdate());
    if (m_spLibrarian->m_bFatalError || m_spLibrarian->m_bQuitRequested) {
      // Cleared before the wake-up, so the main thread already finds IsRunning false when it
      // looks.
      m_bRunning = false;
      // The main thread sees the stop now rather than after its tick interval.
      m_spLibrarian->WakeMainThread();
      break;
    }
    // A blocking receive bounded by the socket's receive time-out: it wakes as soon as a
    // request comes, with fewer calls into the library than a poll followed by a receive.
    zmq::message_t message;
    size_t nParts = 0;
    try {
      nParts = link_socket::ReceiveMessage(*m_pZmqSocket, message);
      if (nParts == 0) continue;  // the time-out passed: nothing came
    } catch (const zmq::error_t& e) {
      // The running flag stays set: the program ends through the idle rule.
      BW_LOG_ERROR(VELMORA, "ZMQ receive error: %d %s", e.num(), e.what());
      break;
    }
    MarkActivity();
    if (!AnswerRequest(message, nParts)) return;
    // Requests that queued up meanwhile are answered now, before the next round of engine work,
    // rather than one per round.
    AnswerWaitingRequests();
  }
}

bool CContentLibrarianGateway::AnswerRequest(const zmq::message_t& rMessage, size_t nParts) {
  // A request is one part; a message of more earns one Error (the socket answers only once
  // every part was read, which the receive did).
  CLibrarianResponsePtr spResponse;
  if (nParts == 1)
    spResponse = RespondToRequest(rMessage);
  else
    spResponse = CLibrarianRes_Error::Create("Invalid request: %zu message parts where one is expected", nParts);
  // A request may give no response, yet the client is still owed a reply.
  if (!spResponse) spResponse = CLibrarianRes_Error::Create(CBWString("Unknown error."));
  // The second attempt skips the JSON step, so it helps when the response could not be written as
  // text. If both fail, the socket still owes a reply and could not receive again, so the listener
  // stops.
  if (!BW_CALL_FAILED(SendResponse(spResponse))) return true;
  if (!BW_CALL_FAILED(SendLastResortErrorResponse())) return true;
  BW_LOG_ERROR(VELMORA, "Failed to send response after request. Cannot recover. Exiting Librarian listener thread.");
  m_bRunning = false;
  return false;
}

void CContentLibrarianGateway::AnswerWaitingRequests() {
  for (;;) {
    zmq::message_t message;
    size_t nParts = 0;
    try {
      nParts = link_socket::ReceiveMessage(*m_pZmqSocket, message, zmq::recv_flags::dontwait);
      if (nParts == 0) return;  // nothing waiting
    } catch (const zmq::error_t& e) {
      BW_LOG_ERROR(VELMORA, "ZMQ receive error: %d %s", e.num(), e.what());
      return;
    }
    // The running flag is already false here, so the caller's loop ends at its next test.
    if (!AnswerRequest(message, nParts)) return;
  }
}

CLibrarianResponsePtr CContentLibrarianGateway::RespondToRequest(const zmq::message_t& rMessage) {
  // Built with an explicit length, because message bytes carry no terminating zero.
  const std::string strText(static_cast<const char*>(rMessage.data()), rMessage.size());
  json::Object objRequest;
  CBWString strParseError;
  if (!json::Object::FromText(strText, objRequest, &strParseError)) {
    return CLibrarianRes_Error::Create("Invalid JSON request: %s", strParseError.c_str());
  }
  CBWString strError("Internal Programming Error");
  CBWString strType;
  // The type is read first because it chooses the class whose FromJSON reads the rest of the
  // object.
  if (!JSON_GetPropValue(objRequest, CLibrarianRequest::SZ_TYPE, strType, &strError)) {
    return CLibrarianRes_Error::Create(strError);
  }
  CLibrarianRequestPtr spRequest = CLibrarianRequestType::CreateRequest(strType);
  if (BW_CREATE_FAILED(spRequest)) return CLibrarianRes_Error::Create(CBWString("Failed to create a request."));
  if (!spRequest->FromJSON(objRequest, strError)) return CLibrarianRes_Error::Create(strError);
  // Runs on the listener thread, so the next request waits until this one has its response.
  return spRequest->Respond(m_spLibrarian.get());
}

bool CContentLibrarianGateway::SendResponse(const CLibrarianResponsePtr& spResponse) {
  if (BW_IS_NULL(m_pZmqSocket)) return false;
  if (BW_IS_NULL_ARG(spResponse)) return false;
  json::Object objResponse;
  // The text is complete before anything is sent, so a failure up to that point leaves the one
  // reply free for the last-resort Error.
  if (BW_CALL_FAILED(spResponse->ToJSON(objResponse))) return false;
  std::string strText;
  try {
    strText = objResponse.ToText();
  } catch (const std::exception& e) {
    BW_LOG_ERROR(VELMORA, "Failed to write response to JSON: %s", e.what());
    return false;
  }
  return SendText(strText.data(), strText.size());
}

bool CContentLibrarianGateway::SendLastResortErrorResponse() {
  if (BW_IS_NULL(m_pZmqSocket)) return false;
  return SendText(kLastResortText.data(), kLastResortText.size());
}

// The send copies the bytes, so the caller's buffer need not outlive the call.
bool CContentLibrarianGateway::SendText(const char* pData, size_t uSize) {
  try {
    // A would-block result (an empty answer) counts as sent.
    m_pZmqSocket->send(zmq::const_buffer(pData, uSize), zmq::send_flags::none);
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "Failed to send response: %s", e.what());
    return false;
  }
  return true;
}
