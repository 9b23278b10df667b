// CPocketServerGateway: connects a pocket server to its controller. It creates the server,
// connects the PAIR socket of the control channel to the controller on 127.0.0.1 and runs
// the listen thread, the server's heartbeat: each pass advances the server's download and
// launch by one step, sends the messages other threads raised, publishes the pocket
// information about once a second and handles the commands that arrived (waiting at most
// 100 ms for them).
//
// Threads: only the listen thread uses the socket. SendDispatchMessage may be called from
// any thread; StopRunning too. Create and the destructor belong to the host's thread; the
// destructor joins the listen thread and returns no earlier than one second after it ended.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/text/bw_string.h"
#include "common/util/concurrent_queue.h"
#include "core/pocket/pocket_dispatch_message.h"
#include "core/protocol/librarian_user.h"

namespace zmq {
class context_t;
class socket_t;
class message_t;
}  // namespace zmq

class CPocketServer;
class CPocketServerGateway;
using CPocketServerGatewayPtr = std::shared_ptr<CPocketServerGateway>;

class CPocketServerGateway {
 public:
  // How long a closing socket may still try to deliver what it holds, and how long a send
  // may wait for room: a controller that went away never holds the server up.
  static constexpr std::chrono::milliseconds SOCKET_LINGER{1000};
  static constexpr std::chrono::milliseconds SEND_TIMEOUT{1000};

  // nPort: the controller's port on 127.0.0.1. Empty (reported) for a port not above 0, no
  // librarian, no memcache server at the address or a failed connect.
  static CPocketServerGatewayPtr Create(int nPort, CLibrarianUserPtr spLibrarian, const CBWString& rStrMemCacheAddress);
  ~CPocketServerGateway();
  CPocketServerGateway(const CPocketServerGateway&) = delete;
  CPocketServerGateway& operator=(const CPocketServerGateway&) = delete;

  // Sends the message at once on the listen thread; from any other thread queues it for the
  // next pass (true then means queued).
  bool SendDispatchMessage(CPocketDispatchMessagePtr spMsg);
  // Ends the listen loop after the current pass.
  void StopRunning() { m_bRunning = false; }
  // True once the listen thread has ended: the host may then destroy the gateway.
  bool HasListenThreadEnded() const { return m_bListenThreadEnded; }
  const std::shared_ptr<CPocketServer>& GetServer() const { return m_spServer; }

 private:
  CPocketServerGateway(std::shared_ptr<CPocketServer> spServer, std::unique_ptr<zmq::context_t> pZmqContext,
                       std::unique_ptr<zmq::socket_t> pZmqSocket);

  bool SendQueuedDispatchMessages();
  bool SendDispatchMessageInternal(CPocketDispatchMessagePtr spMsg);
  bool HandleCommand(zmq::message_t& rMessage);
  void RunListenThread();
  // False when the loop must end without the final send (poll error).
  bool ReceiveCommands();

  std::shared_ptr<CPocketServer> m_spServer;
  std::unique_ptr<zmq::context_t> m_pZmqContext;
  std::unique_ptr<zmq::socket_t> m_pZmqSocket;  // listen thread only
  std::atomic<bool> m_bRunning{true};
  std::atomic<bool> m_bListenThreadEnded{false};
  // Set by the listen thread itself, so a message raised before the constructor has stored
  // the thread object is still told apart.
  std::atomic<std::thread::id> m_idListenThread{};
  CBWConcurrentQueue<CPocketDispatchMessagePtr> m_queueOutgoing;
  std::thread m_threadListen;
};
