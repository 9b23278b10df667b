// The options every ZeroMQ socket of the programs' links gets (the librarian's reply and
// request sockets, the game client's and the plug-in's pair sockets, the pocket server's
// control socket): any local process can reach them, so what one peer can make a program
// hold is bounded here, in one place.
//
// Free function without state; call it on a socket before it binds or connects, from the
// thread that owns the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <zmq.hpp>

namespace link_socket {

// The largest message part taken: a peer that sends a larger one is disconnected by the
// transport before the part is read into memory. The largest real message is a game
// client's "start_pocket" with the pocket description, a few kilobytes.
constexpr int64_t MAX_MESSAGE_BYTES = int64_t{1} << 20;
// How long a new connection may take to complete the messaging handshake before it is
// closed: a loopback peer does it within milliseconds, so a silent one holds a descriptor
// for this long at most.
constexpr std::chrono::milliseconds HANDSHAKE_INTERVAL{3000};

// Sets the linger time, the largest message part and the handshake bound. Throws
// zmq::error_t as the socket's own setters do.
void ApplyOptions(zmq::socket_t& rSocket, std::chrono::milliseconds tdLinger = std::chrono::milliseconds(0));

}  // namespace link_socket
