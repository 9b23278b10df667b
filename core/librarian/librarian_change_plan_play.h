// CLibrarianChangePlan_PlayCWProductRef: keeps an installed product from being changed
// while a game runs from it. It installs nothing: when the content is there it holds PLAY
// locks on every layer and reports IN_PROGRESS; otherwise it reports BLOCKED by missing
// content until another plan has installed it. The locks go when the last petition does.
//
// Main thread only.
#pragma once

#include <memory>

#include "core/librarian/change_plan_install_helpers.h"
#include "core/librarian/change_plan_resolve_helpers.h"
#include "core/librarian/librarian_change_plan.h"

class CLibrarianChangePlan_PlayCWProductRef;
using CLibrarianChangePlan_PlayCWProductRefPtr = std::shared_ptr<CLibrarianChangePlan_PlayCWProductRef>;

class CLibrarianChangePlan_PlayCWProductRef : public CLibrarianChangePlan {
 public:
  CLibrarianChangePlan_PlayCWProductRef(CContentLibrarian* pLibrarian, const CBWString& rStrCWHost, int nCWPort,
                                        const CCWProductRef& rProductRef);

  static CLibrarianChangePlan_PlayCWProductRefPtr Create(CContentLibrarian* pLibrarian, const CBWString& rStrCWHost,
                                                         int nCWPort, const CCWProductRef& rProductRef);
  // Makes the play petitions create plans of this kind.
  static void RegisterMaker();

  bool Execute() override;
  void Reset() override;
  CBWString DescribeTarget() const override;
  // A play found blocked (the content missing or locked by an install) is looked at afresh:
  // the blocking install may have ended since, and the old answer would send the new
  // player away at once.
  bool ReviewForNewPetition() override;

 private:
  // The reference that no installed content answers and no warehouse can resolve: BLOCKED
  // by the WRITE locks of an install under way, else by missing content.
  bool ReportContentNotInstalled();

  CCWProductRef m_objProductRef;
  CChangePlanHelper_ResolveCWProductRef m_helperResolveProductRef;
  CChangePlanHelper_PlayCWProduct m_helperPlayCWProduct;
  bool m_bHadPetitions = false;
};
