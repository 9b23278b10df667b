// CChangePetition: one client's standing request inside the librarian engine, known to the
// client by an integer token. It names the kind of change plan it belongs to and the key
// under which such plans are shared, creates the plan when none exists, hands the plan its
// own contribution (authorization, force update, proxy credentials) when it joins, and keeps
// a copy of the plan's status for the client to poll.
//
// The status copy is written on the engine's main thread and read on its gateway thread
// under the petition's mutex; the poll time is an atomic. Everything else is fixed before
// the petition is queued. Owned and deleted by the engine (gateway thread only).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/text/bw_string.h"
#include "core/librarian/change_plan_type.h"
#include "core/model/cw_product_ref.h"
#include "core/model/save_playable_desc.h"
#include "core/protocol/change_plan_status.h"
#include "core/warehouse/cw_connect_data.h"

class CContentLibrarian;
class CChangePetition;
class CLibrarianChangePlan;
using CLibrarianChangePlanPtr = std::shared_ptr<CLibrarianChangePlan>;

// Makes the plan of one kind for a petition. The plan kinds register their makers; a kind
// without a maker makes no plan, so its petitions are refused at admission.
class CChangePlanMakers {
 public:
  using Maker = std::function<CLibrarianChangePlanPtr(CContentLibrarian* pLibrarian, const CChangePetition& rPetition)>;
  // Any thread, before the engines that use it start; an empty maker removes the kind's.
  static void SetMaker(ChangePlanType eType, Maker fnMaker);
  static CLibrarianChangePlanPtr Make(ChangePlanType eType, CContentLibrarian* pLibrarian,
                                      const CChangePetition& rPetition);
};

class CChangePetition {
 public:
  // rStrWarehouse names the warehouse of the petition's connection data ("host:port"),
  // empty for the kinds without one; plans are shared only by petitions of one warehouse.
  // rStrSubject names what else a petition must name alike to share a plan (the folder a
  // save is taken from), empty for the kinds whose key says it all.
  explicit CChangePetition(const CCWProductRef& rKey, const CBWString& rStrWarehouse = CBWString(),
                           const CBWString& rStrSubject = CBWString());
  virtual ~CChangePetition() = default;
  CChangePetition(const CChangePetition&) = delete;
  CChangePetition& operator=(const CChangePetition&) = delete;

  virtual ChangePlanType GetChangePlanType() const = 0;
  // A new plan of the petition's kind for this engine; empty (reported) when none is made.
  virtual CLibrarianChangePlanPtr CreateChangePlan(CContentLibrarian* pLibrarian);
  // Hands the plan what the petition brings; called once when it joins a plan.
  virtual bool UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) = 0;

  // Main thread: the plan's latest status.
  bool UpdateStatus(const CChangePlanStatus& rStatus);
  // Gateway thread: copies the status out and stamps the poll time.
  bool GetStatus(CChangePlanStatus& rStatus);
  // Whole seconds since creation or the last poll.
  std::chrono::seconds GetTimeSinceLastStatus() const;

  // Whole seconds on a UTC clock since the first reading in the process (which gives 0).
  static int32_t GetCurTimeInSeconds();

  int32_t m_nPetitionToken = -1;
  const CCWProductRef m_objProductRef;
  const CBWString m_strWarehouse;
  const CBWString m_strSubject;

  // "host:port" of the connection data.
  static CBWString WarehouseOf(const CCWConnectData& rConnectData);

 protected:
  // Hands over proxy credentials when the plan waits for some; a refusal is only reported.
  static void OfferProxyCredentials(const CLibrarianChangePlanPtr& spChangePlan, const CCWConnectData& rConnectData);

 private:
  friend class CContentLibrarian;

  std::mutex m_mutexStatus;
  CChangePlanStatus m_objStatus;
  std::atomic<int32_t> m_nLastStatusTime;

  // The engine's bookkeeping, so that each petition is deleted exactly once and only after
  // it has left every queue. Main thread: taken from the new queue, its forget seen, handed
  // to the dead queue. Gateway thread: forgotten by the client, dead-queue entries seen.
  bool m_bTakenNew = false;
  bool m_bForgetSeen = false;
  bool m_bRetired = false;
  bool m_bForgotten = false;
  int m_nDeadEntries = 0;
};

