#include "core/librarian/librarian_change_plan_play.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/change_petition.h"

CLibrarianChangePlan_PlayCWProductRef::CLibrarianChangePlan_PlayCWProductRef(CContentLibrarian* pLibrarian,
                                                                             const CBWString& rStrCWHost, int nCWPort,
                                                                             const CCWProductRef& rProductRef)
    : CLibrarianChangePlan(pLibrarian, rStrCWHost, nCWPort, CBWString()), m_objProductRef(rProductRef) {}

CLibrarianChangePlan_PlayCWProductRefPtr CLibrarianChangePlan_PlayCWProductRef::Create(
    CContentLibrarian* pLibrarian, const CBWString& rStrCWHost, int nCWPort, const CCWProductRef& rProductRef) {
  if (BW_IS_NULL_ARG(pLibrarian)) return nullptr;
  auto spChangePlan =
      std::make_shared<CLibrarianChangePlan_PlayCWProductRef>(pLibrarian, rStrCWHost, nCWPort, rProductRef);
  if (BW_CREATE_FAILED(spChangePlan)) return nullptr;
  BW_LOG_INFO(VELMORA, "0x%08X: %s", spChangePlan->LogId(), rProductRef.ToDebugString().c_str());
  if (rProductRef.GetProductNameLength() >= 0) {
    CBWString strProductName;
    if (BW_CALL_FAILED(rProductRef.GetProductName(strProductName))) return nullptr;
    if (BW_CALL_FAILED(spChangePlan->LoadLibrarianProduct(strProductName))) return nullptr;
  }
  return spChangePlan;
}

void CLibrarianChangePlan_PlayCWProductRef::RegisterMaker() {
  CChangePlanMakers::SetMaker(
      CHANGE_PLAN_TYPE_PLAY_CW_PRODUCT_REF, [](CContentLibrarian* pLibrarian, const CChangePetition& rPetition) {
        auto* pPlay = dynamic_cast<const CChangePetition_PlayCWProductRef*>(&rPetition);
        if (BW_IS_NULL(pPlay)) return CLibrarianChangePlanPtr();
        return CLibrarianChangePlanPtr(Create(pLibrarian, pPlay->m_objConnectData.m_strCWHost,
                                              pPlay->m_objConnectData.m_nCWPort, rPetition.m_objProductRef));
      });
}

CBWString CLibrarianChangePlan_PlayCWProductRef::DescribeTarget() const {
  return m_objProductRef.ToDebugString() + " from " + DescribeWarehouse();
}

void CLibrarianChangePlan_PlayCWProductRef::Reset() {
  m_helperResolveProductRef.Reset();
  m_helperPlayCWProduct.Reset();
}

bool CLibrarianChangePlan_PlayCWProductRef::ReviewForNewPetition() {
  if (GetChangeState() != CHANGE_STATE_BLOCKED) return true;
  return SetStatus(CHANGE_STATE_UNKNOWN);
}

bool CLibrarianChangePlan_PlayCWProductRef::Execute() {
  if (GetChangeState() == CHANGE_STATE_FINISHED) return true;
  // A game that has quit (its last petition forgotten or timed out) must not hold back an
  // update until the plan itself is dropped, which with no idle time-out never happens.
  if (GetPetitionCount() != 0) {
    m_bHadPetitions = true;
  } else if (m_bHadPetitions) {
    m_helperPlayCWProduct.Reset();
    // Without its locks the plan is not playing: a petition that joins later must not read
    // IN_PROGRESS before the locks are taken again (an update may hold the layers by then).
    if (GetChangeState() == CHANGE_STATE_IN_PROGRESS && BW_CALL_FAILED(SetStatus(CHANGE_STATE_UNKNOWN))) return false;
    return true;
  }
  if (!GetCWProduct()) {
    // A save of this machine that can never be played ends here: the warehouse cannot
    // know it, and a wait for content would never end.
    const CBWString strUnplayable =
        m_spLibrarianProduct ? m_spLibrarianProduct->WhySaveCannotPlay(m_objProductRef) : CBWString();
    if (!strUnplayable.empty()) {
      NoteFailure("reading the save", strUnplayable);
      return false;
    }
    if (m_spLibrarianProduct) {
      CProductPtr spInstalledProduct = m_spLibrarianProduct->GetInstalledProduct(m_objProductRef);
      if (spInstalledProduct && BW_CALL_FAILED(SetCWProduct(spInstalledProduct, true))) return false;
    }
    // Without a warehouse (a game client names none) only installed content can answer.
    if (!GetCWProduct() && m_strCWHost.empty()) return ReportContentNotInstalled();
    if (!GetCWProduct()) {
      if (BW_CALL_FAILED(m_helperResolveProductRef.Execute(this, m_objProductRef))) return false;
      if (!m_helperResolveProductRef.GetCWProduct()) return true;
      if (BW_CALL_FAILED(SetCWProduct(m_helperResolveProductRef.GetCWProduct()))) return false;
    }
  }
  CLibrarianProductPtr spLibrarianProduct = m_spLibrarianProduct;
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  if (spLibrarianProduct->IsProductInstalled(GetCWProduct())) {
    if (BW_CALL_FAILED(m_helperPlayCWProduct.Execute(this))) return false;
    return true;
  }
  // A folder found missing may be one a writer has stepped aside for a moment.
  return ReportContentNotInstalled();
}

bool CLibrarianChangePlan_PlayCWProductRef::ReportContentNotInstalled() {
  // While an install rewrites the product's layers the content is being updated, and the
  // plan waits until the writer lets go of its locks; else it is missing, and is looked at
  // again in a later step.
  CChangePlanStatus objStatus;
  objStatus.m_eState = CHANGE_STATE_BLOCKED;
  const bool bBeingWritten = m_spLibrarianProduct && m_spLibrarianProduct->HasWriteLockedLayer();
  if (!bBeingWritten) objStatus.m_eBlockedReason = BLOCKED_BY_MISSING_CONTENT;
  if (BW_CALL_FAILED(SetStatus(objStatus))) return false;
  if (bBeingWritten) MarkBlockedByLayerLocks({LAYER_LOCK_TYPE_WRITE});
  return true;
}
