/*
 * Works out what a change would cost by diffing the layers of a plan's product under their locks.
 * The cost step is called again and again: each call tries for the locks if it has none, moves the
 * fetching of the layers' chunk lists along and, once both are there, drives the diff step, which
 * queues disk operations and polls them. When the diffs are filed on the lock set, the cost is
 * summed up and the plan becomes READY_TO_START. True can therefore mean "not done yet", and only
 * false is a failure. Locks and operations are kept between calls until Reset drops them.
 */
#include "core/librarian/change_plan_cost_helpers.h"

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/librarian_change_plan.h"
#include "core/librarian/librarian_oper_diff_product_chunks.h"
#include "core/model/layer_diff.h"

// ---- CChangePlanHelper_DiffProductChunks ----

CChangePlanHelper_DiffProductChunks::~CChangePlanHelper_DiffProductChunks() { Reset(); }

// The first call queues the operations and later ones poll them. Callers must look at
// m_bIsFinished, since true is also returned while the diff is still under way.
bool CChangePlanHelper_DiffProductChunks::Execute(CLibrarianChangePlan* pChangePlan,
                                                  const CLibrarianLayerLockSetPtr& spLayerLockSet, bool bHashFiles) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_IS_NULL_ARG(spLayerLockSet)) return false;
  if (BW_CHECK_FAILED(spLayerLockSet->IsLocked())) return false;
  if (m_bIsFinished) return true;
  CProductPtr spCWProduct = pChangePlan->GetCWProduct();
  if (BW_IS_NULL(spCWProduct)) return false;
  // An earlier look may have left a diff for every layer on this lock set, and then the disk need
  // not be read again. This is asked only while no operation is held, so a look under way is
  // followed to its end.
  if (m_vecOperDiffs.empty() && spLayerLockSet->ContainsAllLayerDiffs(spCWProduct)) {
    m_bIsFinished = true;
    return true;
  }
  // Goes straight on to the poll below. A hashing look over a set without layers queues nothing,
  // and the poll then finishes it in the same call.
  if (m_vecOperDiffs.empty() && BW_CALL_FAILED(StartDiffing(pChangePlan, spLayerLockSet, bHashFiles))) return false;
  if (BW_CALL_FAILED(UpdateDiffing(pChangePlan, spLayerLockSet))) return false;
  return true;
}

bool CChangePlanHelper_DiffProductChunks::StartDiffing(CLibrarianChangePlan* pChangePlan,
                                                       const CLibrarianLayerLockSetPtr& spLayerLockSet,
                                                       bool bHashFiles) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_IS_NULL_ARG(spLayerLockSet)) return false;
  // A second start would mix the operations of two looks in one list.
  if (BW_CHECK_FAILED(m_vecOperDiffs.empty())) return false;
  if (BW_CHECK_FAILED(!m_bIsFinished)) return false;
  // A look that hashes compares the layers side by side, one per disk lane: the bytes it
  // reads are most of its time. One that does not is a walk of the folders, done in one
  // step, so that the path tables of a product's many files are not all held at once.
  std::vector<CLibrarianOperDiffProductChunks::LayerMap> vecLayers(bHashFiles ? 0 : 1);
  for (const auto& [strHash, spLayerLock] : spLayerLockSet->GetLayerLocks()) {
    if (BW_IS_NULL(spLayerLock)) return false;
    const CLayerPtr& spExternalLayer = spLayerLock->GetExternalLayer();
    if (BW_IS_NULL(spExternalLayer)) return false;
    CLayerPtr spLayer = spLayerLock->GetLayer();
    if (BW_IS_NULL(spLayer)) return false;
    // Loaded here, on the main thread, which alone changes the installed layers: the diff
    // works on a snapshot of each layer taken as it is queued.
    if (spLayer->GetChunks().empty() && BW_CALL_FAILED(spLayer->LoadLayerDir(true))) return false;
    if (bHashFiles)
      vecLayers.push_back({{spExternalLayer, spLayer}});
    else
      vecLayers.front()[spExternalLayer] = spLayer;
  }
  // Through the look's memo: a look after another (an authorize after a status) hashes again
  // only the files written since. Each layer's folder is held through the product folder.
  CLibrarianProductPtr spLibrarianProduct = pChangePlan->GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  // Opened before the operations are made, because each is given the memo to hash through.
  // UpdateDiffing ends the look on a failure and FinishDiffing on success.
  m_spLookMemo = pChangePlan->StartFileHashLook();
  for (const CLibrarianOperDiffProductChunks::LayerMap& rLayers : vecLayers) {
    auto* pOperDiff =
        new CLibrarianOperDiffProductChunks(rLayers, bHashFiles, false, m_spLookMemo, spLibrarianProduct->GetFolder());
    if (BW_CREATE_FAILED(pOperDiff)) return false;
    // Listed before it is queued, so that Reset also releases an operation the queue has refused.
    m_vecOperDiffs.push_back(pOperDiff);
    // Asks for a lane per operation, which is what lets the layers of a hashing look run side by
    // side.
    const bool bQueued = bHashFiles ? pChangePlan->QueueDiskOperationOnLane(pChangePlan->NextDiskLane(), pOperDiff)
                                    : pChangePlan->QueueDiskOperation(pOperDiff);
    if (BW_CALL_FAILED(bQueued)) return false;
  }
  pChangePlan->NoteLookAtDisk();
  return true;
}

