/*
 * Steps a product repair forward a little at a time. Execute resumes at the first stage that has
 * not ended: the check of the saves' own layers, the resolving of references at the warehouse, the
 * merge of the answers into one CW product, the cost, then the install. m_bSavesChecked, the
 * presence of the CW product and the change state record which stages are behind. A registered
 * maker builds the plan from a status or an authorize petition, and Reset drops the scope and the
 * helpers but keeps the result of the save check.
 */
#include "core/librarian/librarian_change_plan_repair.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/change_petition.h"
#include "core/model/layer_diff.h"
#include "core/model/named_layer.h"
#include "core/model/release.h"

CLibrarianChangePlan_RepairProduct::CLibrarianChangePlan_RepairProduct(CContentLibrarian* pLibrarian,
                                                                       const CBWString& rStrCWHost, int nCWPort,
                                                                       const CBWString& rStrProductName)
    : CLibrarianChangePlan(pLibrarian, rStrCWHost, nCWPort, CBWString()), m_strProductName(rStrProductName) {}

// Loading the librarian product can fail, so it is done here after construction, where the failure
// can be returned as null; a plan handed out by Create has its product loaded.
CLibrarianChangePlan_RepairProductPtr CLibrarianChangePlan_RepairProduct::Create(CContentLibrarian* pLibrarian,
                                                                                 const CBWString& rStrCWHost,
                                                                                 int nCWPort,
                                                                                 const CBWString& rStrProductName) {
  if (BW_IS_NULL_ARG(pLibrarian)) return nullptr;
  auto spChangePlan =
      std::make_shared<CLibrarianChangePlan_RepairProduct>(pLibrarian, rStrCWHost, nCWPort, rStrProductName);
  if (BW_CREATE_FAILED(spChangePlan)) return nullptr;
  BW_LOG_INFO(VELMORA, "0x%08X: %s", spChangePlan->LogId(), rStrProductName.c_str());
  if (BW_CALL_FAILED(spChangePlan->LoadLibrarianProduct(rStrProductName))) return nullptr;
  return spChangePlan;
}

void CLibrarianChangePlan_RepairProduct::RegisterMaker() {
  // One maker serves both petition kinds, which have no common access to the connect data and
  // product name; each cast that fits points the two pointers into the petition, which are used
  // only during this call.
  CChangePlanMakers::SetMaker(
      CHANGE_PLAN_TYPE_REPAIR_PRODUCT, [](CContentLibrarian* pLibrarian, const CChangePetition& rPetition) {
        const CCWConnectData* pConnect = nullptr;
        const CBWString* pStrProduct = nullptr;
        if (auto* pStatus = dynamic_cast<const CChangePetition_StatusOfRepairProduct*>(&rPetition)) {
          pConnect = &pStatus->m_objConnectData;
          pStrProduct = &pStatus->m_strProduct;
        } else if (auto* pAuthorize = dynamic_cast<const CChangePetition_AuthorizeRepairProduct*>(&rPetition)) {
          pConnect = &pAuthorize->m_objConnectData;
          pStrProduct = &pAuthorize->m_strProduct;
        }
        // A petition of some other type leaves both pointers null and yields an empty plan
        // pointer.
        if (BW_IS_NULL(pConnect) || BW_IS_NULL(pStrProduct)) return CLibrarianChangePlanPtr();
        return CLibrarianChangePlanPtr(Create(pLibrarian, pConnect->m_strCWHost, pConnect->m_nCWPort, *pStrProduct));
      });
}

CLibrarianChangePlan_RepairProduct::~CLibrarianChangePlan_RepairProduct() {
  // The plan may be dropped while the check is still running or before its result was read, so its
  // reference to the operation is given up here.
  if (m_pOperCheckSaves != nullptr) m_pOperCheckSaves->Release();
}

void CLibrarianChangePlan_RepairProduct::Reset() {
  m_objScope = CLibrarianProduct::RepairScope();
  // The null array is what tells ResolvePlayables to read the scope anew. The array is indexed by
  // the scope's references, so the two have to be dropped together.
  m_arrHelpersResolveProductRef.reset();
  m_helperComputeChangeCost.Reset();
  m_helperInstallCWProduct.Reset();
  // The saves' own layers are checked once a plan: their check only logs, and a reset
  // comes with every lock set the cost step takes.
}

