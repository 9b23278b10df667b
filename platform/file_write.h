// Writing bytes into a file open by its descriptor, at a given offset, so that a writer that
// holds a file (created exclusively in a held folder, say) never opens it again by a name.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Writes all nSize bytes at uOffset of the file open for writing as fd, going on after a
// short write or an interruption; the file grows as far as they reach. False with the
// system error in nError (ENOSPC for a full disk), the file then holding any part already
// written. The descriptor is not closed.
bool WriteAllAt(int fd, const void* pData, size_t nSize, uint64_t uOffset, int& nError);

}  // namespace platform