// Polls without blocking. The loop goes on past a running operation, so a failed one further down
// the list is noticed without waiting for the rest.
bool CChangePlanHelper_DiffProductChunks::UpdateDiffing(CLibrarianChangePlan* pChangePlan,
                                                        const CLibrarianLayerLockSetPtr& spLayerLockSet) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_CHECK_FAILED(!m_bIsFinished)) return false;
  bool bRunning = false;
  for (CLibrarianOperDiffProductChunks* pOperDiff : m_vecOperDiffs) {
    if (BW_IS_NULL(pOperDiff)) return false;
    switch (pOperDiff->GetStatus()) {
      case CVelmoraOperation::OPER_STATUS_RUNNING:
        bRunning = true;
        break;
      case CVelmoraOperation::OPER_STATUS_FAILED:
        // A look cut short ends too: the next one keeps only what this one saw.
        if (m_spLookMemo) m_spLookMemo->EndLook();
        BW_LOG_ERROR(VELMORA, "Diff product chunks operation failed for change plan 0x%08X", pChangePlan->LogId());
        return false;
      default:
        break;
    }
  }
  // m_bIsFinished is still false here, which tells the caller to come back.
  if (bRunning) return true;
  if (BW_CALL_FAILED(FinishDiffing(pChangePlan, spLayerLockSet))) return false;
  return true;
}

bool CChangePlanHelper_DiffProductChunks::FinishDiffing(CLibrarianChangePlan* pChangePlan,
                                                        const CLibrarianLayerLockSetPtr& spLayerLockSet) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_IS_NULL(m_spLookMemo)) return false;
  if (BW_CHECK_FAILED(!m_bIsFinished)) return false;
  if (BW_IS_NULL_ARG(spLayerLockSet)) return false;
  if (BW_CHECK_FAILED(spLayerLockSet->IsLocked())) return false;
  // Diffs of an earlier look go first, so the set ends up with those of this look alone.
  if (BW_CALL_FAILED(spLayerLockSet->ClearLayerDiffs())) return false;
  // The counts must be fetched before Reset below, which lets go of the memo.
  const CFileHashMemo::LookCounts objCounts = m_spLookMemo->EndLook();
  pChangePlan->EndFileHashLook();
  BW_LOG_INFO(VELMORA,
              "0x%08X: its look at the disk hashed %llu bytes of %llu files and kept the hashes of %llu files not "
              "written since its last look",
              pChangePlan->LogId(), static_cast<unsigned long long>(objCounts.uBytesHashed),
              static_cast<unsigned long long>(objCounts.uFilesHashed),
              static_cast<unsigned long long>(objCounts.uFilesKept));
  for (const CLibrarianOperDiffProductChunks* pOperDiff : m_vecOperDiffs) {
    for (const CLayerDiffPtr& spLayerDiff : pOperDiff->GetLayerDiffs()) {
      if (BW_IS_NULL(spLayerDiff)) return false;
      if (BW_CALL_FAILED(spLayerLockSet->AddLayerDiff(spLayerDiff))) return false;
    }
  }
  // Must come before the flag is set, because Reset clears it. The diffs have been filed on the
  // lock set by now, so the operations are no longer needed.
  Reset();
  m_bIsFinished = true;
  return true;
}

// Also run by the destructor. Called on an idle helper, it finds an empty list and merely clears
// the flag, so a later Execute checks the lock set afresh.
void CChangePlanHelper_DiffProductChunks::Reset() {
  for (CLibrarianOperDiffProductChunks* pOperDiff : m_vecOperDiffs) pOperDiff->Release();
  m_vecOperDiffs.clear();
  m_spLookMemo.reset();
  m_bIsFinished = false;
}

// ---- CChangePlanHelper_ComputeChangeCost ----