// True means only that nothing failed: the plan may be waiting, at rest or finished, and the
// change state tells which. The caller has to keep calling for the plan to advance.
bool CLibrarianChangePlan_RepairProduct::Execute() {
  if (GetChangeState() == CHANGE_STATE_FINISHED) return true;
  if (!m_bSavesChecked) {
    if (BW_CALL_FAILED(CheckSaveLayers())) return false;
    // Success with the flag still unset means the disk operation is running; the next call looks
    // at it again.
    if (!m_bSavesChecked) return true;
  }
  if (!GetCWProduct()) {
    if (BW_CALL_FAILED(ResolvePlayables())) return false;
    // No CW product after a successful call means that references are still unanswered, or that
    // the scope was empty and the plan has just been finished.
    if (!GetCWProduct()) return true;
  }
  // Once the install is in progress the cost is no longer computed, so it is not measured against
  // a folder the install is changing.
  if (GetChangeState() != CHANGE_STATE_IN_PROGRESS) {
    if (BW_CALL_FAILED(m_helperComputeChangeCost.Execute(this, true))) return false;
    const CChangeCost& rCost = GetStatus().GetCost();
    // All three amounts must be zero, since any one of them means work. With 0 bytes to download,
    // 0 to install and 4096 to uninstall, the plan does not finish here and goes on to the install
    // helper.
    if (GetChangeState() == CHANGE_STATE_READY_TO_START && rCost.m_uBytesToDownload == 0 &&
        rCost.m_uBytesToInstall == 0 && rCost.m_uBytesToUninstall == 0) {
      // Nothing needs repair; the REVOKABLE locks go with the plan.
      if (BW_CALL_FAILED(UpdateChangeState(CHANGE_STATE_FINISHED))) return false;
      return true;
    }
  }
  return m_helperInstallCWProduct.ExecuteAuthorized(this, m_helperComputeChangeCost);
}

// The first call queues one disk operation for all saves and later calls poll it. False is
// returned only without a librarian product or when the operation cannot be queued; damage found
// in a save does not stop the repair.
bool CLibrarianChangePlan_RepairProduct::CheckSaveLayers() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  if (m_pOperCheckSaves == nullptr) {
    // Each own layer against its own chunk list: a diff of the layer with itself.
    CLibrarianOperDiffProductChunks::LayerMap mapLayers;
    for (const CLibrarianProduct::SaveOnDisk& rOnDisk : spLibrarianProduct->ReadSavesOnDisk()) {
      const CPlayablePtr& spSave = rOnDisk.spSave;
      const CLayerPtr& spLayer = rOnDisk.spOwnLayer;
      // Without a chunk list there is nothing to compare the files with, so such a save is named
      // in the log and left out rather than counted as intact.
      if (!spLayer || spLayer->GetChunks().empty()) {
        BW_LOG_WARN(VELMORA, "0x%08X: save '%s' (%s) has no chunk list of its own layer to check it with", LogId(),
                    spSave->GetName().c_str(), spSave->GetHash().c_str());
        continue;
      }
      mapLayers[spLayer] = spLayer;
      // The diff names its layer later, and this map leads from that layer back to the save for
      // the log line.
      m_mapSaveLayers[spLayer] = spSave;
    }
    // With no layer to check, the stage ends at once and no operation is queued.
    if (mapLayers.empty()) {
      m_bSavesChecked = true;
      return true;
    }
    // Each save's folder is held through the product folder: a path there may be longer than
    // the system takes whole.
    m_pOperCheckSaves =
        new CLibrarianOperDiffProductChunks(mapLayers, true, false, nullptr, spLibrarianProduct->GetFolder());
    if (BW_CALL_FAILED(QueueDiskOperation(m_pOperCheckSaves))) {
      // The operation was not taken, so it is released and the pointer cleared; a pointer left set
      // would make the next call poll an operation that was never queued.
      m_pOperCheckSaves->Release();
      m_pOperCheckSaves = nullptr;
      return false;
    }
  }
  switch (m_pOperCheckSaves->GetStatus()) {
    case CVelmoraOperation::OPER_STATUS_RUNNING:
      return true;
    case CVelmoraOperation::OPER_STATUS_FAILED:
      // The saves are not the repair's to mend: a check that could not run is only logged.
      BW_LOG_WARN(VELMORA, "0x%08X: the saves' own layers could not be checked", LogId());
      break;
    // Any status other than running or failed counts as ended, with diffs ready to read.
    default:
      LogDamagedSaves();
      break;
  }
  // Only now may the operation and the map go, because LogDamagedSaves reads both. The flag set
  // below keeps later calls from starting the check again.
  m_pOperCheckSaves->Release();
  m_pOperCheckSaves = nullptr;
  m_mapSaveLayers.clear();
  m_bSavesChecked = true;
  return true;
}

