#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

// Makes the folder with mode 0700 when missing and accepts it only when it is a real folder
// of ours that nobody else can write: lock files in a folder others control could be
// replaced under us.
bool EnsurePrivateFolder(const std::string& strFolder, int& nError) {
  if (mkdir(strFolder.c_str(), 0700) != 0 && errno != EEXIST) {
    nError = errno;
    return false;
  }
  struct stat st {};
  if (lstat(strFolder.c_str(), &st) != 0) {
    nError = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    nError = EPERM;
    return false;
  }
  return true;
}

}  // namespace

bool NamedLock::LockFolder(std::string& strFolder, int& nError) {
  const char* szRuntime = std::getenv("XDG_RUNTIME_DIR");
  if (szRuntime != nullptr && szRuntime[0] == '/') {
    strFolder = std::string(szRuntime) + "/velmora";
  } else {
    strFolder = "/tmp/velmora-" + std::to_string(static_cast<unsigned long>(geteuid()));
  }
  return EnsurePrivateFolder(strFolder, nError);
}

std::string NamedLock::LockFileName(const std::string& strName) {
  std::string strFile;
  for (unsigned char ch : strName) {
    const bool bPlain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                        ch == '_' || ch == '-';
    if (bPlain) {
      strFile.push_back(static_cast<char>(ch));
      continue;
    }
    char szHex[4];
    std::snprintf(szHex, sizeof szHex, "%%%02X", ch);
    strFile += szHex;
  }
  return strFile + ".lock";
}

std::unique_ptr<NamedLock> NamedLock::Open(const std::string& strName, int& nError) {
  std::string strFolder;
  if (!LockFolder(strFolder, nError)) return nullptr;
  const std::string strPath = strFolder + "/" + LockFileName(strName);
  // Close-on-exec: a launched program must not inherit (and so keep) our lock.
  const int fd = open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    nError = errno;
    return nullptr;
  }
  return std::unique_ptr<NamedLock>(new NamedLock(fd, strPath));
}

NamedLock::NamedLock(int fd, std::string strPath) : m_fd(fd), m_strPath(std::move(strPath)), m_nOpenerPid(getpid()) {}

NamedLock::~NamedLock() { close(m_fd); }

bool NamedLock::OwnDescriptor(int& nError) {
  if (m_nOpenerPid == getpid()) return true;
  const int fd = open(m_strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    nError = errno;
    return false;
  }
  close(m_fd);  // only this process's copy; the parent keeps its own
  m_fd = fd;
  m_nOpenerPid = getpid();
  return true;
}

bool NamedLock::Lock(int& nError) {
  if (!OwnDescriptor(nError)) return false;
  while (flock(m_fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    nError = errno;
    return false;
  }
  return true;
}

NamedLock::TryResult NamedLock::TryLock(int& nError) {
  if (!OwnDescriptor(nError)) return TryResult::kError;
  while (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    nError = errno;
    return errno == EWOULDBLOCK ? TryResult::kBusy : TryResult::kError;
  }
  return TryResult::kLocked;
}

bool NamedLock::Unlock(int& nError) {
  // A forked child never locked through the descriptor it inherited: unlocking that one
  // would release its parent's lock.
  if (m_nOpenerPid != getpid()) return true;
  if (flock(m_fd, LOCK_UN) == 0) return true;
  nError = errno;
  return false;
}

}  // namespace platform
