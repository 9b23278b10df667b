// Watches a ZeroMQ socket of the test for the loss of a connection (the peer closed it),
// through the library's socket monitor. Make it before the traffic that should end the
// connection. One test thread uses an object; the socket must outlive it.
#pragma once

#include <zmq.h>

#include <chrono>
#include <zmq.hpp>

#include "tests/support/socket_event_watch.h"

namespace velmora_test {

class DisconnectWatch {
 public:
  DisconnectWatch(zmq::context_t& rContext, zmq::socket_t& rSocket)
      : m_watch(rContext, rSocket, ZMQ_EVENT_DISCONNECTED) {}

  // True once the socket lost a connection within the bound.
  bool WaitForDisconnect(std::chrono::milliseconds tdBound) { return m_watch.WaitFor(ZMQ_EVENT_DISCONNECTED, tdBound); }

 private:
  SocketEventWatch m_watch;
};

}  // namespace velmora_test