namespace {

// The name a player gave the save (the one its game passed with it, kept by locale), else
// the playable's name, which a game may fill with its own.
const CBWString& SaveName(const CPlayable& rSave) {
  // The first name that is not empty wins, in the order the names are kept and whatever its
  // locale; the text is only for the log.
  for (const auto& [strLocale, strName] : rSave.GetLocalizedNames())
    if (!strName.empty()) return strName;
  return rSave.GetName();
}

}  // namespace

void CLibrarianChangePlan_RepairProduct::LogDamagedSaves() {
  for (const CLayerDiffPtr& spDiff : m_pOperCheckSaves->GetLayerDiffs()) {
    // Only what its chunk list names: the save's folder holds its documents beside it.
    if (!spDiff || spDiff->GetMissingChunks().empty()) continue;
    // The diff carries no save, only the layer, so the save is found through the map filled when
    // the check was queued.
    const auto it = m_mapSaveLayers.find(spDiff->GetLayer());
    if (it == m_mapSaveLayers.end()) continue;
    BW_LOG_WARN(VELMORA,
                "Save '%s' (%s) of %s has a damaged layer of its own (%d of its chunks differ from its chunk list): "
                "only this machine has it, so it is left as it is",
                SaveName(*it->second).c_str(), it->second->GetHash().c_str(), m_strProductName.c_str(),
                static_cast<int>(spDiff->GetMissingChunks().size()));
  }
}

// Called repeatedly until the CW product exists. The first call fixes the scope and creates the
// helpers, each call steps them, and the call that finds the last answer builds the product.
bool CLibrarianChangePlan_RepairProduct::ResolvePlayables() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  if (!m_arrHelpersResolveProductRef) {
    m_objScope = spLibrarianProduct->GetRepairScope();
    if (m_objScope.vecRefs.empty()) {
      // A product with nothing the warehouse provides needs no repair.
      if (BW_CALL_FAILED(UpdateChangeState(CHANGE_STATE_FINISHED))) return false;
      return true;
    }
    // One helper for each reference, at the same index as in vecRefs; CreateCWProduct relies on
    // that order to tell playables from kept releases.
    m_arrHelpersResolveProductRef =
        std::make_unique<CChangePlanHelper_ResolveCWProductRef[]>(m_objScope.vecRefs.size());
  }
  size_t nResolved = 0;
  // Each pass steps all helpers instead of stopping at the first unanswered one, so the references
  // can be resolved side by side. A single failure ends the pass and fails the step.
  for (size_t nRef = 0; nRef < m_objScope.vecRefs.size(); ++nRef) {
    CChangePlanHelper_ResolveCWProductRef& rHelper = m_arrHelpersResolveProductRef[nRef];
    if (BW_CALL_FAILED(rHelper.Execute(this, m_objScope.vecRefs[nRef]))) return false;
    if (rHelper.GetCWProduct()) ++nResolved;
  }
  // With 3 references and 2 answers this returns true without building anything, and the next call
  // tries again.
  if (nResolved == m_objScope.vecRefs.size() && BW_CALL_FAILED(CreateCWProduct())) return false;
  return true;
}

namespace {

// The layer of the product by its hash, added to it from the resolved product when new.
CLayerPtr AddLayerOnce(const CProductPtr& spCWProduct, const CLayerPtr& spLayer) {
  // On a known hash the product's own layer object is returned, not the one passed in, so callers
  // must go on with the result. Null means the product refused the layer.
  if (CLayerPtr spKnown = spCWProduct->GetLayerByHash(spLayer->GetHash())) return spKnown;
  return spCWProduct->AddLayer(spLayer) ? spLayer : nullptr;
}

}  // namespace

