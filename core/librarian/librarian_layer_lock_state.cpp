/*
 * Grants, refuses and revokes the locks on one layer by comparing each request with a single
 * writer slot and three sets of raw pointers. AcquireLock passes a request to the method for its
 * kind, which looks for a conflict through GetRefusingLock and then either tells the lock of the
 * refusal or has Grant tell it that it is held; a slot is filled only after that. Releasing
 * empties the slot first, then runs the notice, and resets the lock's own result last. An upgrade
 * is a release followed by a new request, so it competes with the other holders like a newcomer.
 */
#include "core/librarian/librarian_layer_lock_state.h"

#include <utility>

#include "common/logging/log.h"
#include "common/logging/verify.h"

namespace {

// Names, for the error report, the condition a caller has tested with a plain if. REVOKABLE has no
// case of its own, so an invalid kind would be reported with its text too.
const char* KindCheckText(LayerLockType eType) {
  switch (eType) {
    case LAYER_LOCK_TYPE_WRITE:
      return "pLock->GetLockType() == LAYER_LOCK_TYPE_WRITE";
    case LAYER_LOCK_TYPE_READ:
      return "pLock->GetLockType() == LAYER_LOCK_TYPE_READ";
    case LAYER_LOCK_TYPE_PLAY:
      return "pLock->GetLockType() == LAYER_LOCK_TYPE_PLAY";
    default:
      return "pLock->GetLockType() == LAYER_LOCK_TYPE_REVOKABLE";
  }
}

const char* NoLockCallText(LayerLockType eBlockedBy) {
  switch (eBlockedBy) {
    case LAYER_LOCK_TYPE_WRITE:
      return "pLock->HandleNoLock(LAYER_LOCK_TYPE_WRITE)";
    case LAYER_LOCK_TYPE_READ:
      return "pLock->HandleNoLock(LAYER_LOCK_TYPE_READ)";
    default:
      return "pLock->HandleNoLock(LAYER_LOCK_TYPE_PLAY)";
  }
}

}  // namespace

CLibrarianLayerLockState::CLibrarianLayerLockState(const CLayerPtr& spLayer, LetGoNotice fnOnLetGo)
    : m_spLayer(spLayer), m_fnOnLetGo(std::move(fnOnLetGo)) {}

CLibrarianLayerLockStatePtr CLibrarianLayerLockState::Create(const CLayerPtr& spLayer, LetGoNotice fnOnLetGo) {
  if (BW_IS_NULL_ARG(spLayer)) return nullptr;
  // GetSharedThis needs an object that a shared pointer already owns, so a table built on the
  // stack could not grant or release a lock.
  return std::make_shared<CLibrarianLayerLockState>(spLayer, std::move(fnOnLetGo));
}

std::vector<CLibrarianLayerLock*> CLibrarianLayerLockState::GetHolders() const {
  // A copy, so the caller can release locks while walking it without upsetting the sets. The
  // writer comes first, then readers, players and revokable holders; within one kind the order is
  // unspecified. The pointers own nothing.
  std::vector<CLibrarianLayerLock*> vecHolders;
  if (m_pWriteLock != nullptr) vecHolders.push_back(m_pWriteLock);
  for (const LockSet* pSet : {&m_setReadLocks, &m_setPlayLocks, &m_setRevokableLocks})
    vecHolders.insert(vecHolders.end(), pSet->begin(), pSet->end());
  return vecHolders;
}

bool CLibrarianLayerLockState::HasLock(LayerLockType eType) const {
  switch (eType) {
    case LAYER_LOCK_TYPE_WRITE:
      return m_pWriteLock != nullptr;
    case LAYER_LOCK_TYPE_READ:
      return !m_setReadLocks.empty();
    case LAYER_LOCK_TYPE_PLAY:
      return !m_setPlayLocks.empty();
    case LAYER_LOCK_TYPE_REVOKABLE:
      return !m_setRevokableLocks.empty();
    default:
      BW_LOG_ERROR(VELMORA, "Invalid layer lock type %d", static_cast<int>(eType));
      return false;
  }
}

CLibrarianLayerLockState::LockSet* CLibrarianLayerLockState::HolderSet(LayerLockType eType) {
  switch (eType) {
    case LAYER_LOCK_TYPE_READ:
      return &m_setReadLocks;
    case LAYER_LOCK_TYPE_PLAY:
      return &m_setPlayLocks;
    case LAYER_LOCK_TYPE_REVOKABLE:
      return &m_setRevokableLocks;
    default:
      return nullptr;
  }
}

// ---- Acquiring ----

