// CContentLibrarian: the librarian engine, the one object that installs, updates, repairs
// and plays content. Clients reach it through CLibrarianBase: each petition is filed under a
// new token, joined with the other petitions of its kind for one key under one change plan,
// and answered from a status copy that the plan refreshes every tick.
//
// Two threads drive it. The gateway thread (the host's listener) calls slots 0 to 11: it
// files, polls and forgets petitions, owns the token map and is the only thread that deletes
// petitions. The main thread calls MainThreadUpdate: it admits and withdraws petitions and
// steps every change plan. Three concurrent queues carry petitions between them, so a poll
// never waits for a plan step. The main thread ticks at once when something happens (a
// petition filed or forgotten, a warehouse request or a disk job of a plan ended, a layer
// lock let go of) and at least every tick interval otherwise, so time-outs are still tested
// ten times a second. A plan refused a layer lock is not stepped until a hold on its
// product's layers is let go of.
//
// A petition joins the plan of its kind and key, unless that plan failed (it is replaced),
// is giving up after a failure or finished with an answer a new petition cannot share: the
// petition then gets a new plan, and the old one is set aside, where it finishes giving up
// (its clean-up runs, its locks go last) and answers the petitions it has until they leave.
// A petition that joins a plan after the plan looked at the disk is answered by a later look
// of that plan (see the rounds of CLibrarianChangePlan).
// Held by CContentLibrarianPtr; plans point back by plain pointer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/text/bw_string.h"
#include "common/util/concurrent_queue.h"
#include "core/librarian/change_plan_type.h"
#include "core/librarian/librarian_product.h"
#include "core/model/content_locator.h"
#include "core/model/cw_product_ref.h"
#include "core/product_folder/product_folders.h"
#include "core/protocol/librarian_base.h"
#include "platform/wake_event.h"

class CChangePetition;
class CLibrarianChangePlan;
using CLibrarianChangePlanPtr = std::shared_ptr<CLibrarianChangePlan>;
class CContentLibrarian;
using CContentLibrarianPtr = std::shared_ptr<CContentLibrarian>;

// How the product store matches a wanted layer to an installed one: 1 by hash, then by the
// layer's name; any other value by hash only.
enum LayerMatchMethod : int32_t {
  LAYER_MATCH_BY_HASH = 0,
  LAYER_MATCH_BY_HASH_THEN_NAME = 1,
};

class CContentLibrarian final : public CLibrarianBase {
 public:
  using Clock = std::chrono::system_clock;
  using Duration = std::chrono::microseconds;

  CContentLibrarian(const CContentLocator& objContentLocator, LayerMatchMethod eLayerMatchMethod,
                    bool bUseProxyResolver, bool bRequestChunkAddresses);
  // Deletes the petitions still known (held or queued) and releases the plans.
  ~CContentLibrarian();

  static CContentLibrarianPtr Create(const CContentLocator& objContentLocator, LayerMatchMethod eLayerMatchMethod,
                                     bool bUseProxyResolver, bool bRequestChunkAddresses);

