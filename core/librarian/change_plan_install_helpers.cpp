/*
 * Carries out an authorized install, or the hold on a product's layers during play, in small steps
 * that are called again until done. A step returns false on failure and true both when it is
 * finished and when it must wait, so callers tell the two apart by the locks and flags. Installing
 * goes from layer locks to the chunk diff, then to one layer sync for each write-locked layer, and
 * ends in a single commit of the whole product. These stages share one lock set, which must stay
 * locked until that commit.
 */
#include "core/librarian/change_plan_install_helpers.h"

#include <filesystem>
#include <string>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/change_plan_layer_sync.h"
#include "core/librarian/librarian_change_plan.h"
#include "core/model/layer_diff.h"
#include "core/product_folder/product_folder.h"

namespace {

// Takes a lock set of the product's layers; it is kept only when LOCKED.
bool AcquireSet(CLibrarianChangePlan* pChangePlan, LayerLockType eType, CLibrarianLayerLockSetPtr& rspLayerLockSet) {
  // Emptied first, so that every early return leaves the caller without a set.
  rspLayerLockSet.reset();
  CLibrarianProductPtr spLibrarianProduct = pChangePlan->GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  CProductPtr spCWProduct = pChangePlan->GetCWProduct();
  if (BW_IS_NULL(spCWProduct)) return false;
  CLibrarianLayerLockSetPtr spLayerLockSet = spLibrarianProduct->AcquireLayerLockSet(spCWProduct, eType);
  if (BW_CREATE_FAILED(spLayerLockSet)) return false;
  // The plan hears of the set even when it is not locked; that is how its status can show what it
  // waits for.
  if (BW_CALL_FAILED(pChangePlan->UpdateStatus(spLayerLockSet))) return false;
  if (spLayerLockSet->IsLocked()) rspLayerLockSet = spLayerLockSet;
  // True with an empty pointer means "not locked yet": the caller stops its step and acquires a
  // fresh set in the next one.
  return true;
}

}  // namespace

// ---- CChangePlanHelper_InstallCWProduct ----

bool CChangePlanHelper_InstallCWProduct::InitLayerLockSet(const CLibrarianLayerLockSetPtr& spLockSet) {
  if (BW_IS_NULL_ARG(spLockSet)) return false;
  // StartInstalling upgrades this set to change locks later, so only a locked set of the revokable
  // kind is taken over.
  if (BW_CHECK_FAILED(spLockSet->GetLockType() == LAYER_LOCK_TYPE_REVOKABLE)) return false;
  if (BW_CHECK_FAILED(spLockSet->IsLocked())) return false;
  m_spLayerLockSet = spLockSet;
  return true;
}

// Each stage is skipped once its lock or flag is in place, so a call resumes where the last one
// stopped, and a stage that completes lets the next begin in the same call. With locks held and
// the diff finished, for instance, one call runs StartInstalling and then the first
// UpdateInstalling.
bool CChangePlanHelper_InstallCWProduct::Execute(CLibrarianChangePlan* pChangePlan) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_CHECK_FAILED(pChangePlan->GetChangeState() == CHANGE_STATE_IN_PROGRESS)) return false;
  if (!AreLayersLocked()) {
    if (BW_CALL_FAILED(AcquireLayerLocks(pChangePlan))) return false;
    if (!AreLayersLocked()) return true;
  }
  if (!m_helpDiff.m_bIsFinished) {
    if (BW_CALL_FAILED(m_helpDiff.Execute(pChangePlan, m_spLayerLockSet, false))) return false;
    if (!m_helpDiff.m_bIsFinished) return true;
  }
  if (m_bIsInstalled) return true;
  if (!m_bIsInstalling) {
    if (BW_CALL_FAILED(StartInstalling(pChangePlan))) return false;
    if (!m_bIsInstalling) return true;
  }
  if (BW_CALL_FAILED(UpdateInstalling(pChangePlan))) return false;
  return true;
}

bool CChangePlanHelper_InstallCWProduct::ExecuteAuthorized(CLibrarianChangePlan* pChangePlan,
                                                           CChangePlanHelper_ComputeChangeCost& rHelperCost) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (!pChangePlan->IsRoundAuthorized()) return true;
  if (pChangePlan->GetChangeState() == CHANGE_STATE_READY_TO_START) {
    if (BW_CALL_FAILED(pChangePlan->UpdateChangeState(CHANGE_STATE_IN_PROGRESS))) return false;
    // The handover belongs to READY_TO_START alone, so it happens once; later calls find the plan
    // IN_PROGRESS and go straight to Execute.
    if (BW_CALL_FAILED(InitLayerLockSet(rHelperCost.ReleaseLayerLocks()))) return false;
  }
  if (pChangePlan->GetChangeState() != CHANGE_STATE_IN_PROGRESS) return true;
  if (BW_CALL_FAILED(Execute(pChangePlan))) return false;
  if (m_bIsInstalled && BW_CALL_FAILED(pChangePlan->UpdateChangeState(CHANGE_STATE_FINISHED))) return false;
  return true;
}

