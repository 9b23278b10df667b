// One message of many parts for a program's link (core/protocol/link_socket_options.h):
// each part within the transport's part limit, the whole far beyond it, yet light enough
// for a quick test. One test thread uses it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "core/protocol/link_socket_options.h"

namespace velmora_test {

constexpr size_t kManyParts = 40;
constexpr size_t kManyPartBytes = size_t{512} << 10;
static_assert(kManyPartBytes <= static_cast<size_t>(link_socket::MAX_MESSAGE_BYTES), "each part is taken");
static_assert(kManyParts * kManyPartBytes >= 16 * static_cast<size_t>(link_socket::MAX_MESSAGE_BYTES),
              "the whole is far beyond one part's limit");

// strFirst (a message the program would act on, were it read alone), then kManyParts - 1
// parts of kManyPartBytes.
inline std::vector<std::string> ManyPartMessage(const std::string& strFirst) {
  std::vector<std::string> vecParts(kManyParts, std::string(kManyPartBytes, 'p'));
  vecParts.front() = strFirst;
  return vecParts;
}

// Sends the parts as one message.
inline void SendParts(zmq::socket_t& rSocket, const std::vector<std::string>& vecParts) {
  for (size_t n = 0; n < vecParts.size(); ++n)
    (void)rSocket.send(zmq::buffer(vecParts[n]),
                       n + 1 < vecParts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

}  // namespace velmora_test
