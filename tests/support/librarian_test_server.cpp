/*
 * Runs a ZeroMQ reply socket on a background thread and turns request text into a librarian's
 * reply text. Start binds on the caller's thread and hands the socket to Serve, which passes each
 * request to the handler until Stop raises the flag and joins. LibrarianHandler supplies a handler
 * that parses and answers through ServeLibrarianRequest.
 */
#include "tests/support/librarian_test_server.h"

#include <chrono>
#include <utility>
#include <zmq.hpp>

#include "common/json/json.h"
#include "common/json/json_helpers.h"
#include "core/protocol/librarian_request.h"
#include "core/protocol/librarian_res_error.h"

namespace velmora_test {

CLibrarianTestServer::CLibrarianTestServer() : m_pContext(std::make_unique<zmq::context_t>(1)) {}

CLibrarianTestServer::~CLibrarianTestServer() {
  Stop();
  // Closing the context waits for its sockets to be closed, so Stop has to come first.
  m_pContext.reset();
}

bool CLibrarianTestServer::Start(Handler fnHandler, const std::string& strEndpoint) {
  if (m_thread.joinable()) return false;
  try {
    auto pSocket = std::make_unique<zmq::socket_t>(*m_pContext, zmq::socket_type::rep);
    // Long enough for the last reply to go out, short enough never to hold up a test.
    pSocket->set(zmq::sockopt::linger, 500);
    pSocket->bind(strEndpoint);
    const std::string strBound = pSocket->get(zmq::sockopt::last_endpoint);
    m_nPort = std::stoi(strBound.substr(strBound.rfind(':') + 1));
    m_pSocket = std::move(pSocket);
  } catch (const zmq::error_t&) {
    return false;
  }
  // Set before the thread exists, so Serve reads the handler without a lock.
  m_fnHandler = std::move(fnHandler);
  m_bStop = false;
  m_thread = std::thread(&CLibrarianTestServer::Serve, this);
  return true;
}

void CLibrarianTestServer::Stop() {
  m_bStop = true;
  // A ZeroMQ socket must not be used by two threads at once, so it is closed only after the join.
  if (m_thread.joinable()) m_thread.join();
  m_pSocket.reset();
}

void CLibrarianTestServer::Serve() {
  zmq::pollitem_t item = {m_pSocket->handle(), 0, ZMQ_POLLIN, 0};
  while (!m_bStop) {
    try {
      // The short wait lets an idle loop recheck m_bStop about every 20 ms.
      if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) <= 0) continue;
      zmq::message_t request;
      if (!m_pSocket->recv(request, zmq::recv_flags::dontwait)) continue;
      ++m_nRequests;
      const std::string strReply = m_fnHandler(request.to_string());
      m_pSocket->send(zmq::buffer(strReply), zmq::send_flags::none);
    } catch (const zmq::error_t&) {
      return;
    }
  }
}

std::string ServeLibrarianRequest(CLibrarianBase& rLibrarian, const std::string& strRequest) {
  CLibrarianResponsePtr spResponse;
  json::Object objRequest;
  CBWString strError;
  CBWString strType;
  if (!json::Object::FromText(strRequest, objRequest, &strError) ||
      !JSON_GetPropValue(objRequest, CLibrarianRequest::SZ_TYPE, strType, &strError)) {
    spResponse = CLibrarianRes_Error::Create(strError);
  } else if (CLibrarianRequestPtr spRequest = CLibrarianRequestType::CreateRequest(strType); !spRequest) {
    spResponse = CLibrarianRes_Error::Create("Unknown request type '%s'", strType.c_str());
  } else if (!spRequest->FromJSON(objRequest, strError)) {
    spResponse = CLibrarianRes_Error::Create(strError);
  } else {
    spResponse = spRequest->Respond(&rLibrarian);
  }
  json::Object objResponse;
  // A REP socket must reply before it can receive again, so even a missing response becomes Error
  // text.
  if (!spResponse || !spResponse->ToJSON(objResponse)) return "{\"type\":\"Error\",\"message\":\"No answer\"}";
  return objResponse.ToText();
}

CLibrarianTestServer::Handler LibrarianHandler(std::shared_ptr<CLibrarianBase> spLibrarian) {
  // The captured shared pointer keeps the librarian alive as long as the handler.
  return [spLibrarian](const std::string& strRequest) { return ServeLibrarianRequest(*spLibrarian, strRequest); };
}

}  // namespace velmora_test
