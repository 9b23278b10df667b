// Receiving one message from a link socket (see link_socket_options.h). Every message of
// the links is one part; a message of more parts is refused whole: its parts are read one
// at a time and each let go before the next, so nothing of it is acted on and the program
// keeps none of it after the call.
//
// Free function without state; call it from the thread that owns the socket.
#pragma once

#include <cstddef>
#include <zmq.hpp>

namespace link_socket {

// The number of parts of the message received: 0 when none came (the socket's receive
// time-out passed, or nothing was waiting with dontwait); 1 with the message in rMessage;
// more for a refused message, whose parts are all read and dropped (rMessage then holds
// nothing), so that a reply socket can answer it and the next message starts clean.
// libzmq hands a message over only once all its parts have arrived, so dropping them
// never waits. Throws zmq::error_t as the socket's own receive does.
size_t ReceiveMessage(zmq::socket_t& rSocket, zmq::message_t& rMessage, zmq::recv_flags eFlags = zmq::recv_flags::none);

}  // namespace link_socket
