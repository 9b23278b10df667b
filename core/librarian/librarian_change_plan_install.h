// CLibrarianChangePlan_InstallCWProductRef: installs or updates what a product reference
// names at the content warehouse. Unauthorized it rests at READY_TO_START with the cost of
// the change; authorized it takes WRITE locks, fetches and unpacks what is missing, removes
// what is extra and records the product as installed.
//
// FINISHED means that the reference is installed: the plan answers it at once only for
// content found installed that no other install is rewriting, and never for a forced
// install, which goes through the locks (waiting while an update holds them) and records
// the product again. A finished plan that a new petition finds out of date (its content
// gone or being rewritten since, or a forced install asked for) starts afresh.
//
// Main thread only; its three helpers run in order: resolve the reference, compute the cost
// under REVOKABLE locks, install.
#pragma once

#include <memory>

#include "core/librarian/change_plan_install_helpers.h"
#include "core/librarian/change_plan_resolve_helpers.h"
#include "core/librarian/librarian_change_plan.h"

class CLibrarianChangePlan_InstallCWProductRef;
using CLibrarianChangePlan_InstallCWProductRefPtr = std::shared_ptr<CLibrarianChangePlan_InstallCWProductRef>;

class CLibrarianChangePlan_InstallCWProductRef : public CLibrarianChangePlan {
 public:
  CLibrarianChangePlan_InstallCWProductRef(CContentLibrarian* pLibrarian, const CBWString& rStrCWHost, int nCWPort,
                                           const CCWProductRef& rProductRef);

  static CLibrarianChangePlan_InstallCWProductRefPtr Create(CContentLibrarian* pLibrarian, const CBWString& rStrCWHost,
                                                            int nCWPort, const CCWProductRef& rProductRef);
  // Makes the install petitions create plans of this kind.
  static void RegisterMaker();

  bool Execute() override;
  uint32_t DefaultLoadProductFlags() const override;
  void Reset() override;
  CBWString DescribeTarget() const override;
  void MarkForceUpdate() override;
  // A finished install is looked at again for each petition that joins (ReviewForNewPetition).
  bool TakesNewPetitions() const override { return true; }
  bool ReviewForNewPetition() override;

 protected:
  void Abandon() override { m_helperInstallCWProduct.AbandonSyncs(); }

 private:
  // Content found installed (bInstalled) finishes the plan without locks or work, unless
  // the install is forced or a layer of the product is locked for writing: an install under
  // way may be about to replace that content, and only the locks tell when it has settled.
  bool IsDoneAsInstalled(bool bInstalled) const;
  // Forgets the answer and the reference's product, the authorization and the force: the
  // next steps work the answer out again for the petitions that hold the plan now.
  bool StartAfresh();

  CCWProductRef m_objProductRef;
  bool m_bForceUpdate = false;
  CChangePlanHelper_ResolveCWProductRef m_helperResolveProductRef;
  CChangePlanHelper_ComputeChangeCost m_helperComputeChangeCost;
  CChangePlanHelper_InstallCWProduct m_helperInstallCWProduct;
};
