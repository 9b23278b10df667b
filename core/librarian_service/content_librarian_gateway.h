// CContentLibrarianGateway: the librarian service's endpoint. It owns the engine, the
// messaging context and a reply socket on 127.0.0.1, and a listener thread that answers
// every request with exactly one reply message and runs the engine's gateway-thread work.
//
// Two threads share it: the listener (which alone uses the socket) and the program's main
// thread, which reads the running flag and the idle rule and ticks the engine. The running
// flag and the last activity are atomic; nothing else is shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/librarian/content_librarian.h"
#include "core/protocol/librarian_response.h"

namespace zmq {
class context_t;
class socket_t;
class message_t;
}  // namespace zmq

class CContentLibrarianGateway;
using CContentLibrarianGatewayPtr = std::shared_ptr<CContentLibrarianGateway>;

class CContentLibrarianGateway {
 public:
  using Clock = std::chrono::system_clock;
  using Duration = std::chrono::microseconds;

  // The engine and an endpoint bound to "tcp://127.0.0.1:<port>" (the service's own port,
  // CLibrarianBase::LibrarianPort, when the port is negative), with the listener started.
  // Empty (reported) when the engine, the context or the socket cannot be made or the
  // address cannot be bound.
  static CContentLibrarianGatewayPtr Create(const CContentLocator& objContentLocator,
                                            LayerMatchMethod eLayerMatchMethod, bool bUseProxyResolver,
                                            bool bRequestChunkAddresses, int nPort);

  // Stops and joins the listener, then closes the socket and the context and lets the
  // engine go.
  ~CContentLibrarianGateway();
  CContentLibrarianGateway(const CContentLibrarianGateway&) = delete;
  CContentLibrarianGateway& operator=(const CContentLibrarianGateway&) = delete;

  const CContentLibrarianPtr& GetLibrarian() const { return m_spLibrarian; }

  // The idle rule: true once more than the idle time-out has passed since the last
  // activity; never before the listener started, and never with a time-out below 1 ms.
  bool IsTimedOut() const;
  void SetIdleTimeout(Duration tdIdleTimeout) { m_nIdleTimeoutUs = tdIdleTimeout.count(); }
  bool IsRunning() const { return m_bRunning; }

  // The reply a request message earns: the request's own answer or an Error. Listener
  // thread only.
  CLibrarianResponsePtr RespondToRequest(const zmq::message_t& rMessage);
  // Sends the response's JSON text as one message. Listener thread only.
  bool SendResponse(const CLibrarianResponsePtr& spResponse);
  // Sends the fixed Error text kept for when a response cannot be sent. Listener thread only.
  bool SendLastResortErrorResponse();

 private:
  CContentLibrarianGateway(CContentLibrarianPtr spLibrarian, std::unique_ptr<zmq::context_t> pZmqContext,
                           std::unique_ptr<zmq::socket_t> pZmqSocket);

  void ListenerLoop();
  // Sends the reply to a request of nParts parts (one, in rMessage, or more, already
  // dropped); false (the listener stopped) when not even the last-resort Error could be sent.
  bool AnswerRequest(const zmq::message_t& rMessage, size_t nParts);
  // Answers every further request already waiting on the socket, one after another.
  void AnswerWaitingRequests();
  bool SendText(const char* pData, size_t uSize);
  void MarkActivity();

  // The last activity's value before the listener started.
  static constexpr int64_t NOT_A_DATE_TIME = INT64_MIN;

  CContentLibrarianPtr m_spLibrarian;
  std::atomic<Duration::rep> m_nIdleTimeoutUs{Duration(std::chrono::seconds(10)).count()};
  std::unique_ptr<zmq::context_t> m_pZmqContext;
  std::unique_ptr<zmq::socket_t> m_pZmqSocket;
  std::atomic<bool> m_bRunning{true};
  std::thread m_threadListener;
  // Microseconds since the epoch (UTC), or NOT_A_DATE_TIME.
  std::atomic<int64_t> m_nLastActivity{NOT_A_DATE_TIME};
};
