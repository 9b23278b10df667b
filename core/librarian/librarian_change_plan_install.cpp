/*
 * Brings the product that a warehouse reference names to the installed state, step by step over
 * repeated Execute calls. Create loads the librarian product early when the reference carries a
 * name, and the registered maker builds plans from petitions. Execute first looks for an answer in
 * what is installed, then resolves the reference, computes the cost and hands over to the install
 * helper. A true result means only that the step did not fail; the change state tells how far the
 * plan is. A new petition or a forced install can send a finished plan back to the start.
 */
#include "core/librarian/librarian_change_plan_install.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/change_petition.h"

namespace {

uint32_t CreateLoadFlags() {
  switch (static_cast<int>(CProduct::ms_eSavesLocation.load())) {
    case 2:
    case 4:
    case 5:
      return CProduct::LOAD_CONTINUE_ON_ERROR;
    default:
      return CProduct::LOAD_SAVES | CProduct::LOAD_CONTINUE_ON_ERROR;
  }
}

}  // namespace

CLibrarianChangePlan_InstallCWProductRef::CLibrarianChangePlan_InstallCWProductRef(CContentLibrarian* pLibrarian,
                                                                                   const CBWString& rStrCWHost,
                                                                                   int nCWPort,
                                                                                   const CCWProductRef& rProductRef)
    : CLibrarianChangePlan(pLibrarian, rStrCWHost, nCWPort, CBWString()), m_objProductRef(rProductRef) {}

CLibrarianChangePlan_InstallCWProductRefPtr CLibrarianChangePlan_InstallCWProductRef::Create(
    CContentLibrarian* pLibrarian, const CBWString& rStrCWHost, int nCWPort, const CCWProductRef& rProductRef) {
  if (BW_IS_NULL_ARG(pLibrarian)) return nullptr;
  auto spChangePlan =
      std::make_shared<CLibrarianChangePlan_InstallCWProductRef>(pLibrarian, rStrCWHost, nCWPort, rProductRef);
  if (BW_CREATE_FAILED(spChangePlan)) return nullptr;
  BW_LOG_INFO(VELMORA, "0x%08X: %s", spChangePlan->LogId(), rProductRef.ToDebugString().c_str());
  // A negative length skips the early load, while a length of 0 still takes it. Without the load
  // the first Execute may have no librarian product, and then it resolves the reference before
  // comparing anything with what is installed.
  if (rProductRef.GetProductNameLength() >= 0) {
    CBWString strProductName;
    if (BW_CALL_FAILED(rProductRef.GetProductName(strProductName))) return nullptr;
    const uint32_t uiFlags = CreateLoadFlags();
    if (BW_CALL_FAILED(spChangePlan->LoadLibrarianProduct(strProductName, uiFlags))) return nullptr;
  }
  return spChangePlan;
}

void CLibrarianChangePlan_InstallCWProductRef::RegisterMaker() {
  CChangePlanMakers::SetMaker(
      CHANGE_PLAN_TYPE_INSTALL_CW_PRODUCT_REF, [](CContentLibrarian* pLibrarian, const CChangePetition& rPetition) {
        // The two petition types hold their connection data in separate members, so the cast picks
        // the source, while the product reference comes from the base class. A petition of another
        // type leaves pConnect null and yields an empty plan pointer.
        const CCWConnectData* pConnect = nullptr;
        if (auto* pStatus = dynamic_cast<const CChangePetition_StatusOfInstallCWProductRef*>(&rPetition))
          pConnect = &pStatus->m_objConnectData;
        else if (auto* pAuthorize = dynamic_cast<const CChangePetition_AuthorizeInstallCWProductRef*>(&rPetition))
          pConnect = &pAuthorize->m_objConnectData;
        if (BW_IS_NULL(pConnect)) return CLibrarianChangePlanPtr();
        return CLibrarianChangePlanPtr(
            Create(pLibrarian, pConnect->m_strCWHost, pConnect->m_nCWPort, rPetition.m_objProductRef));
      });
}

uint32_t CLibrarianChangePlan_InstallCWProductRef::DefaultLoadProductFlags() const {
  uint32_t uiFlags = CProduct::LOAD_CONTINUE_ON_ERROR;
  if (CProduct::ms_eSavesLocation.load() != CProduct::SAVES_IN_USER_DIR) uiFlags |= CProduct::LOAD_SAVES;
  return uiFlags;
}

CBWString CLibrarianChangePlan_InstallCWProductRef::DescribeTarget() const {
  return m_objProductRef.ToDebugString() + " from " + DescribeWarehouse();
}