class CChangePetition_StatusOfInstallCWProductRef : public CChangePetition {
 public:
  CChangePetition_StatusOfInstallCWProductRef(const CCWProductRef& rRef, const CCWConnectData& rConnectData);
  ChangePlanType GetChangePlanType() const override { return CHANGE_PLAN_TYPE_INSTALL_CW_PRODUCT_REF; }
  bool UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) override;
  const CCWConnectData m_objConnectData;
};

class CChangePetition_AuthorizeInstallCWProductRef : public CChangePetition {
 public:
  CChangePetition_AuthorizeInstallCWProductRef(const CCWProductRef& rRef, const CCWConnectData& rConnectData,
                                               bool bForceUpdate);
  ChangePlanType GetChangePlanType() const override { return CHANGE_PLAN_TYPE_INSTALL_CW_PRODUCT_REF; }
  bool UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) override;
  const CCWConnectData m_objConnectData;
  const bool m_bForceUpdate;
};

class CChangePetition_StatusOfRepairProduct : public CChangePetition {
 public:
  CChangePetition_StatusOfRepairProduct(const CBWString& rStrProduct, const CCWConnectData& rConnectData);
  ChangePlanType GetChangePlanType() const override { return CHANGE_PLAN_TYPE_REPAIR_PRODUCT; }
  bool UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) override;
  const CBWString m_strProduct;
  const CCWConnectData m_objConnectData;
};

class CChangePetition_AuthorizeRepairProduct : public CChangePetition {
 public:
  CChangePetition_AuthorizeRepairProduct(const CBWString& rStrProduct, const CCWConnectData& rConnectData);
  ChangePlanType GetChangePlanType() const override { return CHANGE_PLAN_TYPE_REPAIR_PRODUCT; }
  bool UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) override;
  const CBWString m_strProduct;
  const CCWConnectData m_objConnectData;
};

class CChangePetition_PlayCWProductRef : public CChangePetition {
 public:
  CChangePetition_PlayCWProductRef(const CCWProductRef& rRef, const CCWConnectData& rConnectData);
  ChangePlanType GetChangePlanType() const override { return CHANGE_PLAN_TYPE_PLAY_CW_PRODUCT_REF; }
  bool UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) override;
  const CCWConnectData m_objConnectData;
};

// Shares a plan only with a petition that hands over the same folder: that is the same save,
// answered with its one hash. Any other save is a save of its own, also of the same game.
class CChangePetition_AddSavePlayable : public CChangePetition {
 public:
  explicit CChangePetition_AddSavePlayable(const CSavePlayableDesc& rDesc);
  ChangePlanType GetChangePlanType() const override { return CHANGE_PLAN_TYPE_ADD_SAVE_PLAYABLE; }
  bool UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) override;
  const CSavePlayableDesc m_objSavePlayableDesc;
};

class CChangePetition_InstallLocalArchives : public CChangePetition {
 public:
  CChangePetition_InstallLocalArchives(const CBWString& rStrProduct, const CBWString& rStrArchivesDir,
                                       bool bForceWipeContent);
  ChangePlanType GetChangePlanType() const override { return CHANGE_PLAN_TYPE_INSTALL_LOCAL_ARCHIVES; }
  // Such a plan is authorized from its creation: it never waits for an authorize petition.
  CLibrarianChangePlanPtr CreateChangePlan(CContentLibrarian* pLibrarian) override;
  bool UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) override;
  const CBWString m_strArchivesDir;
  const bool m_bForceWipeContent;
};
