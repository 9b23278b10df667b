/*
 * Fills a buffer from getrandom, looping because one call may deliver fewer bytes than asked or be
 * interrupted by a signal.
 */
#include "platform/random_source.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

bool FillRandomBytes(void* pBuffer, std::size_t nBytes) {
  auto* p = static_cast<unsigned char*>(pBuffer);
  while (nBytes > 0) {
    const ssize_t nGot = getrandom(p, nBytes, 0);
    if (nGot < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += nGot;
    nBytes -= static_cast<std::size_t>(nGot);
  }
  return true;
}

}  // namespace platform
