/*
 * Asks the content warehouse two questions for a change plan, one step at a time: which product a
 * reference names, and what that product's layers contain. Each helper holds at most one request.
 * StartResolving creates it, UpdateResolving looks at its state without waiting, and
 * FinishResolving orphans it after success. The layer request is built from the plan's product, so
 * the plan must have its product before the second helper starts. A failed request stays held, so
 * a retry needs Reset first.
 */
#include "core/librarian/change_plan_resolve_helpers.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/librarian_change_plan.h"
#include "core/warehouse/content_warehouse_client.h"
#include "core/warehouse/cw_requests.h"

namespace {

// What the warehouse did to fail the request, or that it could not be reached.
CBWString DescribeRequestFailure(const CLibrarianChangePlan* pChangePlan, const CContentWarehouseRequest& rRequest) {
  // A request that failed without a text of its own still gets a cause, because the general
  // wording takes its place after the warehouse's description.
  const CBWString& rStrFailure = rRequest.GetFailure();
  return pChangePlan->DescribeWarehouse() + " " +
         (rStrFailure.empty() ? CBWString("could not be reached or refused the request") : rStrFailure);
}

}  // namespace

// ---- CChangePlanHelper_ResolveCWProductRef ----

CChangePlanHelper_ResolveCWProductRef::~CChangePlanHelper_ResolveCWProductRef() { Reset(); }

bool CChangePlanHelper_ResolveCWProductRef::Execute(CLibrarianChangePlan* pChangePlan,
                                                    const CCWProductRef& rCWProductRef) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (pChangePlan->GetCWProduct()) return true;
  // Holding its answer, the helper is done: starting again would ask the warehouse again.
  if (m_spCWProduct) return true;
  // A new request is polled in the same step that creates it, so an answer that is already there
  // is taken at once. On later steps the pointer is set and only the poll runs.
  if (m_pReqResolveProduct == nullptr && BW_CALL_FAILED(StartResolving(pChangePlan, rCWProductRef))) return false;
  if (BW_CALL_FAILED(UpdateResolving(pChangePlan, rCWProductRef))) return false;
  return true;
}

bool CChangePlanHelper_ResolveCWProductRef::StartResolving(CLibrarianChangePlan* pChangePlan,
                                                           const CCWProductRef& rCWProductRef) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_CHECK_FAILED(m_pReqResolveProduct == __null)) return false;
  CContentWarehouseClientPtr spCWClient = pChangePlan->GetCWClient();
  if (BW_IS_NULL(spCWClient)) return false;
  m_pReqResolveProduct = spCWClient->CreateRequestResolveProductRef(rCWProductRef);
  if (BW_CREATE_FAILED(m_pReqResolveProduct)) return false;
  return true;
}

bool CChangePlanHelper_ResolveCWProductRef::UpdateResolving(CLibrarianChangePlan* pChangePlan,
                                                            const CCWProductRef& rCWProductRef) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_IS_NULL(m_pReqResolveProduct)) return false;
  // Execute returns earlier when the plan has a product, so this check concerns direct callers.
  if (BW_CHECK_FAILED(pChangePlan->GetCWProduct() == __null)) return false;
  switch (m_pReqResolveProduct->GetRequestState()) {
    case CWREQUEST_STATE_PENDING:
      return true;
    case CWREQUEST_STATE_FAILED:
      BW_LOG_ERROR(VELMORA, "Resolve pointer operation failed for product ref '%s'",
                   rCWProductRef.ToDebugString().c_str());
      // The request is still held at this point because its failure text is read for the note.
      // Until Reset lets go of it, another call finds the same failed state.
      pChangePlan->NoteFailure("looking the product up", DescribeRequestFailure(pChangePlan, *m_pReqResolveProduct));
      return false;
    case CWREQUEST_STATE_SUCCEEDED:
      break;
  }
  if (BW_CALL_FAILED(FinishResolving(pChangePlan))) return false;
  return true;
}