bool CLibrarianLayerLockState::AcquireLock(CLibrarianLayerLock* pLock) {
  if (BW_IS_NULL_ARG(pLock)) return false;
  if (BW_CHECK_FAILED(pLock->GetLockResult() != CNamedMutex::LOCK_RESULT_LOCKED)) return false;
  switch (pLock->GetLockType()) {
    case LAYER_LOCK_TYPE_WRITE:
      return AcquireWriteLock(pLock);
    case LAYER_LOCK_TYPE_READ:
      return AcquireReadLock(pLock);
    case LAYER_LOCK_TYPE_PLAY:
      return AcquirePlayLock(pLock);
    case LAYER_LOCK_TYPE_REVOKABLE:
      return AcquireRevokableLock(pLock);
    default:
      BW_LOG_ERROR(VELMORA, "Invalid layer lock type %d", static_cast<int>(pLock->GetLockType()));
      return false;
  }
}

// Returns the first conflict found, not all of them: a WRITE request against one READ and one PLAY
// holder gets READ, and a READ request against the same two gets COUNT, meaning no conflict.
// REVOKABLE holders are not looked at, since AcquireWriteLock removes them itself.
LayerLockType CLibrarianLayerLockState::GetRefusingLock(LayerLockType eType) const {
  if (m_pWriteLock != nullptr) return LAYER_LOCK_TYPE_WRITE;
  if (eType != LAYER_LOCK_TYPE_WRITE) return LAYER_LOCK_TYPE_COUNT;
  if (!m_setReadLocks.empty()) return LAYER_LOCK_TYPE_READ;
  if (!m_setPlayLocks.empty()) return LAYER_LOCK_TYPE_PLAY;
  return LAYER_LOCK_TYPE_COUNT;
}

bool CLibrarianLayerLockState::AcquireWriteLock(CLibrarianLayerLock* pLock) {
  if (BW_IS_NULL(m_spLayer)) return false;
  if (BW_IS_NULL_ARG(pLock)) return false;
  // UpgradeReadLock calls this method without going through AcquireLock, so the kind is tested
  // here again.
  if (pLock->GetLockType() != LAYER_LOCK_TYPE_WRITE) {
    BW_REPORT(ReportCheckFailed, KindCheckText(LAYER_LOCK_TYPE_WRITE));
    return false;
  }
  // Refusal is settled before any revoking, so a WRITE request that a reader turns away leaves the
  // REVOKABLE holders untouched. The result is true all the same: the caller reads the outcome
  // from the lock.
  if (const LayerLockType eHolder = GetRefusingLock(LAYER_LOCK_TYPE_WRITE); eHolder != LAYER_LOCK_TYPE_COUNT) {
    if (!pLock->HandleNoLock(eHolder)) {
      BW_REPORT(ReportCallFailed, NoLockCallText(eHolder));
      return false;
    }
    return true;
  }
  // Revoking may drop the last lock that keeps this table alive.
  const CLibrarianLayerLockStatePtr spKeepAlive = GetSharedThis();
  while (!m_setRevokableLocks.empty()) {
    // Out of the slot first: revoking lets go of the holder's whole set, whose locks may
    // sit on this table too and leave their slots while this loop runs.
    CLibrarianLayerLock* pRevokableLock = *m_setRevokableLocks.begin();
    m_setRevokableLocks.erase(m_setRevokableLocks.begin());
    if (BW_IS_NULL(pRevokableLock)) return false;
    BW_LOG_INFO(VELMORA, "0x%08X Revoking Revokable Lock on %s", LockLogAddress(pRevokableLock),
                m_spLayer->GetHash().c_str());
    if (BW_CALL_FAILED(pRevokableLock->RevokeLock())) return false;
  }
  // The slot is filled only once the lock has accepted the grant, so a failed HandleLock leaves no
  // pointer to it in the table.
  if (!Grant(pLock, "Write", LVL_DEBUG)) return false;
  m_pWriteLock = pLock;
  return true;
}

bool CLibrarianLayerLockState::AcquireReadLock(CLibrarianLayerLock* pLock) {
  if (BW_IS_NULL(m_spLayer)) return false;
  if (BW_IS_NULL_ARG(pLock)) return false;
  if (pLock->GetLockType() != LAYER_LOCK_TYPE_READ) {
    BW_REPORT(ReportCheckFailed, KindCheckText(LAYER_LOCK_TYPE_READ));
    return false;
  }
  // Only a writer can refuse a READ, so the refusing kind is written out instead of taken from
  // GetRefusingLock. A delivered refusal counts as success.
  if (GetRefusingLock(LAYER_LOCK_TYPE_READ) != LAYER_LOCK_TYPE_COUNT)
    return !BW_CALL_FAILED(pLock->HandleNoLock(LAYER_LOCK_TYPE_WRITE));
  if (!Grant(pLock, "Read", LVL_DEBUG)) return false;
  m_setReadLocks.insert(pLock);
  return true;
}

