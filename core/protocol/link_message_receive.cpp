#include "core/protocol/link_message_receive.h"

namespace link_socket {

size_t ReceiveMessage(zmq::socket_t& rSocket, zmq::message_t& rMessage, zmq::recv_flags eFlags) {
  if (!rSocket.recv(rMessage, eFlags)) return 0;
  size_t nParts = 1;
  while (rMessage.more()) {
    ++nParts;  // the part the one before announced
    // Receiving into the same message lets go of the part before.
    if (!rSocket.recv(rMessage, zmq::recv_flags::dontwait)) break;
  }
  if (nParts > 1) rMessage.rebuild();
  return nParts;
}

}  // namespace link_socket
