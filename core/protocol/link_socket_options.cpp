/*
 * Sets the linger, part size and handshake limits on one socket; if a setter throws, the later
 * ones stay unset.
 */
#include "core/protocol/link_socket_options.h"

namespace link_socket {

void ApplyOptions(zmq::socket_t& rSocket, std::chrono::milliseconds tdLinger) {
  rSocket.set(zmq::sockopt::linger, static_cast<int>(tdLinger.count()));
  rSocket.set(zmq::sockopt::maxmsgsize, MAX_MESSAGE_BYTES);
  rSocket.set(zmq::sockopt::handshake_ivl, static_cast<int>(HANDSHAKE_INTERVAL.count()));
}

}  // namespace link_socket