  // ---- CLibrarianBase ----
  bool MakeRequest(CLibrarianRequestPtr spRequest, CBWString* pStrError = nullptr) override;
  bool PetitionStatusOfInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                           const CCWConnectData& rCWConnectData) override;
  bool PetitionAuthorizeInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                            const CCWConnectData& rCWConnectData, bool bForceUpdate) override;
  bool PetitionStatusOfRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                     const CCWConnectData& rCWConnectData) override;
  bool PetitionAuthorizeRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                      const CCWConnectData& rCWConnectData) override;
  bool PetitionPlayCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                const CCWConnectData& rCWConnectData) override;
  bool PetitionAddSavePlayable(int* pnPetitionToken, const CSavePlayableDesc& rSavePlayableDesc) override;
  bool PetitionAuthorizeInstallLocalArchives(int* pnPetitionToken, const CBWString& rStrArchivesDir,
                                             bool bForceWipeContent) override;
  // A token not held (never filed, forgotten, timed out, refused) answers state ERROR.
  bool RequestPetitionStatus(int nPetitionToken, CChangePlanStatus* pStatus) override;
  bool RequestPetitionForget(int nPetitionToken) override;
  // Granted only while no petition is held; once granted it stays so.
  bool RequestQuit(bool* pbWillQuit) override;
  // Deletes the petitions the main thread retired.
  bool GatewayThreadUpdate() override;
  // One tick: admit, withdraw, step every plan; then waits for the next event, at most
  // until the tick interval has passed since the tick began.
  bool MainThreadUpdate() override;
  // The parts of a tick, in their order (main thread); a test calls them apart to look at
  // the petitions between them.
  bool ProcessNewPetitions();
  bool ProcessForgottenPetitions();
  bool ExecuteChangePlans();
  // Any thread: the main thread's next tick begins at once (the current one, when it is
  // running, is followed by another without a wait).
  void WakeMainThread() { m_objMainThreadWake.Signal(); }
  // The service is ending (main thread, after its last tick; no tick follows). Every plan
  // stops what it has under way; one that was giving up, or changing the disk, gives up at
  // once, its clean-up included (CLibrarianChangePlan::EndForShutdown); then the plans go
  // with their locks, and each product they held is swept of what nothing uses any more
  // (CLibrarianProduct::RemoveLeftovers), as the next start would do. So a quit leaves the
  // product folders as product.xml says, and the deletions it queued end before the engine
  // goes. Waits for the steps under way on the plans' lanes, and at most ten seconds for
  // disk work that a clean-up itself queued.
  void EndAllPlans();

  // ---- For the plans and the product store (main thread) ----
  bool OnPetitionTimedOut(CChangePetition* pPetition);
  // The product shared by every plan that holds it, or a new load (which may be blocked).
  CLibrarianProductPtr LoadProduct(const CBWString& rStrProduct, uint32_t uiFlags);
  // The product folders this engine owns, with the lane that deletes in them.
  CProductFolders& GetProductFolders() { return *m_spProductFolders; }
  // Takes every product of the content roots that no other librarian owns, long enough
  // to remove what it holds besides its named layer folders and its documents (see
  // CLibrarianProduct::RemoveLeftovers); for the service's start. A folder is a product's
  // only when its product.xml names the product the folder is named for: any other folder
  // (a user's copy of a product folder under another name) is left as it is.
  void RemoveLeftoversOfEveryProduct();
  bool ReportFatalError(const CBWString& rStrMessage);
  const CContentLocator& GetContentLocator() const { return m_objContentLocator; }
  LayerMatchMethod GetLayerMatchMethod() const { return m_eLayerMatchMethod; }
  bool GetUseProxyResolver() const { return m_bUseProxyResolver; }
  bool GetRequestChunkAddresses() const { return m_bRequestChunkAddresses; }

  // Host-readable flags; the time-outs, the tick interval and the warehouse retry pause are
  // set before the first tick.
  std::atomic<bool> m_bFatalError{false};
  std::atomic<bool> m_bQuitRequested{false};
  // The longest wait between two ticks when nothing happens.
  Duration m_tdTickInterval = std::chrono::milliseconds(100);
  Duration m_tdPetitionTimeout = std::chrono::seconds(10);
  Duration m_tdChangePlanIdleTimeout = std::chrono::seconds(1);
  Duration m_tdWarehouseRetryDelay = std::chrono::seconds(3);
  // How long a layer only saves keep stays once looks find no save needing it (see
  // CSaveLayerGrace): two weeks, unless the service's start sets it otherwise (a test's
  // shorter grace; 0 for none). Set before RemoveLeftoversOfEveryProduct.
  static constexpr std::chrono::seconds kDefaultSaveLayersGrace = std::chrono::days(14);
  std::chrono::seconds m_tdSaveLayersGrace = kDefaultSaveLayersGrace;

 private:
  // Plans are shared by the petitions of one kind for one key and one warehouse: a petition
  // naming a warehouse that cannot answer must not fail another's install of the same key.
  // A petition's subject (a save's folder) must be the same too.
  struct PlanKey {
    CCWProductRef objRef;
    CBWString strWarehouse;
    CBWString strSubject;
    bool operator==(const PlanKey& rOther) const {
      return objRef == rOther.objRef && strWarehouse == rOther.strWarehouse && strSubject == rOther.strSubject;
    }
  };
  struct PlanKeyHash {
    size_t operator()(const PlanKey& rKey) const {
      return std::hash<CCWProductRef>()(rKey.objRef) ^ (std::hash<CBWString>()(rKey.strWarehouse) * 31) ^
             (std::hash<CBWString>()(rKey.strSubject) * 131);
    }
  };
  using PlanMap = std::unordered_map<PlanKey, CLibrarianChangePlanPtr, PlanKeyHash>;
  static PlanKey KeyOf(const CChangePetition& rPetition);

  bool AddPetition(int* pnPetitionToken, CChangePetition* pPetition);
  bool ProcessTimedOutPetitions();
  bool ProcessNewPetition(CChangePetition* pPetition);
  // Whether the plan is stepped in this tick: a plan refused a layer lock once a hold on
  // its product's layers has been let go of; one blocked for another reason (another
  // librarian, missing content), which nothing signals, a tick interval after its last step.
  bool IsStepDue(const CLibrarianChangePlan& rChangePlan, std::chrono::steady_clock::time_point timeNow) const;
  // Lets the plans set aside go on giving up and answer their petitions; drops each one
  // once it has finished giving up and no petition is left.
  void UpdatePlansSetAside();
  bool ProcessForgottenPetition(CChangePetition* pPetition);
  // Hands a petition to the dead queue once the main thread is done with it.
  void RetirePetition(CChangePetition* pPetition);
  // The one line a failed plan leaves in the log: what it worked on, its step and the cause.
  static void LogFailedPlan(const CLibrarianChangePlan& rChangePlan);

  CContentLocator m_objContentLocator;
  LayerMatchMethod m_eLayerMatchMethod;
  bool m_bUseProxyResolver;
  bool m_bRequestChunkAddresses;
  std::unordered_map<CBWString, std::weak_ptr<CLibrarianProduct>> m_mapLibrarianProducts;
  int32_t m_nNextPetitionToken = 0;
  std::unordered_map<int, CChangePetition*> m_mapPetitions;
  CBWConcurrentQueue<CChangePetition*> m_queueNewPetitions;
  CBWConcurrentQueue<CChangePetition*> m_queueForgottenPetitions;
  CBWConcurrentQueue<CChangePetition*> m_queueDeadPetitions;
  std::array<PlanMap, CHANGE_PLAN_TYPE_COUNT> m_aMapChangePlans;
  // Plans a new petition for their key replaced while they were giving up or had finished.
  std::vector<CLibrarianChangePlanPtr> m_vecPlansSetAside;
  // Signalled by every event the main thread acts on; drained as a tick begins.
  CWakeEvent m_objMainThreadWake;
  // Declared last, so that its deletion lane stops before the wake event it signals goes.
  std::shared_ptr<CProductFolders> m_spProductFolders = CProductFolders::Create([this] { WakeMainThread(); });
};
