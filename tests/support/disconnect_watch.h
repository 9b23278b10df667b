// Watches a ZeroMQ socket of the test for the loss of a connection (the peer closed it),
// through the library's socket monitor. Make it before the traffic that should end the
// connection. One test thread uses an object; the socket must outlive it.
#pragma once

#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <zmq.hpp>

#include "tests/support/hang_bound.h"

namespace velmora_test {

class DisconnectWatch {
 public:
  DisconnectWatch(zmq::context_t& rContext, zmq::socket_t& rSocket) : m_events(rContext, zmq::socket_type::pair) {
    static std::atomic<int> s_nNext{0};
    const std::string strEndpoint = "inproc://velmora-disconnect-watch-" + std::to_string(s_nNext++);
    m_bValid = zmq_socket_monitor(rSocket.handle(), strEndpoint.c_str(), ZMQ_EVENT_DISCONNECTED) == 0;
    m_events.set(zmq::sockopt::linger, 0);
    if (m_bValid) m_events.connect(strEndpoint);
  }

  // True once the socket lost a connection within the bound.
  bool WaitForDisconnect(std::chrono::milliseconds tdBound) {
    if (!m_bValid) return false;
    m_events.set(zmq::sockopt::rcvtimeo, static_cast<int>(HangBound(tdBound).count()));
    zmq::message_t event;
    if (!m_events.recv(event)) return false;
    uint16_t uEvent = 0;
    if (event.size() >= sizeof(uEvent)) std::memcpy(&uEvent, event.data(), sizeof(uEvent));
    // The second part names the endpoint.
    zmq::message_t address;
    if (event.more()) (void)m_events.recv(address);
    return uEvent == ZMQ_EVENT_DISCONNECTED;
  }

 private:
  zmq::socket_t m_events;
  bool m_bValid = false;
};

}  // namespace velmora_test
