// CLibrarianLayerLock: one plan's request for one kind of lock on one layer, and its
// outcome: held (on a layer's lock table), refused (with the kind that refused it),
// revoked, or failed. It also carries the plan's diff for the layer.
//
// Main thread only (inside change-plan execution); no locking of its own. Owned by
// shared pointers: its set and, for instance, a layer sync. The lock owns a reference to
// the table it is held on; the table only points back. The last owner's drop releases a
// held lock. Its set is not owned (the set tells the lock when it lets go of it).
#pragma once

#include <memory>

#include "common/util/named_mutex.h"
#include "core/model/layer.h"
#include "core/model/layer_diff_fwd.h"
#include "core/protocol/layer_lock_type.h"

class CLibrarianLayerLock;
class CLibrarianLayerLockSet;
class CLibrarianLayerLockState;
using CLibrarianLayerLockPtr = std::shared_ptr<CLibrarianLayerLock>;
using CLibrarianLayerLockStatePtr = std::shared_ptr<CLibrarianLayerLockState>;

class CLibrarianLayerLock {
 public:
  using LockResult = CNamedMutex::LockResult;

  CLibrarianLayerLock(const CLayerPtr& spExternalLayer, LayerLockType eType);
  // Releases the lock on its table when it is still held.
  ~CLibrarianLayerLock();
  CLibrarianLayerLock(const CLibrarianLayerLock&) = delete;
  CLibrarianLayerLock& operator=(const CLibrarianLayerLock&) = delete;

  // A new lock, not held; empty for a null layer.
  static CLibrarianLayerLockPtr Create(const CLayerPtr& spExternalLayer, LayerLockType eType);

  LayerLockType GetLockType() const { return m_eLockType; }
  LockResult GetLockResult() const { return m_eResult; }
  bool IsLocked() const { return m_eResult == CNamedMutex::LOCK_RESULT_LOCKED; }
  // The kind of holder that refused or revoked the lock; LAYER_LOCK_TYPE_COUNT for none.
  LayerLockType GetBlockedByLock() const { return m_eBlockedByLock; }
  // The layer of the wanted product the lock was requested for.
  const CLayerPtr& GetExternalLayer() const { return m_spExternalLayer; }
  // The installed layer of the table the lock is on; empty (reported) without table.
  CLayerPtr GetLayer() const;
  const CLibrarianLayerLockStatePtr& GetLockState() const { return m_spLockState; }
  // The table has a PLAY holder; false (reported) without table.
  bool IsLayerBeingPlayed() const;

  // Stores the plan's diff; refuses a null diff and a second one.
  bool SetLayerDiff(const CLayerDiffPtr& spLayerDiff);
  bool ClearLayerDiff();
  const CLayerDiffPtr& GetLayerDiff() const { return m_spLayerDiff; }

 private:
  // The outcomes below are decided by the tables and sets only.
  friend class CLibrarianLayerLockState;
  friend class CLibrarianLayerLockSet;

  bool HandleLock(const CLibrarianLayerLockStatePtr& spLockState);
  bool HandleNoLock(LayerLockType eBlockedBy);
  bool HandleFailed();
  bool ResetLockResult();
  bool UpdateLockType(LayerLockType eNewType);
  // Taken away by a WRITE request; revokes the lock's set too. The lock may be gone when
  // this returns (its set may have held the last reference), so the caller must not use it.
  bool RevokeLock();
  bool OnAddedToSet(CLibrarianLayerLockSet* pLockSet);
  bool OnRemovedFromSet(CLibrarianLayerLockSet* pLockSet);
  bool SetLockResult(LockResult eResult);

  CLayerPtr m_spExternalLayer;
  LayerLockType m_eLockType;
  LockResult m_eResult = CNamedMutex::LOCK_RESULT_NOLOCK;
  LayerLockType m_eBlockedByLock = LAYER_LOCK_TYPE_COUNT;
  CLibrarianLayerLockStatePtr m_spLockState;
  CLibrarianLayerLockSet* m_pLockSet = nullptr;
  CLayerDiffPtr m_spLayerDiff;
};

// The lock's address as the log lines show it (32 bits, as the texts are written).
unsigned LockLogAddress(const void* pLock);
