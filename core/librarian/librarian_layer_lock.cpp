/*
 * Keeps the state of one layer lock as the tables and sets drive it. HandleLock, HandleNoLock and
 * HandleFailed record a table's answer, while RevokeLock takes a held lock away and passes that on
 * to its set. A held lock keeps its table alive through m_spLockState, and the destructor hands
 * the lock back to that table. The diff belongs to the time the lock is held and goes when the
 * lock is reset or revoked.
 */
#include "core/librarian/librarian_layer_lock.h"

#include <cstdint>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/librarian_layer_lock_set.h"
#include "core/librarian/librarian_layer_lock_state.h"

unsigned LockLogAddress(const void* pLock) {
  // Keeps the low 32 bits: 0x7f1234567890 is shown as 34567890. Two locks may therefore share a
  // number in the log, which is no key to look a lock up by.
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pLock) & 0xffffffffu);
}

CLibrarianLayerLock::CLibrarianLayerLock(const CLayerPtr& spExternalLayer, LayerLockType eType)
    : m_spExternalLayer(spExternalLayer), m_eLockType(eType) {}

CLibrarianLayerLock::~CLibrarianLayerLock() {
  if (!m_spLockState || !IsLocked()) return;
  // Keep the table alive through its own release of this lock.
  const CLibrarianLayerLockStatePtr spLockState = m_spLockState;
  BW_CALL_FAILED(spLockState->ReleaseLock(this));
  // The table is expected to have reset this lock during the release; should it not have, both
  // fields are put right here after the check is reported.
  if (BW_CHECK_FAILED(m_eResult == CNamedMutex::LOCK_RESULT_NOLOCK)) m_eResult = CNamedMutex::LOCK_RESULT_NOLOCK;
  if (BW_CHECK_FAILED(m_spLockState == nullptr)) m_spLockState.reset();
}

CLibrarianLayerLockPtr CLibrarianLayerLock::Create(const CLayerPtr& spExternalLayer, LayerLockType eType) {
  if (BW_IS_NULL_ARG(spExternalLayer)) return nullptr;
  return std::make_shared<CLibrarianLayerLock>(spExternalLayer, eType);
}

CLayerPtr CLibrarianLayerLock::GetLayer() const {
  if (BW_IS_NULL(m_spLockState)) return nullptr;
  return m_spLockState->GetLayer();
}

bool CLibrarianLayerLock::IsLayerBeingPlayed() const {
  if (BW_IS_NULL(m_spLockState)) return false;
  return m_spLockState->HasLock(LAYER_LOCK_TYPE_PLAY);
}

bool CLibrarianLayerLock::SetLayerDiff(const CLayerDiffPtr& spLayerDiff) {
  if (BW_IS_NULL_ARG(spLayerDiff)) return false;
  // A diff is not replaced silently: the old one must first be dropped by ClearLayerDiff or by
  // losing the lock.
  if (m_spLayerDiff != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_spLayerDiff == __null");
    return false;
  }
  m_spLayerDiff = spLayerDiff;
  return true;
}

bool CLibrarianLayerLock::ClearLayerDiff() {
  m_spLayerDiff.reset();
  return true;
}

bool CLibrarianLayerLock::HandleLock(const CLibrarianLayerLockStatePtr& spLockState) {
  if (BW_IS_NULL_ARG(spLockState)) return false;
  SetLockResult(CNamedMutex::LOCK_RESULT_LOCKED);
  m_spLockState = spLockState;
  return true;
}

bool CLibrarianLayerLock::HandleNoLock(LayerLockType eBlockedBy) {
  // The reset must come first, as it sets the blocking kind back to none and would wipe the one
  // stored below.
  if (IsLocked()) ResetLockResult();
  SetLockResult(CNamedMutex::LOCK_RESULT_NOLOCK);
  m_eBlockedByLock = eBlockedBy;
  return true;
}

bool CLibrarianLayerLock::HandleFailed() {
  if (IsLocked()) ResetLockResult();
  SetLockResult(CNamedMutex::LOCK_RESULT_FAILED);
  return true;
}

