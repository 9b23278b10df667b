// The options every ZeroMQ socket of the programs' links gets (the librarian's reply and
// request sockets, the game client's and the plug-in's pair sockets, the pocket server's
// control socket): any local process can reach them, so the limits on what one peer can
// make a program hold are set here, in one place. What they bound and what they cannot:
//
// - Each message part: at most MAX_MESSAGE_BYTES. libzmq reads a part's length before the
//   part and disconnects a peer that announces a larger one, so such a part is never read.
// - A connection that does not finish the handshake: closed after HANDSHAKE_INTERVAL.
// - Whole messages waiting to be read: at most the receive high-water mark per connection
//   (libzmq's default, 1,000 messages); beyond it libzmq stops reading that connection.
// - Not bounded: the number of parts of one message. libzmq keeps every part of a message
//   until its last part has arrived and only then lets the program read the first, so a
//   peer that sends one message of many parts makes the program hold all of it before the
//   program can see any of it (1,200 parts of 512 KiB: about 600 MiB). libzmq 4.3 has no
//   option that bounds a whole message (the high-water mark counts messages, not parts),
//   so no bound on it can be set here. The links' messages are one part each: the programs
//   refuse a message of more parts once it is there, reading and dropping it part by part
//   (link_message_receive.h), and go on serving.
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
