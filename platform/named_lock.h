// A lock shared by name between the processes of one user: an exclusive flock on a lock
// file named after the lock, in the user's runtime folder ($XDG_RUNTIME_DIR/velmora, else
// /tmp/velmora-<uid>, made with mode 0700). The system drops the lock when the holding
// process ends, also when it is killed, so an abandoned lock is free again while a live
// holder still keeps every other holder out.
//
// One NamedLock object is one would-be holder; two objects of the same name exclude each
// other also inside one process. An object is used by one thread at a time. A child made
// by fork() that locks an inherited object opens the lock file anew first: a lock on the
// descriptor it shares with its parent would outlive the child.
#pragma once

#include <memory>
#include <string>

namespace platform {

class NamedLock {
 public:
  enum class TryResult { kLocked, kBusy, kError };

  // Opens the lock file of the name, creating it (and the folder) when missing; neither
  // takes the lock nor disturbs a holder. Null with the system error in nError on failure.
  static std::unique_ptr<NamedLock> Open(const std::string& strName, int& nError);

  // Closing the lock file drops a lock this object holds.
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Waits until no other holder has the lock, then takes it. A second Lock on the same
  // object while holding returns at once (the caller keeps its own held flag).
  bool Lock(int& nError);
  TryResult TryLock(int& nError);
  bool Unlock(int& nError);

  // The folder of the lock files (made when missing); false with the system error.
  static bool LockFolder(std::string& strFolder, int& nError);
  // The file name used for a lock name: characters outside [A-Za-z0-9._-] written as %XX,
  // then ".lock", so every name is one plain file name.
  static std::string LockFileName(const std::string& strName);

 private:
  NamedLock(int fd, std::string strPath);
  // Reopens the lock file when this process is not the one that opened it.
  bool OwnDescriptor(int& nError);

  int m_fd;
  std::string m_strPath;
  int m_nOpenerPid;
};

}  // namespace platform
