// The two helpers that ask the content warehouse before anything on disk is compared or
// changed: one turns a product reference into a product description, the other fills the
// chunk lists of the plan's product's layers from the warehouse's layer manifest.
//
// Resumable steps on the main thread: a step hands its request to the plan's warehouse
// client and polls it on later steps; it never waits. Held by value inside their owner.
// A request is never deleted here: it is orphaned when the helper lets go of it.
#pragma once

#include "core/model/cw_product_ref.h"
#include "core/model/product.h"

class CLibrarianChangePlan;
class CCWReq_ResolveProductRef;
class CCWReq_ResolveLayers;

class CChangePlanHelper_ResolveCWProductRef {
 public:
  CChangePlanHelper_ResolveCWProductRef() = default;
  ~CChangePlanHelper_ResolveCWProductRef();
  CChangePlanHelper_ResolveCWProductRef(const CChangePlanHelper_ResolveCWProductRef&) = delete;
  CChangePlanHelper_ResolveCWProductRef& operator=(const CChangePlanHelper_ResolveCWProductRef&) = delete;

  // One step; true while the request is pending and once it has a product.
  bool Execute(CLibrarianChangePlan* pChangePlan, const CCWProductRef& rCWProductRef);
  bool StartResolving(CLibrarianChangePlan* pChangePlan, const CCWProductRef& rCWProductRef);
  bool UpdateResolving(CLibrarianChangePlan* pChangePlan, const CCWProductRef& rCWProductRef);
  bool FinishResolving(CLibrarianChangePlan* pChangePlan);
  CProductPtr GetCWProduct() const { return m_spCWProduct; }
  void Reset();

 private:
  CCWReq_ResolveProductRef* m_pReqResolveProduct = nullptr;
  CProductPtr m_spCWProduct;
};

class CChangePlanHelper_ResolveLayers {
 public:
  CChangePlanHelper_ResolveLayers() = default;
  ~CChangePlanHelper_ResolveLayers();
  CChangePlanHelper_ResolveLayers(const CChangePlanHelper_ResolveLayers&) = delete;
  CChangePlanHelper_ResolveLayers& operator=(const CChangePlanHelper_ResolveLayers&) = delete;

  bool StartResolving(CLibrarianChangePlan* pChangePlan);
  bool UpdateResolving(CLibrarianChangePlan* pChangePlan);
  bool FinishResolving(CLibrarianChangePlan* pChangePlan);
  bool HasRequest() const { return m_pReqResolveLayers != nullptr; }
  void Reset();

  // The manifest has been applied to the plan's product.
  bool m_bIsResolved = false;

 private:
  CCWReq_ResolveLayers* m_pReqResolveLayers = nullptr;
};