// Builds the merged product in two passes, first the playables and then the releases kept for
// saves. It needs an answer in each helper and fails on the first one missing.
bool CLibrarianChangePlan_RepairProduct::CreateCWProduct() {
  if (BW_IS_NULL(m_arrHelpersResolveProductRef)) return false;
  CProductPtr spCWProduct = CProduct::Create();
  if (BW_CREATE_FAILED(spCWProduct)) return false;
  if (BW_CALL_FAILED(spCWProduct->SetName(m_strProductName))) return false;
  for (size_t nRef = 0; nRef < m_objScope.PlayableCount(); ++nRef) {
    CProductPtr spPlayableProduct = m_arrHelpersResolveProductRef[nRef].GetCWProduct();
    if (BW_IS_NULL(spPlayableProduct)) return false;
    for (const auto& [strHash, spLayer] : spPlayableProduct->GetLayers()) {
      if (BW_IS_NULL(spLayer)) return false;
      // A layer shared by several playables is added once.
      if (BW_IS_NULL(AddLayerOnce(spCWProduct, spLayer))) return false;
    }
    for (const CReleasePtr& spPlayableRelease : spPlayableProduct->GetReleases()) {
      if (BW_IS_NULL(spPlayableRelease)) return false;
      // Playables of the same version share one release: the first creates it, the next finds it
      // here and is merged into it by UpdateRelease.
      CReleasePtr spCWRelease = spCWProduct->GetRelease(spPlayableRelease->GetVersion());
      if (!spCWRelease) {
        spCWRelease = CRelease::Create(spCWProduct, spPlayableRelease->GetVersion(), false);
        if (BW_CREATE_FAILED(spCWRelease)) return false;
        if (BW_CALL_FAILED(spCWProduct->AddRelease(spCWRelease))) return false;
      }
      if (BW_CALL_FAILED(spCWRelease->UpdateRelease(spPlayableRelease))) return false;
    }
  }
  // A release kept for its saves: of the release the warehouse describes, only the layers
  // it holds, and no playable (its own left when the release was updated).
  for (size_t nKept = 0; nKept < m_objScope.vecSaveReleases.size(); ++nKept) {
    const auto& [objVersion, setLayers] = m_objScope.vecSaveReleases[nKept];
    // The helpers of the kept releases follow those of the playables. With 3 playables and 2 kept
    // releases, indices 0 to 2 are playables and the kept ones are at 3 + 0 = 3 and 3 + 1 = 4.
    CProductPtr spReleaseProduct = m_arrHelpersResolveProductRef[m_objScope.PlayableCount() + nKept].GetCWProduct();
    if (BW_IS_NULL(spReleaseProduct)) return false;
    const CReleasePtr spRelease = spReleaseProduct->GetRelease(objVersion);
    // An answer without the wanted version costs only this release its repair; the others are
    // still merged.
    if (!spRelease) {
      BW_LOG_WARN(VELMORA,
                  "0x%08X: the warehouse describes no release %s of %s: the layers its saves keep are not "
                  "repaired",
                  LogId(), objVersion.ToString().c_str(), m_strProductName.c_str());
      continue;
    }
    CReleasePtr spCWRelease = CRelease::Create(spCWProduct, objVersion, spRelease->GetExtension(), false);
    if (BW_CREATE_FAILED(spCWRelease) || BW_CALL_FAILED(spCWRelease->UpdateLocales(spRelease->GetLocales())))
      return false;
    for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers()) {
      if (BW_IS_NULL(spNamedLayer) || BW_IS_NULL(spNamedLayer->GetLayer())) return false;
      // The warehouse's release may list more layers than the saves keep; taking those too would
      // make the plan fetch layers that are not wanted.
      if (setLayers.count(spNamedLayer->GetHash()) == 0) continue;
      const CLayerPtr spLayer = AddLayerOnce(spCWProduct, spNamedLayer->GetLayer());
      if (BW_IS_NULL(spLayer)) return false;
      // The named layer is made anew around the layer AddLayerOnce returned, so that the release
      // and the product refer to the same object even when the hash was already known.
      if (BW_CALL_FAILED(spCWRelease->AddLayer(CNamedLayer::Create(spNamedLayer->GetName(), spLayer)))) return false;
    }
    if (BW_CALL_FAILED(spCWProduct->AddRelease(spCWRelease))) return false;
  }
  // Set last, because Execute takes a present CW product as the end of resolving; an earlier
  // failure leaves no half-merged product behind.
  if (BW_CALL_FAILED(SetCWProduct(spCWProduct))) return false;
  return true;
}
