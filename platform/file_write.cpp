/*
 * Loops over pwrite, which takes its own offset, so the descriptor's file position is neither used
 * nor moved.
 */
#include "platform/file_write.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

bool WriteAllAt(int fd, const void* pData, size_t nSize, uint64_t uOffset, int& nError) {
  const char* pNext = static_cast<const char*>(pData);
  off_t nOffset = static_cast<off_t>(uOffset);
  while (nSize > 0) {
    const ssize_t nWritten = pwrite(fd, pNext, nSize, nOffset);
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) {
      // A write of zero bytes sets no errno; reporting EIO ends a loop that might never progress.
      nError = nWritten < 0 ? errno : EIO;
      return false;
    }
    pNext += nWritten;
    nOffset += nWritten;
    nSize -= static_cast<size_t>(nWritten);
  }
  return true;
}

}  // namespace platform
