// CLibrarianChangePlan_RepairProduct: verifies and repairs everything installed of one
// product. It resolves every installed playable at the content warehouse by its hash (and
// each release kept only for saves by its version, taking of it only the layers the saves
// keep), merges the answers into one product, and compares every installed file by its
// hash; when nothing differs it finishes at once, otherwise it rests at READY_TO_START with
// the cost and, once authorized, fetches and reinstalls what differs and removes extra
// files. A save's own layer, which only this machine has, is checked first and a damaged
// one is logged with the save's name, but never changed.
//
// Main thread only; the cost and install steps are those of the install plan.
#pragma once

#include <map>
#include <memory>

#include "core/librarian/change_plan_install_helpers.h"
#include "core/librarian/change_plan_resolve_helpers.h"
#include "core/librarian/librarian_change_plan.h"
#include "core/librarian/librarian_oper_diff_product_chunks.h"
#include "core/model/playable.h"

class CLibrarianChangePlan_RepairProduct;
using CLibrarianChangePlan_RepairProductPtr = std::shared_ptr<CLibrarianChangePlan_RepairProduct>;

class CLibrarianChangePlan_RepairProduct : public CLibrarianChangePlan {
 public:
  CLibrarianChangePlan_RepairProduct(CContentLibrarian* pLibrarian, const CBWString& rStrCWHost, int nCWPort,
                                     const CBWString& rStrProductName);
  ~CLibrarianChangePlan_RepairProduct() override;

  static CLibrarianChangePlan_RepairProductPtr Create(CContentLibrarian* pLibrarian, const CBWString& rStrCWHost,
                                                      int nCWPort, const CBWString& rStrProductName);
  // Makes the repair petitions create plans of this kind.
  static void RegisterMaker();

  bool Execute() override;
  void Reset() override;

  // Finds what the warehouse provides of the product, resolves it and builds the CW product.
  bool ResolvePlayables();
  // Merges the resolved products into one and makes it the plan's CW product.
  bool CreateCWProduct();

 protected:
  void Abandon() override { m_helperInstallCWProduct.AbandonSyncs(); }

 private:
  // One step of the check of the saves' own layers; true while it runs and once it has
  // ended (m_bSavesChecked).
  bool CheckSaveLayers();
  void LogDamagedSaves();

  CBWString m_strProductName;
  CLibrarianProduct::RepairScope m_objScope;
  std::unique_ptr<CChangePlanHelper_ResolveCWProductRef[]> m_arrHelpersResolveProductRef;
  // The saves whose own layers are being checked, by the layer the check names.
  std::map<CLayerPtr, CPlayablePtr> m_mapSaveLayers;
  CLibrarianOperDiffProductChunks* m_pOperCheckSaves = nullptr;
  bool m_bSavesChecked = false;
  CChangePlanHelper_ComputeChangeCost m_helperComputeChangeCost;
  CChangePlanHelper_InstallCWProduct m_helperInstallCWProduct;
};
