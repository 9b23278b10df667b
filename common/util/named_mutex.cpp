/*
 * Turns a caller's name into a lock name the platform accepts, opens that lock once in the
 * constructor, and then takes and returns it through Lock, TryLock and Unlock. The flag m_bLocked
 * records whether this object is the holder; the three methods and the destructor steer by it.
 */
#include "common/util/named_mutex.h"

#include <algorithm>
#include <string>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/named_lock.h"

CNamedMutex::CNamedMutex(const CBWString& strName) : m_strName(strName), m_strLockName(strName) {
  // Different names can end up as one lock: "App\Main" and "App-Main" both become "App-Main", and
  // two names with the same first 30 characters are cut to the same text.
  std::replace(m_strLockName.begin(), m_strLockName.end(), '\\', '-');
  // A name of exactly kSemNameMaxLen characters is used as it is: the cut would change nothing.
  if (m_strLockName.length() > static_cast<size_t>(kSemNameMaxLen)) {
    BW_REPORT(ReportCheckFailed, "strName.length() < kSemNameMaxLen");
    BW_LOG_INFO(VELMORA, "Name len: %d - kSemNameMaxLen: %d", static_cast<int>(m_strLockName.length()),
                static_cast<int>(kSemNameMaxLen));
    m_strLockName.resize(kSemNameMaxLen);
    BW_LOG_INFO(VELMORA, "New (truncated) semaphore ID: %s", m_strLockName.c_str());
  }
  BW_LOG_INFO(VELMORA, "Creating semaphore: %s", m_strLockName.c_str());
  int nError = 0;
  m_pvMutex = platform::NamedLock::Open(std::string(m_strLockName.data(), m_strLockName.size()), nError);
  if (!m_pvMutex) {
    BW_REPORT(ReportCheckFailed, "pSemaphore != ((sem_t *)-1)");
    BW_LOG_ERROR(VELMORA, "Failed to create/open semaphore. Error: %d", nError);
  }
}

// Defined here because deleting the unique_ptr's NamedLock needs the complete type, which the
// header only declares.
CNamedMutex::~CNamedMutex() { Unlock(); }

bool CNamedMutex::Lock() {
  if (BW_IS_NULL(m_pvMutex)) return false;
  // A second Lock on the same object is reported and refused at once instead of waiting.
  if (BW_CHECK_FAILED(!IsLocked())) return false;
  int nError = 0;
  if (!m_pvMutex->Lock(nError)) {
    BW_REPORT(ReportCheckFailed, "nWaitResult == 0");
    BW_LOG_ERROR(VELMORA, "Failed to get semaphore. Error: %d", nError);
    return false;
  }
  m_bLocked = true;
  return true;
}

CNamedMutex::LockResult CNamedMutex::TryLock() {
  if (BW_IS_NULL(m_pvMutex)) return LOCK_RESULT_FAILED;
  if (BW_CHECK_FAILED(!IsLocked())) return LOCK_RESULT_FAILED;
  int nError = 0;
  if (m_pvMutex->TryLock(nError) != platform::NamedLock::TryResult::kLocked) return LOCK_RESULT_NOLOCK;
  m_bLocked = true;
  return LOCK_RESULT_LOCKED;
}

bool CNamedMutex::Unlock() {
  if (!IsLocked()) return true;
  if (BW_IS_NULL(m_pvMutex)) {
    m_bLocked = false;
    return true;
  }
  int nError = 0;
  if (!m_pvMutex->Unlock(nError)) BW_REPORT(ReportCheckFailed, "sem_post(static_cast<sem_t*> (m_pvMutex)) == 0");
  // Cleared even after a failed unlock, so the destructor does not try again.
  m_bLocked = false;
  return true;
}
