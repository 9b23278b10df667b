#include "platform/disk_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Opens strPath with nFlags, runs fnFlush on the descriptor and closes it.
template <class Flush>
bool FlushThrough(const std::string& strPath, int nFlags, Flush fnFlush, int& nError) {
  nError = 0;
  const int fd = open(strPath.c_str(), nFlags | O_CLOEXEC);
  if (fd < 0) {
    nError = errno;
    return false;
  }
  const bool bFlushed = fnFlush(fd) == 0;
  if (!bFlushed) nError = errno;
  close(fd);
  return bFlushed;
}

}  // namespace

bool FlushFile(const std::string& strPath, int& nError) { return FlushThrough(strPath, O_RDONLY, fsync, nError); }

bool FlushFolder(const std::string& strPath, int& nError) {
  return FlushThrough(strPath, O_RDONLY | O_DIRECTORY, fsync, nError);
}

bool FlushFileSystemOf(const std::string& strPath, int& nError) {
  return FlushThrough(strPath, O_RDONLY, syncfs, nError);
}

}  // namespace platform
