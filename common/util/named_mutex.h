// CNamedMutex: a lock shared between processes by name (not recursive: one object holds it
// or not). Holders of the same name exclude each other in every process of the user and in
// every thread; a lock whose holding process ended, also by being killed, is free again.
// One object is used by one thread at a time (its held flag is plain state).
#pragma once

#include <memory>

#include "common/text/bw_string.h"

namespace platform {
class NamedLock;
}

class CNamedMutex {
 public:
  // Lock names have at most this many characters; longer ones are cut to their first 30
  // (reported).
  static constexpr int kSemNameMaxLen = 30;

  enum LockResult {
    LOCK_RESULT_FAILED = 0,  // no lock object, or this object already holds the lock
    LOCK_RESULT_LOCKED = 1,  // taken
    LOCK_RESULT_NOLOCK = 2,  // held elsewhere
  };

  // Opens (creating when missing) the lock of the name, with every backslash as a hyphen and
  // cut to 30 characters; neither takes the lock nor disturbs a holder. When it cannot be
  // opened the object has no lock and every operation fails.
  explicit CNamedMutex(const CBWString& strName);
  // Unlocks when held.
  ~CNamedMutex();
  CNamedMutex(const CNamedMutex&) = delete;
  CNamedMutex& operator=(const CNamedMutex&) = delete;

  // Waits until no other holder has the lock, then takes it. Waiting on a name that this
  // thread already holds through another object never returns.
  bool Lock();
  LockResult TryLock();
  // Gives a held lock back; not holding is no error. Always true.
  bool Unlock();
  bool IsLocked() const { return m_bLocked; }

  // The name as passed to the constructor.
  const CBWString& GetName() const { return m_strName; }
  // The name the lock is shared under (hyphens for backslashes, at most 30 characters).
  const CBWString& GetLockName() const { return m_strLockName; }

 private:
  CBWString m_strName;
  CBWString m_strLockName;
  std::unique_ptr<platform::NamedLock> m_pvMutex;
  bool m_bLocked = false;
};