bool CChangePlanHelper_ComputeChangeCost::Execute(CLibrarianChangePlan* pChangePlan, bool bHashFiles) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  // A finished plan must not be put back to READY_TO_START by the end of this function.
  if (pChangePlan->GetChangeState() == CHANGE_STATE_FINISHED) return true;
  // Success here does not mean that the locks are held: a refusal also returns true, which is why
  // they are checked again before the diff.
  if (!AreLayersLocked() && BW_CALL_FAILED(AcquireLayerLocks(pChangePlan))) return false;
  // Read only now, since AcquireLayerLocks may have changed the state. READY_TO_START means the
  // cost is already set, and repeated calls stop here.
  const ChangeState eState = pChangePlan->GetChangeState();
  if (eState == CHANGE_STATE_READY_TO_START || eState == CHANGE_STATE_IN_PROGRESS) return true;
  // Refused by a writer, the plan has started over and has no product to ask about.
  if (!pChangePlan->GetCWProduct()) return true;

  // The layers are asked for also while a game or a reader refuses the locks, so the cost is
  // ready sooner.
  if (!m_bLayersFromArchiveDir) {
    // A plan with a content folder reads its layers from there and does not ask the warehouse
    // helper at all.
    if (!pChangePlan->GetContentSrcDir().empty()) {
      if (BW_CALL_FAILED(ResolveLayersFromArchiveDir(pChangePlan))) return false;
      // Set only after a successful read, so a failed one is not taken for done.
      m_bLayersFromArchiveDir = true;
    } else if (!m_helpResolveLayers.m_bIsResolved) {
      // The request is started once; while it is pending, later calls only update it.
      if (!m_helpResolveLayers.HasRequest() && BW_CALL_FAILED(m_helpResolveLayers.StartResolving(pChangePlan)))
        return false;
      if (BW_CALL_FAILED(m_helpResolveLayers.UpdateResolving(pChangePlan))) return false;
    }
  }
  if (!m_helpResolveLayers.m_bIsResolved && !m_bLayersFromArchiveDir) return true;
  // The chunk lists are ready but the locks are not: wait, since the diff step refuses an unlocked
  // set.
  if (!AreLayersLocked()) return true;

  if (BW_CALL_FAILED(m_helpDiff.Execute(pChangePlan, m_spLayerLockSet, bHashFiles))) return false;
  // Operations are still running, so there is no cost to report yet.
  if (!m_helpDiff.m_bIsFinished) return true;

  CChangeCost objChangeCost;
  if (BW_CALL_FAILED(m_spLayerLockSet->ComputeChangeCost(objChangeCost))) return false;
  // State and cost are set together, so the plan does not show READY_TO_START without its cost.
  CChangePlanStatus objStatus(CHANGE_STATE_READY_TO_START, objChangeCost);
  if (BW_CALL_FAILED(pChangePlan->SetStatus(objStatus))) return false;
  return true;
}

bool CChangePlanHelper_ComputeChangeCost::AcquireLayerLocks(CLibrarianChangePlan* pChangePlan) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_CHECK_FAILED(!AreLayersLocked())) return false;
  // Lets go of a set that no longer has its locks before asking for a new one.
  m_spLayerLockSet.reset();
  CLibrarianProductPtr spLibrarianProduct = pChangePlan->GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  CProductPtr spCWProduct = pChangePlan->GetCWProduct();
  if (BW_IS_NULL(spCWProduct)) return false;
  CLibrarianLayerLockSetPtr spLayerLockSet = spLibrarianProduct->AcquireLocksForDiffing(spCWProduct);
  if (BW_CREATE_FAILED(spLayerLockSet)) return false;
  // Told to the plan even when the locks were refused, so that its status can reflect the refusal.
  if (BW_CALL_FAILED(pChangePlan->UpdateStatus(spLayerLockSet))) return false;
  // A refusal is no error. The new set is dropped, and the next Execute asks again.
  if (!spLayerLockSet->IsLocked()) return true;
  // The reset clears this helper too, so the new set is kept only after it.
  if (BW_CALL_FAILED(pChangePlan->SetStatus(CHANGE_STATE_UNKNOWN))) return false;
  m_spLayerLockSet = spLayerLockSet;
  return true;
}

// Needs a file named exactly "layers.xml" directly in the content folder. It is loaded into the
// plan's own product, so the diff that follows works with these layers.
bool CChangePlanHelper_ComputeChangeCost::ResolveLayersFromArchiveDir(CLibrarianChangePlan* pChangePlan) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  const CBWString& rStrContentSrcDir = pChangePlan->GetContentSrcDir();
  if (BW_CHECK_FAILED(!rStrContentSrcDir.empty())) return false;
  CBWString strLayersFile;
  if (BW_CALL_FAILED(fs_join(rStrContentSrcDir, CBWString("layers.xml"), strLayersFile))) return false;
  if (BW_CHECK_FAILED(fs_exists(strLayersFile))) {
    BW_LOG_ERROR(VELMORA, "Can't find '%s'", strLayersFile.c_str());
    return false;
  }
  CProductPtr spProduct = pChangePlan->GetCWProduct();
  if (BW_IS_NULL(spProduct)) return false;
  if (BW_CALL_FAILED(spProduct->LoadLayersFile(strLayersFile))) return false;
  return true;
}

// The caller takes over the set, which may be null. AreLayersLocked is false afterwards, so
// another Execute would try to take the locks anew.
CLibrarianLayerLockSetPtr CChangePlanHelper_ComputeChangeCost::ReleaseLayerLocks() {
  CLibrarianLayerLockSetPtr spLayerLockSet = std::move(m_spLayerLockSet);
  m_spLayerLockSet.reset();
  return spLayerLockSet;
}

// A fetch from the warehouse starts over after this, whereas m_bLayersFromArchiveDir is left as it
// is.
void CChangePlanHelper_ComputeChangeCost::Reset() {
  m_helpResolveLayers.Reset();
  m_spLayerLockSet.reset();
  m_helpDiff.Reset();
}