bool CLibrarianLayerLockState::AcquirePlayLock(CLibrarianLayerLock* pLock) {
  if (BW_IS_NULL(m_spLayer)) return false;
  if (BW_IS_NULL_ARG(pLock)) return false;
  if (pLock->GetLockType() != LAYER_LOCK_TYPE_PLAY) {
    BW_REPORT(ReportCheckFailed, KindCheckText(LAYER_LOCK_TYPE_PLAY));
    return false;
  }
  if (GetRefusingLock(LAYER_LOCK_TYPE_PLAY) != LAYER_LOCK_TYPE_COUNT)
    return !BW_CALL_FAILED(pLock->HandleNoLock(LAYER_LOCK_TYPE_WRITE));
  if (!Grant(pLock, "Play", LVL_DEBUG)) return false;
  m_setPlayLocks.insert(pLock);
  return true;
}

bool CLibrarianLayerLockState::AcquireRevokableLock(CLibrarianLayerLock* pLock) {
  if (BW_IS_NULL(m_spLayer)) return false;
  if (BW_IS_NULL_ARG(pLock)) return false;
  if (pLock->GetLockType() != LAYER_LOCK_TYPE_REVOKABLE) {
    BW_REPORT(ReportCheckFailed, KindCheckText(LAYER_LOCK_TYPE_REVOKABLE));
    return false;
  }
  if (GetRefusingLock(LAYER_LOCK_TYPE_REVOKABLE) != LAYER_LOCK_TYPE_COUNT)
    return !BW_CALL_FAILED(pLock->HandleNoLock(LAYER_LOCK_TYPE_WRITE));
  if (!Grant(pLock, "Revokable", LVL_INFO)) return false;
  m_setRevokableLocks.insert(pLock);
  return true;
}

bool CLibrarianLayerLockState::Grant(CLibrarianLayerLock* pLock, const char* szKind, int nLevel) {
  BW_LOG(VELMORA, nLevel, "0x%08X Acquired %s Lock on %s", LockLogAddress(pLock), szKind, m_spLayer->GetHash().c_str());
  if (BW_CALL_FAILED(pLock->HandleLock(GetSharedThis()))) return false;
  return true;
}

// ---- Releasing ----

bool CLibrarianLayerLockState::ReleaseLock(CLibrarianLayerLock* pLock) {
  if (BW_IS_NULL_ARG(pLock)) return false;
  if (BW_CHECK_FAILED(pLock->IsLocked())) return false;
  // The lock may hold the last reference to this table; resetting it drops that.
  const CLibrarianLayerLockStatePtr spKeepAlive = GetSharedThis();
  if (BW_CALL_FAILED(ReleaseLockNoReset(pLock))) return false;
  // The slot is already empty, so a failed reset is reported but no longer changes the result.
  BW_CALL_FAILED(pLock->ResetLockResult());
  return true;
}

bool CLibrarianLayerLockState::ReleaseLockNoReset(CLibrarianLayerLock* pLock) {
  if (BW_IS_NULL_ARG(pLock)) return false;
  if (BW_CHECK_FAILED(pLock->IsLocked())) return false;
  bool bReleased = false;
  switch (pLock->GetLockType()) {
    case LAYER_LOCK_TYPE_WRITE:
      bReleased = ReleaseWriteLock(pLock);
      break;
    case LAYER_LOCK_TYPE_READ:
      bReleased = ReleaseReadLock(pLock);
      break;
    case LAYER_LOCK_TYPE_PLAY:
      bReleased = ReleasePlayLock(pLock);
      break;
    case LAYER_LOCK_TYPE_REVOKABLE:
      return ReleaseRevokableLock(pLock);
    default:
      BW_LOG_ERROR(VELMORA, "Invalid layer lock type %d", static_cast<int>(pLock->GetLockType()));
      return false;
  }
  // The slot is already empty when the notice runs, so a request retried from it no longer meets
  // this holder. The lock itself still says LOCKED at that moment, as ReleaseLock resets it
  // afterwards.
  if (bReleased && m_fnOnLetGo) m_fnOnLetGo();
  return bReleased;
}

bool CLibrarianLayerLockState::ReleaseWriteLock(CLibrarianLayerLock* pLock) {
  if (BW_IS_NULL_ARG(pLock)) return false;
  // Compares identity, not just presence: a lock that is not the current writer must not empty
  // another's slot.
  if (BW_CHECK_FAILED(m_pWriteLock == pLock)) return false;
  m_pWriteLock = nullptr;
  BW_LOG_DEBUG(VELMORA, "0x%08X Releasing Write Lock on %s", LockLogAddress(pLock), m_spLayer->GetHash().c_str());
  return true;
}

