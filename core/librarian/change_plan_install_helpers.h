// The helpers that carry an authorized plan to its end: CChangePlanHelper_InstallCWProduct
// turns the cost step's REVOKABLE locks into READ locks (layers already right) and WRITE
// locks (layers to change), syncs every changed layer and records the product as
// installed; CChangePlanHelper_PlayCWProduct holds PLAY locks on an installed product's
// layers while a game runs from it.
//
// Resumable steps on the main thread, held by value inside their plan.
#pragma once

#include <unordered_set>

#include "core/librarian/change_plan_cost_helpers.h"
#include "core/librarian/change_plan_layer_sync.h"
#include "core/librarian/librarian_layer_lock_set.h"

class CLibrarianChangePlan;
class CProductFolder;

class CChangePlanHelper_InstallCWProduct {
 public:
  CChangePlanHelper_InstallCWProduct() = default;
  CChangePlanHelper_InstallCWProduct(const CChangePlanHelper_InstallCWProduct&) = delete;
  CChangePlanHelper_InstallCWProduct& operator=(const CChangePlanHelper_InstallCWProduct&) = delete;

  // Takes over a LOCKED set of REVOKABLE locks that carries the cost step's diffs.
  bool InitLayerLockSet(const CLibrarianLayerLockSetPtr& spLockSet);
  // One step; only while the plan is IN_PROGRESS.
  bool Execute(CLibrarianChangePlan* pChangePlan);
  // The end of an installing plan's step once its cost is known: nothing until the plan is
  // authorized; then READY_TO_START moves to IN_PROGRESS with the cost step's locks taken
  // over, one install step runs, and the plan is FINISHED once the product is installed.
  bool ExecuteAuthorized(CLibrarianChangePlan* pChangePlan, CChangePlanHelper_ComputeChangeCost& rHelperCost);
  bool AreLayersLocked() const { return m_spLayerLockSet && m_spLayerLockSet->IsLocked(); }
  bool IsInstalling() const { return m_bIsInstalling; }
  bool AcquireLayerLocks(CLibrarianChangePlan* pChangePlan);
  bool StartInstalling(CLibrarianChangePlan* pChangePlan);
  bool UpdateInstalling(CLibrarianChangePlan* pChangePlan);
  bool FinishInstalling(CLibrarianChangePlan* pChangePlan);
  void Reset();
  // Gives up the layer syncs of a failed install, with the folders they made, once the
  // plan's transfers have stopped and its disk work has ended. The locks stay.
  void AbandonSyncs();

  bool m_bIsInstalled = false;

 private:
  // Has the product folder's owner write an unchanged layer's chunk list when the installed
  // one lists other chunks.
  static bool RewriteChunkListWhenStale(const CProductFolder& rFolder, const CLibrarianLayerLockPtr& spLayerLock);

  CLibrarianLayerLockSetPtr m_spLayerLockSet;
  CChangePlanHelper_DiffProductChunks m_helpDiff;
  std::unordered_set<CChangePlanLayerSyncPtr> m_setLayerSyncs;
  bool m_bIsInstalling = false;
};

class CChangePlanHelper_PlayCWProduct {
 public:
  CChangePlanHelper_PlayCWProduct() = default;
  CChangePlanHelper_PlayCWProduct(const CChangePlanHelper_PlayCWProduct&) = delete;
  CChangePlanHelper_PlayCWProduct& operator=(const CChangePlanHelper_PlayCWProduct&) = delete;

  bool Execute(CLibrarianChangePlan* pChangePlan);
  bool AreLayersLocked() const { return m_spLayerLockSet && m_spLayerLockSet->IsLocked(); }
  bool AcquireLayerLocks(CLibrarianChangePlan* pChangePlan);
  // Lets go of the PLAY locks.
  void Reset() { m_spLayerLockSet.reset(); }

 private:
  CLibrarianLayerLockSetPtr m_spLayerLockSet;
};
