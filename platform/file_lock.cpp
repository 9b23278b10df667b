#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/regular_file_open.h"

namespace platform {

namespace {

// Close-on-exec (a launched program must not inherit, and so keep, our lock) and never
// waiting: the file is opened only as a regular file (regular_file_open.h), so a named pipe
// at its name is refused, not waited on by a holder nor by one reading who holds it.
constexpr int kLockFlags = O_RDWR | O_CREAT | O_NOFOLLOW;

bool ReadAll(int fd, std::string& strText) {
  strText.clear();
  char buf[256];
  for (;;) {
    const ssize_t nRead = read(fd, buf, sizeof buf);
    if (nRead < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (nRead == 0) break;
    strText.append(buf, static_cast<size_t>(nRead));
    if (strText.size() > 4096) break;  // a process ID is a few digits; ignore the rest
  }
  close(fd);
  return true;
}

}  // namespace

std::unique_ptr<FileLock> FileLock::Open(const std::string& strPath, int& nError) {
  const int fd = OpenRegularFile(AT_FDCWD, strPath.c_str(), kLockFlags, nError, 0644);
  if (fd < 0) return nullptr;
  return std::unique_ptr<FileLock>(new FileLock(fd, strPath));
}

std::unique_ptr<FileLock> FileLock::OpenIn(const HeldFolder& folder, const std::string& strName, int& nError) {
  if (!IsSingleName(strName)) {
    nError = EINVAL;
    return nullptr;
  }
  const int fd = OpenRegularFile(folder.Descriptor(), strName.c_str(), kLockFlags, nError, 0644);
  if (fd < 0) return nullptr;
  return std::unique_ptr<FileLock>(new FileLock(fd, strName));
}

FileLock::FileLock(int fd, std::string strPath) : m_fd(fd), m_strPath(std::move(strPath)) {}

FileLock::~FileLock() { close(m_fd); }

FileLock::TryResult FileLock::TryLock(int& nError) {
  while (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    nError = errno;
    return errno == EWOULDBLOCK ? TryResult::kBusy : TryResult::kError;
  }
  return TryResult::kLocked;
}

bool FileLock::Unlock(int& nError) {
  if (flock(m_fd, LOCK_UN) == 0) return true;
  nError = errno;
  return false;
}

bool FileLock::WriteContents(const std::string& strText, int& nError) {
  if (ftruncate(m_fd, 0) != 0) {
    nError = errno;
    return false;
  }
  size_t uDone = 0;
  while (uDone < strText.size()) {
    const ssize_t nWritten = pwrite(m_fd, strText.data() + uDone, strText.size() - uDone, static_cast<off_t>(uDone));
    if (nWritten < 0) {
      if (errno == EINTR) continue;
      nError = errno;
      return false;
    }
    uDone += static_cast<size_t>(nWritten);
  }
  return true;
}

bool FileLock::ReadContents(const std::string& strPath, std::string& strText) {
  int nError = 0;
  const int fd = OpenRegularFile(AT_FDCWD, strPath.c_str(), O_RDONLY | O_NOFOLLOW, nError);
  return fd >= 0 && ReadAll(fd, strText);
}

bool FileLock::ReadContentsIn(const HeldFolder& folder, const std::string& strName, std::string& strText) {
  if (!IsSingleName(strName)) return false;
  int nError = 0;
  const int fd = OpenRegularFile(folder.Descriptor(), strName.c_str(), O_RDONLY | O_NOFOLLOW, nError);
  return fd >= 0 && ReadAll(fd, strText);
}

}  // namespace platform
