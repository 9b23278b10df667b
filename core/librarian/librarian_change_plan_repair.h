// CLibrarianChangePlan_RepairProduct: verifies and repairs everything installed of one
// product. It resolves every installed playable at the content warehouse by its hash,
// merges the answers into one product, and compares every installed file by its hash; when
// nothing differs it finishes at once, otherwise it rests at READY_TO_START with the cost
// and, once authorized, fetches and reinstalls what differs and removes extra files.
//
// Main thread only; the cost and install steps are those of the install plan.
#pragma once

#include <memory>

#include "core/librarian/change_plan_install_helpers.h"
#include "core/librarian/change_plan_resolve_helpers.h"
#include "core/librarian/librarian_change_plan.h"

class CLibrarianChangePlan_RepairProduct;
using CLibrarianChangePlan_RepairProductPtr = std::shared_ptr<CLibrarianChangePlan_RepairProduct>;

class CLibrarianChangePlan_RepairProduct : public CLibrarianChangePlan {
 public:
  CLibrarianChangePlan_RepairProduct(CContentLibrarian* pLibrarian, const CBWString& rStrCWHost, int nCWPort,
                                     const CBWString& rStrProductName);

  static CLibrarianChangePlan_RepairProductPtr Create(CContentLibrarian* pLibrarian, const CBWString& rStrCWHost,
                                                      int nCWPort, const CBWString& rStrProductName);
  // Makes the repair petitions create plans of this kind.
  static void RegisterMaker();

  bool Execute() override;
  void Reset() override;

  // Finds the installed playables, resolves them and builds the CW product.
  bool ResolvePlayables();
  // Merges the resolved products into one and makes it the plan's CW product.
  bool CreateCWProduct();

 protected:
  void Abandon() override { m_helperInstallCWProduct.AbandonSyncs(); }

 private:
  CBWString m_strProductName;
  int m_nPlayableCount = 0;
  std::unique_ptr<CCWProductRef[]> m_arrPlayableRefs;
  std::unique_ptr<CChangePlanHelper_ResolveCWProductRef[]> m_arrHelpersResolveProductRef;
  CChangePlanHelper_ComputeChangeCost m_helperComputeChangeCost;
  CChangePlanHelper_InstallCWProduct m_helperInstallCWProduct;
};