bool CLibrarianLayerLockState::ReleaseReadLock(CLibrarianLayerLock* pLock) {
  return ReleaseFromSet(pLock, LAYER_LOCK_TYPE_READ, "itLock != m_setReadLocks.end()", "Read");
}

bool CLibrarianLayerLockState::ReleasePlayLock(CLibrarianLayerLock* pLock) {
  return ReleaseFromSet(pLock, LAYER_LOCK_TYPE_PLAY, "itLock != m_setPlayLocks.end()", "Play");
}

bool CLibrarianLayerLockState::ReleaseRevokableLock(CLibrarianLayerLock* pLock) {
  return ReleaseFromSet(pLock, LAYER_LOCK_TYPE_REVOKABLE, "itLock != m_setRevokableLocks.end()", "Revokable");
}

bool CLibrarianLayerLockState::ReleaseFromSet(CLibrarianLayerLock* pLock, LayerLockType eType, const char* szCheck,
                                              const char* szKind) {
  if (BW_IS_NULL_ARG(pLock)) return false;
  // Not null here, because the three callers pass only the shared kinds; WRITE would give null.
  LockSet* pSet = HolderSet(eType);
  auto itLock = pSet->find(pLock);
  if (itLock == pSet->end()) {
    BW_REPORT(ReportCheckFailed, szCheck);
    return false;
  }
  pSet->erase(itLock);
  BW_LOG_DEBUG(VELMORA, "0x%08X Releasing %s Lock on %s", LockLogAddress(pLock), szKind, m_spLayer->GetHash().c_str());
  return true;
}

// ---- Upgrading ----

bool CLibrarianLayerLockState::UpgradeLock(CLibrarianLayerLock* pLock, LayerLockType eNewLockType) {
  if (BW_IS_NULL_ARG(pLock)) return false;
  if (BW_CHECK_FAILED(pLock->IsLocked())) return false;
  if (BW_CHECK_FAILED(pLock->GetLockType() == LAYER_LOCK_TYPE_REVOKABLE)) return false;
  if (BW_CHECK_FAILED(eNewLockType == LAYER_LOCK_TYPE_READ || eNewLockType == LAYER_LOCK_TYPE_WRITE)) return false;
  // The lock must sit in this table, not merely be held somewhere. These checks come before the
  // release, so a failed one leaves the lock held as it was.
  if (BW_CHECK_FAILED(m_setRevokableLocks.find(pLock) != m_setRevokableLocks.end())) return false;

  // Out of the REVOKABLE slot before asking again: an upgrade to WRITE would otherwise meet the
  // lock itself in AcquireWriteLock's revoking loop and revoke it.
  if (BW_CALL_FAILED(ReleaseLockNoReset(pLock))) return false;
  if (BW_CALL_FAILED(pLock->UpdateLockType(eNewLockType))) {
    // The lock has left its slot by now, so it is told that it failed rather than left believing
    // it is held.
    BW_CALL_FAILED(pLock->HandleFailed());
    return false;
  }
  if (BW_CALL_FAILED(AcquireLock(pLock))) {
    BW_CALL_FAILED(pLock->HandleFailed());
    return false;
  }
  return true;
}

bool CLibrarianLayerLockState::UpgradeReadLock(CLibrarianLayerLock* pLock) {
  if (BW_IS_NULL_ARG(pLock)) return false;
  if (BW_CHECK_FAILED(pLock->IsLocked())) return false;
  if (BW_CHECK_FAILED(pLock->GetLockType() == LAYER_LOCK_TYPE_READ)) return false;
  if (BW_CHECK_FAILED(m_setReadLocks.find(pLock) != m_setReadLocks.end())) return false;

  // Its own READ hold would refuse the WRITE, so it goes first. Other readers still count: with
  // readers A and B, upgrading A is refused with READ because of B, and A has then lost its READ
  // slot too. ReleaseReadLock is called directly because ReleaseLockNoReset would run the notice.
  if (BW_CALL_FAILED(ReleaseReadLock(pLock))) return false;
  if (BW_CALL_FAILED(pLock->UpdateLockType(LAYER_LOCK_TYPE_WRITE))) {
    BW_CALL_FAILED(pLock->HandleFailed());
    return false;
  }
  if (BW_CALL_FAILED(AcquireWriteLock(pLock))) {
    BW_CALL_FAILED(pLock->HandleFailed());
    return false;
  }
  return true;
}
