// CLibrarianChangePlan_InstallLocalArchives: installs a product from a folder on the local
// disk instead of the content warehouse. The folder holds the product's description
// ("product.xml"), its layer manifest ("layers.xml") and the chunk archives ("archives/",
// named by chunk hash), which are read and never deleted. Authorized from its creation, the
// plan runs straight through: read the local product, optionally wipe the installed
// content, compare every file by its hash, install what differs.
//
// The wipe deletes only what the plan may change: it runs once the plan owns the product
// and holds WRITE locks on every installed layer, and waits while a game plays any of them.
// Main thread only.
#pragma once

#include <memory>

#include "core/librarian/change_plan_install_helpers.h"
#include "core/librarian/librarian_change_plan.h"

class CLibrarianChangePlan_InstallLocalArchives;
using CLibrarianChangePlan_InstallLocalArchivesPtr = std::shared_ptr<CLibrarianChangePlan_InstallLocalArchives>;

class CLibrarianChangePlan_InstallLocalArchives : public CLibrarianChangePlan {
 public:
  CLibrarianChangePlan_InstallLocalArchives(CContentLibrarian* pLibrarian, const CBWString& rStrArchivesDir,
                                            bool bForceWipeContent);

  // Empty (reported) when the folder is not a plain absolute path.
  static CLibrarianChangePlan_InstallLocalArchivesPtr Create(CContentLibrarian* pLibrarian,
                                                             const CBWString& rStrArchivesDir, bool bForceWipeContent);
  // Makes the install-local-archives petitions create plans of this kind.
  static void RegisterMaker();

  bool Execute() override;
  // Keeps the local product and whether the wipe is done.
  void Reset() override;

  // Deletes the product's installed layers, their archive folders and product files; keeps
  // saves, mods, unknown entries and the ownership lock file.
  bool WipeContent(const CBWString& rStrProductName);

 protected:
  void Abandon() override { m_helperInstallCWProduct.AbandonSyncs(); }

 private:
  bool ReadLocalProduct();
  // Takes WRITE locks on every installed layer (all or none), forgets those layers in the
  // product file and wipes; leaves m_bWiped false while the locks are refused.
  bool WipeUnderWriteLocks();

  bool m_bForceWipeContent;
  CChangePlanHelper_ComputeChangeCost m_helperComputeChangeCost;
  CChangePlanHelper_InstallCWProduct m_helperInstallCWProduct;
  CProductPtr m_spLocalProduct;
  bool m_bWiped = false;
};