bool CChangePlanHelper_InstallCWProduct::AcquireLayerLocks(CLibrarianChangePlan* pChangePlan) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_CHECK_FAILED(!AreLayersLocked())) return false;
  return AcquireSet(pChangePlan, LAYER_LOCK_TYPE_REVOKABLE, m_spLayerLockSet);
}

bool CChangePlanHelper_InstallCWProduct::StartInstalling(CLibrarianChangePlan* pChangePlan) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_IS_NULL(m_spLayerLockSet)) return false;
  if (BW_CHECK_FAILED(!m_bIsInstalling)) return false;
  if (BW_CHECK_FAILED(m_spLayerLockSet->IsLocked())) return false;
  CLibrarianProductPtr spLibrarianProduct = pChangePlan->GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  BW_LOG_INFO(VELMORA, "Starting to install for 0x%08X", pChangePlan->LogId());

  if (BW_CALL_FAILED(spLibrarianProduct->UpgradeToChangeLocks(m_spLayerLockSet))) return false;
  // Refused by a writer, the plan starts over and this helper lets go of the set.
  const CLibrarianLayerLockSetPtr spLayerLockSet = m_spLayerLockSet;
  if (BW_CALL_FAILED(pChangePlan->UpdateStatus(spLayerLockSet))) return false;
  // Returning true with m_bIsInstalling still false makes Execute end its step here instead of
  // going on to UpdateInstalling.
  if (!spLayerLockSet->IsLocked()) return true;

  CChangeCost objChangeCost;
  if (BW_CALL_FAILED(m_spLayerLockSet->ComputeChangeCost(objChangeCost))) return false;
  // Collected in a local set and moved to the member at the end, so a failure halfway leaves no
  // partly built list behind.
  std::unordered_set<CChangePlanLayerSyncPtr> setLayerSyncs;
  for (const auto& [strHash, spLayerLock] : m_spLayerLockSet->GetLayerLocks()) {
    if (BW_IS_NULL(spLayerLock)) return false;
    const CLayerDiffPtr& spLayerDiff = spLayerLock->GetLayerDiff();
    if (!spLayerDiff) continue;
    const CLayerPtr& spCWLayer = spLayerDiff->GetLayer();
    if (BW_IS_NULL(spCWLayer)) return false;
    // Every layer that changes, in content or only in hash, gets a new folder beside its
    // installed one.
    if (spLayerLock->GetLockType() == LAYER_LOCK_TYPE_WRITE) {
      CChangePlanLayerSyncPtr spLayerSync = CChangePlanLayerSync::Create(
          spLayerLock, spLibrarianProduct->GetFolder(), pChangePlan->GetContentSrcDir(), pChangePlan->NextDiskLane());
      if (BW_CREATE_FAILED(spLayerSync)) return false;
      setLayerSyncs.insert(spLayerSync);
      continue;
    }
    // After the upgrade a layer is either written or already right. A READ lock over a diff that
    // is not empty would leave its changes out of the install unnoticed.
    if (BW_CHECK_FAILED(spLayerDiff->IsEmpty())) return false;
    if (BW_CHECK_FAILED(spLayerLock->GetLockType() == LAYER_LOCK_TYPE_READ)) return false;
    const std::shared_ptr<CProductFolder>& spFolder = spLibrarianProduct->GetFolder();
    if (BW_IS_NULL(spFolder)) return false;
    if (BW_CALL_FAILED(RewriteChunkListWhenStale(*spFolder, spLayerLock))) return false;
    // Archives an earlier run fetched and installed, ended before it deleted them: where a
    // layer's sync puts them, beside the folder named by its hash, also for a layer that
    // product.xml names by another folder.
    const std::filesystem::path hashFolder = spFolder->LayerFolder(spCWLayer->GetHash());
    // Only for installs from the warehouse, as a content source directory brings its own archives.
    // The result of the deletion is ignored: leftovers do not stop the install.
    if (pChangePlan->GetContentSrcDir().empty() && !hashFolder.empty())
      spFolder->Delete(CProductFolder::ArchivesOf(hashFolder));
  }
  CChangePlanStatus objStatus(pChangePlan->GetChangeState(), objChangeCost);
  if (BW_CALL_FAILED(pChangePlan->SetStatus(objStatus))) return false;
  m_bIsInstalling = true;
  m_setLayerSyncs = std::move(setLayerSyncs);
  return true;
}

// Every sync gets a step in each call, even when an earlier one is still busy, so the layers
// advance side by side. Syncs that are done return at once.
bool CChangePlanHelper_InstallCWProduct::UpdateInstalling(CLibrarianChangePlan* pChangePlan) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_CHECK_FAILED(AreLayersLocked())) return false;
  if (BW_CHECK_FAILED(IsInstalling())) return false;
  bool bAllSynced = true;
  // A sync that fails fails the plan, which abandons every sync once its work has ended.
  for (const CChangePlanLayerSyncPtr& spLayerSync : m_setLayerSyncs) {
    if (BW_IS_NULL(spLayerSync)) return false;
    if (BW_CALL_FAILED(spLayerSync->Execute(pChangePlan))) return false;
    if (!spLayerSync->m_bIsSynced) bAllSynced = false;
  }
  if (!bAllSynced) return true;
  return !BW_CALL_FAILED(FinishInstalling(pChangePlan));
}

