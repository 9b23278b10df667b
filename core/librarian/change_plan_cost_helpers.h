// The steps that turn layer diffs into a plan's cost: one queues the diff of every locked
// layer (one look of the plan's; a look that hashes compares the layers side by side on the
// plan's disk lanes) and files each diff on its layer's lock; the other takes
// REVOKABLE locks on the product's layers, gets their chunk lists (warehouse manifest or a
// local "layers.xml"), diffs them and sets the plan READY_TO_START with the cost.
//
// Resumable steps on the main thread, held by value inside their owner.
#pragma once

#include <vector>

#include "core/librarian/change_plan_resolve_helpers.h"
#include "core/librarian/librarian_layer_lock_set.h"
#include "core/model/file_hash_memo.h"

class CLibrarianChangePlan;
class CLibrarianOperDiffProductChunks;

class CChangePlanHelper_DiffProductChunks {
 public:
  CChangePlanHelper_DiffProductChunks() = default;
  ~CChangePlanHelper_DiffProductChunks();
  CChangePlanHelper_DiffProductChunks(const CChangePlanHelper_DiffProductChunks&) = delete;
  CChangePlanHelper_DiffProductChunks& operator=(const CChangePlanHelper_DiffProductChunks&) = delete;

  bool Execute(CLibrarianChangePlan* pChangePlan, const CLibrarianLayerLockSetPtr& spLayerLockSet, bool bHashFiles);
  bool StartDiffing(CLibrarianChangePlan* pChangePlan, const CLibrarianLayerLockSetPtr& spLayerLockSet,
                    bool bHashFiles);
  bool UpdateDiffing(CLibrarianChangePlan* pChangePlan, const CLibrarianLayerLockSetPtr& spLayerLockSet);
  bool FinishDiffing(CLibrarianChangePlan* pChangePlan, const CLibrarianLayerLockSetPtr& spLayerLockSet);
  void Reset();

  // The lock set holds the diffs made since the last reset.
  bool m_bIsFinished = false;

 private:
  // The look under way: its diffs (one per layer when it hashes, else one for all), and the
  // memo they hash through.
  std::vector<CLibrarianOperDiffProductChunks*> m_vecOperDiffs;
  CFileHashMemoPtr m_spLookMemo;
};

class CChangePlanHelper_ComputeChangeCost {
 public:
  CChangePlanHelper_ComputeChangeCost() = default;
  CChangePlanHelper_ComputeChangeCost(const CChangePlanHelper_ComputeChangeCost&) = delete;
  CChangePlanHelper_ComputeChangeCost& operator=(const CChangePlanHelper_ComputeChangeCost&) = delete;

  bool Execute(CLibrarianChangePlan* pChangePlan, bool bHashFiles);
  bool AcquireLayerLocks(CLibrarianChangePlan* pChangePlan);
  bool AreLayersLocked() const { return m_spLayerLockSet && m_spLayerLockSet->IsLocked(); }
  bool ResolveLayersFromArchiveDir(CLibrarianChangePlan* pChangePlan);
  // Hands over the held set and forgets it.
  CLibrarianLayerLockSetPtr ReleaseLayerLocks();
  // Keeps the fact that the local layers file was read: it is read once per plan.
  void Reset();

 private:
  CChangePlanHelper_ResolveLayers m_helpResolveLayers;
  CLibrarianLayerLockSetPtr m_spLayerLockSet;
  CChangePlanHelper_DiffProductChunks m_helpDiff;
  bool m_bLayersFromArchiveDir = false;
};
