// A ZeroMQ REP server of the tests' own on loopback, answering each request on a thread
// with a handler of the test's choice; and the handler that serves requests from a
// librarian (usually the engine host) the way the librarian service does. Start on the
// test's thread, Stop (or the destructor) before the handler's captures go away.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/protocol/librarian_base.h"

namespace zmq {
class context_t;
class socket_t;
}  // namespace zmq

namespace velmora_test {

class CLibrarianTestServer {
 public:
  // The reply text for the request text. It may sleep to answer late.
  using Handler = std::function<std::string(const std::string& strRequest)>;

  CLibrarianTestServer();
  ~CLibrarianTestServer();
  CLibrarianTestServer(const CLibrarianTestServer&) = delete;
  CLibrarianTestServer& operator=(const CLibrarianTestServer&) = delete;

  // Binds strEndpoint ("tcp://127.0.0.1:*" takes a free port) and starts serving. False
  // when the endpoint cannot be bound.
  bool Start(Handler fnHandler, const std::string& strEndpoint = "tcp://127.0.0.1:*");
  // Stops serving and closes the socket; a reply still being made is sent first.
  void Stop();
  int GetPort() const { return m_nPort; }
  // Requests received so far.
  int GetRequestCount() const { return m_nRequests; }

 private:
  void Serve();

  std::unique_ptr<zmq::context_t> m_pContext;
  std::unique_ptr<zmq::socket_t> m_pSocket;
  Handler m_fnHandler;
  int m_nPort = -1;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nRequests{0};
  std::thread m_thread;
};

// Reads the request text, makes the request of its "type", fills it and answers it against
// the librarian, as the librarian service does; anything unreadable is answered with an
// Error that gives the reason.
std::string ServeLibrarianRequest(CLibrarianBase& rLibrarian, const std::string& strRequest);

// A handler serving spLibrarian with ServeLibrarianRequest.
CLibrarianTestServer::Handler LibrarianHandler(std::shared_ptr<CLibrarianBase> spLibrarian);

}  // namespace velmora_test
