// CNamedMutexScope: holds a named mutex for the life of a block. Used by one thread; the
// mutex is the caller's and must outlive the scope.
//
// Locking can fail (no lock file, a system error); the scope then goes on unlocked and says
// so through IsLocked(). Code that must not run without the lock checks it:
//   CNamedMutexScope scope(pMutex);
//   if (BW_CHECK_FAILED(scope.IsLocked())) return false;
#pragma once

class CNamedMutex;

class CNamedMutexScope {
 public:
  // Waits for the lock (see CNamedMutex::Lock); a null mutex is reported and nothing is locked.
  explicit CNamedMutexScope(CNamedMutex* pNamedMutex);
  // Unlocks when the mutex is held.
  ~CNamedMutexScope();
  CNamedMutexScope(const CNamedMutexScope&) = delete;
  CNamedMutexScope& operator=(const CNamedMutexScope&) = delete;

  // True when the mutex is held, so the guarded work may go on.
  bool IsLocked() const;

 private:
  CNamedMutex* m_pNamedMutex;
};
