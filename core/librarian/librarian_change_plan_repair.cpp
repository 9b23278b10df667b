#include "core/librarian/librarian_change_plan_repair.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/change_petition.h"
#include "core/model/release.h"

CLibrarianChangePlan_RepairProduct::CLibrarianChangePlan_RepairProduct(CContentLibrarian* pLibrarian,
                                                                       const CBWString& rStrCWHost, int nCWPort,
                                                                       const CBWString& rStrProductName)
    : CLibrarianChangePlan(pLibrarian, rStrCWHost, nCWPort, CBWString()), m_strProductName(rStrProductName) {}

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
        if (BW_IS_NULL(pConnect) || BW_IS_NULL(pStrProduct)) return CLibrarianChangePlanPtr();
        return CLibrarianChangePlanPtr(Create(pLibrarian, pConnect->m_strCWHost, pConnect->m_nCWPort, *pStrProduct));
      });
}

void CLibrarianChangePlan_RepairProduct::Reset() {
  m_nPlayableCount = 0;
  m_arrPlayableRefs.reset();
  m_arrHelpersResolveProductRef.reset();
  m_helperComputeChangeCost.Reset();
  m_helperInstallCWProduct.Reset();
}

bool CLibrarianChangePlan_RepairProduct::Execute() {
  if (GetChangeState() == CHANGE_STATE_FINISHED) return true;
  if (!GetCWProduct()) {
    if (BW_CALL_FAILED(ResolvePlayables())) return false;
    if (!GetCWProduct()) return true;
  }
  if (GetChangeState() != CHANGE_STATE_IN_PROGRESS) {
    if (BW_CALL_FAILED(m_helperComputeChangeCost.Execute(this, true))) return false;
    const CChangeCost& rCost = GetStatus().GetCost();
    if (GetChangeState() == CHANGE_STATE_READY_TO_START && rCost.m_uBytesToDownload == 0 &&
        rCost.m_uBytesToInstall == 0 && rCost.m_uBytesToUninstall == 0) {
      // Nothing needs repair; the REVOKABLE locks go with the plan.
      if (BW_CALL_FAILED(UpdateChangeState(CHANGE_STATE_FINISHED))) return false;
      return true;
    }
  }
  return m_helperInstallCWProduct.ExecuteAuthorized(this, m_helperComputeChangeCost);
}

bool CLibrarianChangePlan_RepairProduct::ResolvePlayables() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  if (!m_arrPlayableRefs || !m_arrHelpersResolveProductRef) {
    m_arrPlayableRefs.reset();
    m_nPlayableCount = 0;
    if (BW_CALL_FAILED(spLibrarianProduct->GetAllInstalledPlayables(&m_arrPlayableRefs, &m_nPlayableCount)))
      return false;
    if (!m_arrPlayableRefs || m_nPlayableCount <= 0) {
      // A product with no installed playable needs no repair.
      if (BW_CALL_FAILED(UpdateChangeState(CHANGE_STATE_FINISHED))) return false;
      return true;
    }
    m_arrHelpersResolveProductRef = std::make_unique<CChangePlanHelper_ResolveCWProductRef[]>(m_nPlayableCount);
  }
  int nResolved = 0;
  for (int nPlayable = 0; nPlayable < m_nPlayableCount; ++nPlayable) {
    CChangePlanHelper_ResolveCWProductRef& rHelper = m_arrHelpersResolveProductRef[nPlayable];
    if (BW_CALL_FAILED(rHelper.Execute(this, m_arrPlayableRefs[nPlayable]))) return false;
    if (rHelper.GetCWProduct()) ++nResolved;
  }
  if (nResolved == m_nPlayableCount && BW_CALL_FAILED(CreateCWProduct())) return false;
  return true;
}

bool CLibrarianChangePlan_RepairProduct::CreateCWProduct() {
  if (BW_IS_NULL(m_arrHelpersResolveProductRef)) return false;
  CProductPtr spCWProduct = CProduct::Create();
  if (BW_CREATE_FAILED(spCWProduct)) return false;
  if (BW_CALL_FAILED(spCWProduct->SetName(m_strProductName))) return false;
  for (int nPlayable = 0; nPlayable < m_nPlayableCount; ++nPlayable) {
    CProductPtr spPlayableProduct = m_arrHelpersResolveProductRef[nPlayable].GetCWProduct();
    if (BW_IS_NULL(spPlayableProduct)) return false;
    for (const auto& [strHash, spLayer] : spPlayableProduct->GetLayers()) {
      if (BW_IS_NULL(spLayer)) return false;
      // A layer shared by several playables is added once.
      if (!spCWProduct->GetLayerByHash(spLayer->GetHash()) && BW_CALL_FAILED(spCWProduct->AddLayer(spLayer)))
        return false;
    }
    for (const CReleasePtr& spPlayableRelease : spPlayableProduct->GetReleases()) {
      if (BW_IS_NULL(spPlayableRelease)) return false;
      CReleasePtr spCWRelease = spCWProduct->GetRelease(spPlayableRelease->GetVersion());
      if (!spCWRelease) {
        spCWRelease = CRelease::Create(spCWProduct, spPlayableRelease->GetVersion(), false);
        if (BW_CREATE_FAILED(spCWRelease)) return false;
        if (BW_CALL_FAILED(spCWProduct->AddRelease(spCWRelease))) return false;
      }
      if (BW_CALL_FAILED(spCWRelease->UpdateRelease(spPlayableRelease))) return false;
    }
  }
  if (BW_CALL_FAILED(SetCWProduct(spCWProduct))) return false;
  return true;
}
