// The limits the system sets this process, where a program raises them for itself.
//
// Free functions without state; call them at start-up, before other threads open files.
#pragma once

#include <cstdint>

namespace platform {

// Raises the soft limit of open descriptors to the hard limit (at most 65536), so that a
// crowd of connections from other processes cannot use up a service's descriptors while
// each waits out its handshake bound. The limit in effect afterwards.
uint64_t RaiseOpenFileLimit();

}  // namespace platform
