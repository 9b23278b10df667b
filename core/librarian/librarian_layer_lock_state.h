// CLibrarianLayerLockState: the lock table of one installed layer: at most one WRITE
// holder and any number of READ, PLAY and REVOKABLE holders. Conflicts:
//   WRITE is refused by a WRITE, READ or PLAY holder (checked in that order) and revokes
//   every REVOKABLE holder (and with it that holder's whole set);
//   READ, PLAY and REVOKABLE are refused only by a WRITE holder.
// A refusal is not a failure: the lock comes back not held, with the refusing kind.
//
// A holder that could refuse another request (WRITE, READ or PLAY) leaving its slot is told
// to the table's let-go notice, so that requests it refused can be tried again; a REVOKABLE
// holder refuses nobody, and its leaving is not told.
//
// Main thread only; no locking of its own. Held by shared pointers: the installed-product
// store keeps one table per installed layer, and every held lock keeps its table. The
// table only points at its holders; a holder leaves its slot when released, revoked or
// upgraded.
#pragma once

#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/librarian/librarian_layer_lock.h"
#include "core/model/layer.h"
#include "core/protocol/layer_lock_type.h"

class CLibrarianLayerLockState : public std::enable_shared_from_this<CLibrarianLayerLockState> {
 public:
  using LockSet = std::unordered_set<CLibrarianLayerLock*>;
  // Called, on the main thread, each time a WRITE, READ or PLAY holder leaves its slot.
  using LetGoNotice = std::function<void()>;

  explicit CLibrarianLayerLockState(const CLayerPtr& spLayer, LetGoNotice fnOnLetGo = {});
  CLibrarianLayerLockState(const CLibrarianLayerLockState&) = delete;
  CLibrarianLayerLockState& operator=(const CLibrarianLayerLockState&) = delete;

  // A table without holders for the installed layer; empty for a null layer.
  static CLibrarianLayerLockStatePtr Create(const CLayerPtr& spLayer, LetGoNotice fnOnLetGo = {});

  const CLayerPtr& GetLayer() const { return m_spLayer; }
  // A holder of that kind exists; ERROR and false for a kind that is none of the four.
  bool HasLock(LayerLockType eType) const;

  // Every holder, of any kind.
  std::vector<CLibrarianLayerLock*> GetHolders() const;
  // The kind of holder that would refuse a new lock of eType (in the order WRITE, READ,
  // PLAY); LAYER_LOCK_TYPE_COUNT when it would be granted. Changes nothing.
  LayerLockType GetRefusingLock(LayerLockType eType) const;

  // Grants or refuses a lock that is not held, by its kind. False only on a failed
  // precondition (a null or held lock, a kind that is none of the four).
  bool AcquireLock(CLibrarianLayerLock* pLock);
  bool AcquireWriteLock(CLibrarianLayerLock* pLock);
  bool AcquireReadLock(CLibrarianLayerLock* pLock);
  bool AcquirePlayLock(CLibrarianLayerLock* pLock);
  bool AcquireRevokableLock(CLibrarianLayerLock* pLock);

  // Takes a held lock out of its slot and resets it (not held, no table, no diff).
  bool ReleaseLock(CLibrarianLayerLock* pLock);
  // Takes a held lock out of its slot, leaving the lock's own state alone; tells the
  // let-go notice when the holder could have refused others.
  bool ReleaseLockNoReset(CLibrarianLayerLock* pLock);
  bool ReleaseWriteLock(CLibrarianLayerLock* pLock);
  bool ReleaseReadLock(CLibrarianLayerLock* pLock);
  bool ReleasePlayLock(CLibrarianLayerLock* pLock);
  bool ReleaseRevokableLock(CLibrarianLayerLock* pLock);

  // Turns a REVOKABLE holder of this table into a READ or WRITE request and acquires it
  // again at once. True whether the new kind was granted or refused (a refused lock keeps
  // its table and diff); false, with the lock failed, when a step failed.
  bool UpgradeLock(CLibrarianLayerLock* pLock, LayerLockType eNewLockType);
  // Turns a held READ lock of this table into a WRITE request and acquires it again at once,
  // with the same outcomes. Its slot is let go of without the let-go notice: what the read
  // hold refused (a WRITE) is refused as well by the new writer, or by what refuses it, and
  // a notice would only wake plans to be refused again.
  bool UpgradeReadLock(CLibrarianLayerLock* pLock);

  CLibrarianLayerLockStatePtr GetSharedThis() { return shared_from_this(); }

 private:
  // Grants the lock: the holder slot is the caller's to fill.
  bool Grant(CLibrarianLayerLock* pLock, const char* szKind, int nLevel);
  // The slot of a shared kind; null for WRITE and invalid kinds.
  LockSet* HolderSet(LayerLockType eType);
  bool ReleaseFromSet(CLibrarianLayerLock* pLock, LayerLockType eType, const char* szCheck, const char* szKind);

  CLayerPtr m_spLayer;
  LetGoNotice m_fnOnLetGo;
  CLibrarianLayerLock* m_pWriteLock = nullptr;
  LockSet m_setReadLocks;
  LockSet m_setRevokableLocks;
  LockSet m_setPlayLocks;
};