// Only for a held lock. It drops the table and the diff along with the result, so a lock that is
// no longer held cannot offer a diff made under it.
bool CLibrarianLayerLock::ResetLockResult() {
  if (BW_CHECK_FAILED(m_eResult == CNamedMutex::LOCK_RESULT_LOCKED)) return false;
  SetLockResult(CNamedMutex::LOCK_RESULT_NOLOCK);
  m_eBlockedByLock = LAYER_LOCK_TYPE_COUNT;
  m_spLockState.reset();
  m_spLayerDiff.reset();
  return true;
}

// Changes the kind of a held lock and marks it as not held until HandleLock is called again.
// Unlike ResetLockResult it keeps the table and the diff.
bool CLibrarianLayerLock::UpdateLockType(LayerLockType eNewType) {
  if (BW_CHECK_FAILED(m_eResult == CNamedMutex::LOCK_RESULT_LOCKED)) {
    BW_LOG_INFO(VELMORA, "m_eResult (for 0x%08X): %u", LockLogAddress(this), static_cast<unsigned>(m_eResult));
    return false;
  }
  BW_LOG_INFO(VELMORA, "m_eLockType (for 0x%08X): %u (was: %u)", LockLogAddress(this), static_cast<unsigned>(eNewType),
              static_cast<unsigned>(m_eLockType));
  m_eLockType = eNewType;
  SetLockResult(CNamedMutex::LOCK_RESULT_NOLOCK);
  return true;
}

bool CLibrarianLayerLock::RevokeLock() {
  const bool bHeld = m_eResult == CNamedMutex::LOCK_RESULT_LOCKED;
  const bool bRevokable = m_eLockType == LAYER_LOCK_TYPE_REVOKABLE;
  // Both conditions are tested before returning, so that one call reports each that does not hold.
  if (!bHeld || !bRevokable) {
    if (!bHeld) BW_REPORT(ReportCheckFailed, "m_eResult == LOCK_RESULT_LOCKED");
    if (!bRevokable) BW_REPORT(ReportCheckFailed, "m_eLockType == LAYER_LOCK_TYPE_REVOKABLE");
    BW_LOG_INFO(VELMORA, "m_eResult (for 0x%08X): %u", LockLogAddress(this), static_cast<unsigned>(m_eResult));
    BW_LOG_INFO(VELMORA, "m_eLockType (for 0x%08X): %u", LockLogAddress(this), static_cast<unsigned>(m_eLockType));
    return false;
  }
  // The lock's own state is cleared before the set is told: if the set drops the last reference,
  // the destructor finds the lock not held and does not release it on the table a second time.
  SetLockResult(CNamedMutex::LOCK_RESULT_NOLOCK);
  m_eBlockedByLock = LAYER_LOCK_TYPE_WRITE;
  m_spLockState.reset();
  m_spLayerDiff.reset();
  // The set may drop the last reference to this lock: nothing of it is touched afterwards.
  CLibrarianLayerLockSet* pLockSet = m_pLockSet;
  if (pLockSet != nullptr) pLockSet->RevokeLock();
  return true;
}

bool CLibrarianLayerLock::OnAddedToSet(CLibrarianLayerLockSet* pLockSet) {
  if (BW_IS_NULL_ARG(pLockSet)) return false;
  // A lock belongs to one set at a time, since it has a single pointer to tell of a revocation.
  if (BW_CHECK_FAILED(m_pLockSet == nullptr)) return false;
  m_pLockSet = pLockSet;
  return true;
}

bool CLibrarianLayerLock::OnRemovedFromSet(CLibrarianLayerLockSet* pLockSet) {
  if (BW_IS_NULL_ARG(pLockSet)) return false;
  if (BW_CHECK_FAILED(m_pLockSet == pLockSet)) return false;
  m_pLockSet = nullptr;
  return true;
}

bool CLibrarianLayerLock::SetLockResult(LockResult eResult) {
  BW_LOG_INFO(VELMORA, "Setting lock result for 0x%08X to %u", LockLogAddress(this), static_cast<unsigned>(eResult));
  m_eResult = eResult;
  return true;
}
