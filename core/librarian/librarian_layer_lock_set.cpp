/*
 * Holds a plan's layer locks as one unit, keyed by the hash of the wanted product's layer. The set
 * is held or lost as a whole: a refusal, a failure or the revocation of one lock lets go of them
 * all and leaves the result, and for the first and last the blocking kinds, to be read. While the
 * set is held, diffs are attached to its locks, and the cost is summed from those diffs.
 */
#include "core/librarian/librarian_layer_lock_set.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/layer_diff.h"

CLibrarianLayerLockSet::CLibrarianLayerLockSet(LayerLockType eType) : m_eLockType(eType) {}

CLibrarianLayerLockSet::~CLibrarianLayerLockSet() { ReleaseAllLocks(); }

CLibrarianLayerLockSetPtr CLibrarianLayerLockSet::Create(LayerLockType eType) {
  return std::make_shared<CLibrarianLayerLockSet>(eType);
}

bool CLibrarianLayerLockSet::AddLock(const CLibrarianLayerLockPtr& spLayerLock) {
  if (BW_IS_NULL_ARG(spLayerLock)) return false;
  if (BW_CHECK_FAILED(spLayerLock->IsLocked())) return false;
  if (BW_CHECK_FAILED(IsLocked())) return false;
  const CLayerPtr& spExternalLayer = spLayerLock->GetExternalLayer();
  if (BW_IS_NULL(spExternalLayer)) return false;
  const CBWString& rStrHash = spExternalLayer->GetHash();
  // A second lock for the same hash is refused, so a layer that occurs twice in a product must be
  // locked once.
  if (BW_CHECK_FAILED(m_mapLayerLocks.find(rStrHash) == m_mapLayerLocks.end())) return false;
  // The lock may refuse because it is already in a set, so it is asked before it enters the map.
  if (BW_CALL_FAILED(spLayerLock->OnAddedToSet(this))) return false;
  m_mapLayerLocks.emplace(rStrHash, spLayerLock);
  return true;
}

bool CLibrarianLayerLockSet::ReleaseAllLocks() {
  // Out of the member first: dropping a lock releases it on its table, which may revoke
  // nothing here but must not find the map half-emptied.
  LayerLockMap mapLocks;
  mapLocks.swap(m_mapLayerLocks);
  for (const auto& [strHash, spLock] : mapLocks) {
    if (BW_IS_NULL(spLock)) continue;
    // Others may still own the lock, which then outlives this set; clearing its pointer keeps a
    // later revocation from calling into a set that is gone. The locks owned here alone are
    // released on their tables when mapLocks goes out of scope.
    BW_CALL_FAILED(spLock->OnRemovedFromSet(this));
  }
  return true;
}

// One refusal gives up the locks already gathered. The kinds add up over several calls, so a set
// refused by two kinds of holder remembers both.
bool CLibrarianLayerLockSet::AddBlockedByLock(LayerLockType eType) {
  m_eResult = CNamedMutex::LOCK_RESULT_NOLOCK;
  BW_CALL_FAILED(ReleaseAllLocks());
  m_setBlockedByLocks.insert(eType);
  return true;
}

bool CLibrarianLayerLockSet::HandleFailed() {
  m_eResult = CNamedMutex::LOCK_RESULT_FAILED;
  ReleaseAllLocks();
  return true;
}

// Reached from a lock's own RevokeLock. In a set of 5 locks the loss of one drops the other 4 too,
// and the lock that called may be destroyed before this returns.
bool CLibrarianLayerLockSet::RevokeLock() {
  if (BW_CHECK_FAILED(m_eLockType == LAYER_LOCK_TYPE_REVOKABLE)) return false;
  if (BW_CHECK_FAILED(m_eResult == CNamedMutex::LOCK_RESULT_LOCKED)) return false;
  m_eResult = CNamedMutex::LOCK_RESULT_NOLOCK;
  ReleaseAllLocks();
  m_setBlockedByLocks.insert(LAYER_LOCK_TYPE_WRITE);
  return true;
}