bool CChangePlanHelper_ResolveCWProductRef::FinishResolving(CLibrarianChangePlan* pChangePlan) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_IS_NULL(m_pReqResolveProduct)) return false;
  if (BW_CHECK_FAILED(pChangePlan->GetCWProduct() == __null)) return false;
  // The product is taken before the request is orphaned, since the request must not be touched
  // afterwards. The plan is not given the product here; the owner gets it from GetCWProduct. A
  // null product fails the step and leaves the request held.
  m_spCWProduct = m_pReqResolveProduct->GetProduct();
  if (BW_IS_NULL(m_spCWProduct)) return false;
  m_pReqResolveProduct->Orphan();
  m_pReqResolveProduct = nullptr;
  return true;
}

void CChangePlanHelper_ResolveCWProductRef::Reset() {
  if (m_pReqResolveProduct != nullptr) m_pReqResolveProduct->Orphan();
  m_pReqResolveProduct = nullptr;
  m_spCWProduct.reset();
}

// ---- CChangePlanHelper_ResolveLayers ----

CChangePlanHelper_ResolveLayers::~CChangePlanHelper_ResolveLayers() { Reset(); }

// This helper has no Execute: its owner calls this once and then UpdateResolving on later steps. A
// second start while a request is held fails, which keeps the first request from being dropped
// without being orphaned.
bool CChangePlanHelper_ResolveLayers::StartResolving(CLibrarianChangePlan* pChangePlan) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_CHECK_FAILED(m_pReqResolveLayers == __null)) return false;
  BW_LOG_INFO(VELMORA, "Starting to resolve layers for 0x%08X", pChangePlan->LogId());
  CContentWarehouseClientPtr spCWClient = pChangePlan->GetCWClient();
  CProductPtr spCWProduct = pChangePlan->GetCWProduct();
  if (BW_IS_NULL(spCWProduct)) return false;
  if (BW_IS_NULL(spCWClient)) return false;
  m_pReqResolveLayers = spCWClient->CreateRequestResolveLayers(spCWProduct);
  if (BW_CREATE_FAILED(m_pReqResolveLayers)) return false;
  return true;
}

bool CChangePlanHelper_ResolveLayers::UpdateResolving(CLibrarianChangePlan* pChangePlan) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_IS_NULL(m_pReqResolveLayers)) return false;
  if (BW_CHECK_FAILED(!m_bIsResolved)) return false;
  switch (m_pReqResolveLayers->GetRequestState()) {
    case CWREQUEST_STATE_PENDING:
      return true;
    case CWREQUEST_STATE_FAILED:
      BW_LOG_ERROR(VELMORA, "Resolve layers operation failed for change plan 0x%08X", pChangePlan->LogId());
      pChangePlan->NoteFailure("fetching the layer manifests",
                               DescribeRequestFailure(pChangePlan, *m_pReqResolveLayers));
      return false;
    case CWREQUEST_STATE_SUCCEEDED:
      break;
  }
  if (BW_CALL_FAILED(FinishResolving(pChangePlan))) return false;
  return true;
}

bool CChangePlanHelper_ResolveLayers::FinishResolving(CLibrarianChangePlan* pChangePlan) {
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_IS_NULL(m_pReqResolveLayers)) return false;
  if (BW_CHECK_FAILED(!m_bIsResolved)) return false;
  BW_LOG_INFO(VELMORA, "Finishing resolving of layers for 0x%08X", pChangePlan->LogId());
  // Nothing is read from the request, which was created with the plan's product and works on it.
  // From here on UpdateResolving fails, because the request pointer is cleared below, so the owner
  // must test m_bIsResolved before polling again.
  m_bIsResolved = true;
  m_pReqResolveLayers->Orphan();
  m_pReqResolveLayers = nullptr;
  return true;
}

// Clearing m_bIsResolved allows a new round, but chunk lists already put into the product are not
// undone.
void CChangePlanHelper_ResolveLayers::Reset() {
  if (m_pReqResolveLayers != nullptr) m_pReqResolveLayers->Orphan();
  m_pReqResolveLayers = nullptr;
  m_bIsResolved = false;
}
