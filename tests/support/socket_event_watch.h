// Watches a ZeroMQ socket of the test for the events of its connections (a peer's connection
// made, or lost), through the library's socket monitor. Make it before the traffic that
// should cause them. One test thread uses an object; the socket must outlive it.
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

class SocketEventWatch {
 public:
  // Watches for the events of nEvents (ZMQ_EVENT_... bits).
  SocketEventWatch(zmq::context_t& rContext, zmq::socket_t& rSocket, int nEvents)
      : m_events(rContext, zmq::socket_type::pair) {
    static std::atomic<int> s_nNext{0};
    const std::string strEndpoint = "inproc://velmora-socket-event-watch-" + std::to_string(s_nNext++);
    m_bValid = zmq_socket_monitor(rSocket.handle(), strEndpoint.c_str(), nEvents) == 0;
    m_events.set(zmq::sockopt::linger, 0);
    if (m_bValid) m_events.connect(strEndpoint);
  }

  // True once the socket reported the event (one of those watched) within the bound; the
  // others watched that come first are passed over.
  bool WaitFor(uint16_t uWanted, std::chrono::milliseconds tdBound) {
    if (!m_bValid) return false;
    const auto tpDeadline = std::chrono::steady_clock::now() + HangBound(tdBound);
    for (;;) {
      const auto tdLeft =
          std::chrono::duration_cast<std::chrono::milliseconds>(tpDeadline - std::chrono::steady_clock::now());
      if (tdLeft.count() <= 0) return false;
      m_events.set(zmq::sockopt::rcvtimeo, static_cast<int>(tdLeft.count()));
      zmq::message_t event;
      if (!m_events.recv(event)) return false;
      uint16_t uEvent = 0;
      if (event.size() >= sizeof(uEvent)) std::memcpy(&uEvent, event.data(), sizeof(uEvent));
      // The second part names the endpoint.
      zmq::message_t address;
      if (event.more()) (void)m_events.recv(address);
      if (uEvent == uWanted) return true;
    }
  }

 private:
  zmq::socket_t m_events;
  bool m_bValid = false;
};

}  // namespace velmora_test