bool CLibrarianLayerLockSet::AddLayerDiff(const CLayerDiffPtr& spLayerDiff) {
  if (BW_IS_NULL_ARG(spLayerDiff)) return false;
  if (BW_CHECK_FAILED(m_eResult == CNamedMutex::LOCK_RESULT_LOCKED)) return false;
  const CLayerPtr& spLayer = spLayerDiff->GetLayer();
  if (BW_IS_NULL(spLayer)) return false;
  // The diff finds its lock by the hash of its layer, which must equal that of the external layer
  // the lock was added under.
  auto it = m_mapLayerLocks.find(spLayer->GetHash());
  if (it == m_mapLayerLocks.end()) {
    BW_LOG_ERROR(VELMORA, "Layer is not locked.  hash=%s", spLayer->GetHash().c_str());
    return false;
  }
  const CLibrarianLayerLockPtr& spLayerLock = it->second;
  if (BW_IS_NULL(spLayerLock)) return false;
  if (BW_CHECK_FAILED(spLayerLock->IsLocked())) return false;
  if (BW_CALL_FAILED(spLayerLock->SetLayerDiff(spLayerDiff))) return false;
  return true;
}

// Null has two meanings: a layer without a lock is logged as an error, while a locked layer whose
// diff is not there yet gives null quietly.
CLayerDiffPtr CLibrarianLayerLockSet::GetLayerDiff(const CBWString& rStrHash) const {
  if (BW_CHECK_FAILED(m_eResult == CNamedMutex::LOCK_RESULT_LOCKED)) return nullptr;
  auto it = m_mapLayerLocks.find(rStrHash);
  if (it == m_mapLayerLocks.end()) {
    BW_LOG_ERROR(VELMORA, "Layer is not locked.  hash=%s", rStrHash.c_str());
    return nullptr;
  }
  const CLibrarianLayerLockPtr& spLayerLock = it->second;
  if (BW_IS_NULL(spLayerLock)) return nullptr;
  if (BW_CHECK_FAILED(spLayerLock->IsLocked())) return nullptr;
  return spLayerLock->GetLayerDiff();
}

// True for a held set and a product without layers, as there is nothing to miss.
bool CLibrarianLayerLockSet::ContainsAllLayerDiffs(const CProductPtr& spProduct) const {
  if (!IsLocked()) return false;
  if (BW_IS_NULL_ARG(spProduct)) return false;
  for (const auto& [strHash, spLayer] : spProduct->GetLayers()) {
    if (BW_IS_NULL(spLayer)) return false;
    if (!GetLayerDiff(spLayer->GetHash())) return false;
  }
  return true;
}

bool CLibrarianLayerLockSet::ClearLayerDiffs() {
  for (const auto& [strHash, spLock] : m_mapLayerLocks) {
    if (BW_IS_NULL(spLock)) return false;
    spLock->ClearLayerDiff();
  }
  return true;
}

// The sum is built in a local, so the caller's cost stays untouched on failure. Locks without a
// diff add nothing: with 3 locks and 2 diffs the result covers 2 layers, so ContainsAllLayerDiffs
// has to be asked when the full cost is needed.
bool CLibrarianLayerLockSet::ComputeChangeCost(CChangeCost& objChangeCost) const {
  if (BW_CHECK_FAILED(IsLocked())) return false;
  CChangeCost total;
  for (const auto& [strHash, spLock] : m_mapLayerLocks) {
    if (BW_IS_NULL(spLock)) continue;
    const CLayerDiffPtr& spLayerDiff = spLock->GetLayerDiff();
    if (!spLayerDiff) continue;
    if (BW_CALL_FAILED(total.IncChangeCost(spLayerDiff))) return false;
  }
  objChangeCost = total;
  return true;
}

bool CLibrarianLayerLockSet::IsAnyLayerBeingPlayed() const {
  for (const auto& [strHash, spLock] : m_mapLayerLocks) {
    if (BW_IS_NULL(spLock)) continue;
    // A lock without a table answers false and is reported, so it does not count as played.
    if (spLock->IsLayerBeingPlayed()) return true;
  }
  return false;
}
