#include "platform/disk_flush.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

// The kernel's release, major and minor, from uname; false when it cannot be read.
bool KernelRelease(int& nMajor, int& nMinor) {
  utsname objName{};
  return uname(&objName) == 0 && std::sscanf(objName.release, "%d.%d", &nMajor, &nMinor) == 2;
}

}  // namespace

bool FlushFile(const std::string& strPath, int& nError) { return FlushThrough(strPath, O_RDONLY, fsync, nError); }

bool FlushFolder(const std::string& strPath, int& nError) {
  return FlushThrough(strPath, O_RDONLY | O_DIRECTORY, fsync, nError);
}

bool FileSystemFlushSeesWriteErrors() {
  // syncfs reports write-back errors per open file description from Linux 5.8 on; before,
  // an error another flush had collected was lost to it.
  static const bool bSees = [] {
    int nMajor = 0;
    int nMinor = 0;
    return KernelRelease(nMajor, nMinor) && (nMajor > 5 || (nMajor == 5 && nMinor >= 8));
  }();
  return bSees;
}

bool FileSystemFlush::Open(const std::string& strFolder, int& nError) { return m_folder.Open(strFolder, nError); }

bool FileSystemFlush::OpenOn(const HeldFolder& folder, int& nError) { return m_folder.Duplicate(folder, nError); }

bool FileSystemFlush::Flush(int& nError) {
  nError = 0;
  if (!m_folder.IsOpen()) {
    nError = EBADF;
    return false;
  }
  if (syncfs(m_folder.Descriptor()) == 0) return true;
  nError = errno;
  return false;
}

}  // namespace platform