// Clears the helpers' progress only. The reference and m_bForceUpdate stay, so a forced install
// that is reset halfway is still forced.
void CLibrarianChangePlan_InstallCWProductRef::Reset() {
  m_helperResolveProductRef.Reset();
  m_helperComputeChangeCost.Reset();
  m_helperInstallCWProduct.Reset();
}

bool CLibrarianChangePlan_InstallCWProductRef::IsDoneAsInstalled(bool bInstalled) const {
  // Without a librarian product the answer is false, and that test has to stand before the lock
  // query, which goes through the pointer.
  return bInstalled && !m_bForceUpdate && m_spLibrarianProduct && !m_spLibrarianProduct->HasWriteLockedLayer();
}

bool CLibrarianChangePlan_InstallCWProductRef::StartAfresh() {
  BW_LOG_INFO(VELMORA, "0x%08X: working out %s afresh", LogId(), m_objProductRef.ToDebugString().c_str());
  // The authorization belonged to the run that has finished; kept, it would carry over to the run
  // that starts now.
  m_bAuthorized = false;
  m_bForceUpdate = false;
  StartOver();
  return true;
}

void CLibrarianChangePlan_InstallCWProductRef::MarkForceUpdate() {
  // Forced, the work is done now, also when an earlier petition saw it done.
  if (GetChangeState() == CHANGE_STATE_FINISHED) BW_CALL_FAILED(StartAfresh());
  // Set after StartAfresh, which clears the flag; in the other order a finished plan would lose
  // the force.
  m_bForceUpdate = true;
}

bool CLibrarianChangePlan_InstallCWProductRef::ReviewForNewPetition() {
  if (GetChangeState() != CHANGE_STATE_FINISHED) return true;
  // A plan that finished as forced still has m_bForceUpdate set, so this test fails even with the
  // content installed, and the next petition restarts it as an unforced one.
  if (m_spLibrarianProduct && IsDoneAsInstalled(m_spLibrarianProduct->IsProductRefInstalled(m_objProductRef)))
    return true;
  return StartAfresh();
}

bool CLibrarianChangePlan_InstallCWProductRef::Execute() {
  if (GetChangeState() == CHANGE_STATE_FINISHED) return true;
  // Asked by reference, so installed content can finish the plan before anything is resolved.
  if (m_spLibrarianProduct && IsDoneAsInstalled(m_spLibrarianProduct->IsProductRefInstalled(m_objProductRef))) {
    if (BW_CALL_FAILED(UpdateChangeState(CHANGE_STATE_FINISHED))) return false;
    return true;
  }
  if (!GetCWProduct()) {
    if (BW_CALL_FAILED(m_helperResolveProductRef.Execute(this, m_objProductRef))) return false;
    // No failure and no product yet: the plan stays as it is, and the next Execute asks the helper
    // again.
    if (!m_helperResolveProductRef.GetCWProduct()) return true;
    if (BW_CALL_FAILED(SetCWProduct(m_helperResolveProductRef.GetCWProduct()))) return false;
  }
  // The same question as above, now put with the resolved product. From READY_TO_START on it is
  // skipped, as the cost is already worked out by then.
  if (GetChangeState() != CHANGE_STATE_READY_TO_START && GetChangeState() != CHANGE_STATE_IN_PROGRESS) {
    CLibrarianProductPtr spLibrarianProduct = m_spLibrarianProduct;
    if (BW_IS_NULL(spLibrarianProduct)) return false;
    if (IsDoneAsInstalled(spLibrarianProduct->IsProductInstalled(GetCWProduct()))) {
      if (BW_CALL_FAILED(SetStatus(CHANGE_STATE_FINISHED))) return false;
      return true;
    }
  }
  // Content to change, or a forced install: the cost step's locks come first (they wait
  // while another install rewrites the layers), and the install that follows records the
  // product again even when no layer changes.
  if (GetChangeState() != CHANGE_STATE_IN_PROGRESS && BW_CALL_FAILED(m_helperComputeChangeCost.Execute(this, false))) {
    BW_REPORT(ReportCallFailed, "m_helperComputeChangeCost.Execute(this)");
    return false;
  }
  // In IN_PROGRESS the cost step above is skipped, and the result it left in its helper is used
  // again here. Execute does not test m_bAuthorized itself, so this call is made for unauthorized
  // plans too.
  return m_helperInstallCWProduct.ExecuteAuthorized(this, m_helperComputeChangeCost);
}
