// CLibrarianLayerLockSet: one plan's locks of one kind, one per layer of a product, held
// all together or not at all. A refused or revoked layer makes the set let go of every
// lock and record the kinds that stood in the way; the set never becomes LOCKED again (a
// plan that retries makes a new set). The set also carries the plan's layer diffs on its
// locks and sums their cost.
//
// Main thread only; no locking of its own. The set owns references to its locks (keyed by
// the hash of each lock's external layer) and tells each lock when it lets go of it; a
// lock that someone else still holds stays held until that owner drops it.
#pragma once

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "common/text/bw_string.h"
#include "core/librarian/librarian_layer_lock.h"
#include "core/model/layer_diff_fwd.h"
#include "core/model/product.h"
#include "core/protocol/change_cost.h"
#include "core/protocol/layer_lock_type.h"

class CLibrarianLayerLockSet;
using CLibrarianLayerLockSetPtr = std::shared_ptr<CLibrarianLayerLockSet>;

class CLibrarianLayerLockSet {
 public:
  using LockResult = CNamedMutex::LockResult;
  using LayerLockMap = std::unordered_map<CBWString, CLibrarianLayerLockPtr>;
  using LockTypeSet = std::unordered_set<LayerLockType>;

  explicit CLibrarianLayerLockSet(LayerLockType eType);
  // Lets go of every lock.
  ~CLibrarianLayerLockSet();
  CLibrarianLayerLockSet(const CLibrarianLayerLockSet&) = delete;
  CLibrarianLayerLockSet& operator=(const CLibrarianLayerLockSet&) = delete;

  // A new empty set, LOCKED, of the kind every lock it acquires will have.
  static CLibrarianLayerLockSetPtr Create(LayerLockType eType);

  // The kind the set was created with; it stays so after its locks were upgraded.
  LayerLockType GetLockType() const { return m_eLockType; }
  LockResult GetLockResult() const { return m_eResult; }
  bool IsLocked() const { return m_eResult == CNamedMutex::LOCK_RESULT_LOCKED; }
  // The kinds that refused or revoked a lock of the set.
  const LockTypeSet& GetBlockedByLocks() const { return m_setBlockedByLocks; }
  const LayerLockMap& GetLayerLocks() const { return m_mapLayerLocks; }

  // Adds a held lock under its external layer's hash; one lock per hash.
  bool AddLock(const CLibrarianLayerLockPtr& spLayerLock);
  // Lets go of every lock (each is released unless another owner holds it).
  bool ReleaseAllLocks();
  // A layer was refused: NOLOCK, every lock let go, the refusing kind recorded.
  bool AddBlockedByLock(LayerLockType eType);
  // Result FAILED, every lock let go.
  bool HandleFailed();
  // A WRITE request took a lock of this REVOKABLE set away: NOLOCK, every lock let go,
  // WRITE recorded.
  bool RevokeLock();

  // Stores a diff on the lock of the diff's wanted layer (one diff per lock).
  bool AddLayerDiff(const CLayerDiffPtr& spLayerDiff);
  // The diff on the lock of that external layer hash; empty when none is stored.
  CLayerDiffPtr GetLayerDiff(const CBWString& rStrHash) const;
  // Every layer of the product's layer table has a lock with a diff here.
  bool ContainsAllLayerDiffs(const CProductPtr& spProduct) const;
  bool ClearLayerDiffs();
  // Replaces objChangeCost with the summed cost of every stored diff; untouched on failure.
  bool ComputeChangeCost(CChangeCost& objChangeCost) const;
  bool IsAnyLayerBeingPlayed() const;

 private:
  LayerLockType m_eLockType;
  LockResult m_eResult = CNamedMutex::LOCK_RESULT_LOCKED;
  LockTypeSet m_setBlockedByLocks;
  LayerLockMap m_mapLayerLocks;
};
