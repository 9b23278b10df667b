// A REQ socket of the test's own on the librarian's port (the test's own port once it took
// one, librarian_port.h), for texts and frames no client would send. One test thread uses an
// object.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "tests/support/hang_bound.h"
#include "tests/support/librarian_port.h"
#include "tests/support/many_part_message.h"

namespace velmora_test {

class RawLibrarianClient {
 public:
  explicit RawLibrarianClient(std::chrono::milliseconds tdReceiveTimeout = std::chrono::seconds(20))
      : m_socket(m_context, zmq::socket_type::req) {
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(HangBound(tdReceiveTimeout).count()));
    m_socket.connect(LibrarianEndpoint());
  }
  // The reply text, or nothing after the receive time-out.
  std::optional<std::string> Exchange(const std::string& strRequest) {
    return ExchangeParts(std::vector<std::string>{strRequest});
  }
  // Sends the parts as one message; the reply text, or nothing after the receive time-out.
  std::optional<std::string> ExchangeParts(const std::vector<std::string>& vecParts) {
    Send(vecParts);
    zmq::message_t reply;
    if (!m_socket.recv(reply)) return std::nullopt;
    EXPECT_FALSE(reply.more());
    return reply.to_string();
  }
  void Send(const std::vector<std::string>& vecParts) { SendParts(m_socket, vecParts); }
  zmq::context_t& Context() { return m_context; }
  zmq::socket_t& Socket() { return m_socket; }

 private:
  zmq::context_t m_context;
  zmq::socket_t m_socket;
};

}  // namespace velmora_test
