#include "platform/disk_flush.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/regular_file_open.h"

namespace platform {

namespace {

// Runs fsync on fd and closes it; false with the system error in nError.
bool FlushAndClose(int fd, int& nError) {
  const bool bFlushed = fsync(fd) == 0;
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

bool FlushFile(const std::string& strPath, int& nError) {
  nError = 0;
  const int fd = OpenRegularFile(AT_FDCWD, strPath.c_str(), O_RDONLY, nError);
  return fd >= 0 && FlushAndClose(fd, nError);
}

bool FlushFolder(const std::string& strPath, int& nError) {
  nError = 0;
  // Only a folder is opened (a named pipe at the path fails at once, ENOTDIR).
  const int fd = open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return FlushAndClose(fd, nError);
  nError = errno;
  return false;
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
