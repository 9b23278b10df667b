// The operating system's random source, for names that must differ between processes and
// between calls made in the same second (UUIDs, temporary names). Thread-safe.
#pragma once

#include <cstddef>

namespace platform {

// Fills the buffer with random bytes from the system (getrandom); false when the
// system cannot give them.
bool FillRandomBytes(void* pBuffer, std::size_t nBytes);

}  // namespace platform