void CChangePlanHelper_InstallCWProduct::AbandonSyncs() {
  for (const CChangePlanLayerSyncPtr& spLayerSync : m_setLayerSyncs)
    if (spLayerSync) spLayerSync->Abandon();
  m_setLayerSyncs.clear();
}

bool CChangePlanHelper_InstallCWProduct::RewriteChunkListWhenStale(const CProductFolder& rFolder,
                                                                   const CLibrarianLayerLockPtr& spLayerLock) {
  // The same hash lists the same chunks; the installed list is written again only when it
  // is not that list (it also lists chunks whose files are gone, for instance).
  const CLayerPtr spLayer = spLayerLock->GetLayer();
  const CLayerPtr& spCWLayer = spLayerLock->GetLayerDiff()->GetLayer();
  if (BW_IS_NULL(spLayer)) return false;
  // Equal counts together with every wanted hash being found make the lists the same, as long as
  // no hash repeats. Five installed chunks against four wanted fail on the count; four against
  // four with one unknown hash fail in the loop.
  bool bSame = spLayer->GetChunks().size() == spCWLayer->GetChunks().size();
  for (const CChunkPtr& spChunk : spCWLayer->GetChunks()) bSame = bSame && spLayer->GetChunk(spChunk->GetHash());
  if (bSame) return true;
  // The disk comes first: if this write fails, the layer in memory keeps its old list.
  if (BW_CALL_FAILED(rFolder.WriteChunkList(*spLayer, spCWLayer->GetChunks()))) return false;
  return !BW_CALL_FAILED(spLayer->SetChunks(spCWLayer->GetChunks()));
}

bool CChangePlanHelper_InstallCWProduct::FinishInstalling(CLibrarianChangePlan* pChangePlan) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_CHECK_FAILED(AreLayersLocked())) return false;
  if (BW_CHECK_FAILED(IsInstalling())) return false;
  BW_LOG_INFO(VELMORA, "Finishing install for 0x%08X", pChangePlan->LogId());
  CLibrarianProductPtr spLibrarianProduct = pChangePlan->GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  CProductPtr spCWProduct = pChangePlan->GetCWProduct();
  if (BW_IS_NULL(spCWProduct)) return false;
  std::vector<CLibrarianProduct::ReplacedLayer> vecReplaced;
  for (const CChangePlanLayerSyncPtr& spLayerSync : m_setLayerSyncs) {
    if (BW_IS_NULL(spLayerSync)) return false;
    vecReplaced.push_back(
        {spLayerSync->GetInstalledLayer(), spLayerSync->GetWantedLayer(), spLayerSync->GetInstalledDir()});
  }
  // Reached only when all syncs are done, so no layer is recorded ahead of another. On failure the
  // syncs and locks stay, which lets AbandonSyncs still find the new folders.
  if (BW_CALL_FAILED(spLibrarianProduct->CommitInstall(vecReplaced, spCWProduct))) {
    pChangePlan->NoteFailure("recording the installed product", spLibrarianProduct->GetLastWriteError());
    return false;
  }
  if (BW_CALL_FAILED(pChangePlan->UpdateChangeState(CHANGE_STATE_FINISHED))) return false;
  m_bIsInstalled = true;
  // Dropped without Abandon, which would delete new folders that the product now names.
  m_setLayerSyncs.clear();
  m_spLayerLockSet.reset();
  return true;
}

// Forgets the syncs but does not undo them; folders they made are removed only if AbandonSyncs ran
// before.
void CChangePlanHelper_InstallCWProduct::Reset() {
  m_spLayerLockSet.reset();
  m_helpDiff.Reset();
  m_setLayerSyncs.clear();
  m_bIsInstalling = false;
  m_bIsInstalled = false;
}

// ---- CChangePlanHelper_PlayCWProduct ----

bool CChangePlanHelper_PlayCWProduct::Execute(CLibrarianChangePlan* pChangePlan) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  // Once the locks are held further calls change nothing; the plan moves to IN_PROGRESS in the
  // call that obtains them.
  if (AreLayersLocked()) return true;
  if (BW_CALL_FAILED(AcquireLayerLocks(pChangePlan))) return false;
  if (!AreLayersLocked()) return true;
  if (BW_CALL_FAILED(pChangePlan->UpdateChangeState(CHANGE_STATE_IN_PROGRESS))) return false;
  return true;
}

bool CChangePlanHelper_PlayCWProduct::AcquireLayerLocks(CLibrarianChangePlan* pChangePlan) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_CHECK_FAILED(!AreLayersLocked())) return false;
  return AcquireSet(pChangePlan, LAYER_LOCK_TYPE_PLAY, m_spLayerLockSet);
}
