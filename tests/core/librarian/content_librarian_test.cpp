#include "core/librarian/content_librarian.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/util/velmora_operation.h"
#include "core/librarian/change_petition.h"
#include "core/librarian/librarian_change_plan.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/release.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "tests/support/engine_in_process.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_test_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using velmora_test::EngineHost;

// A plan kind of the tests' own: it works out a cost on its first step (READY_TO_START),
// starts once authorized (IN_PROGRESS), and fails its step when told to.
class CTestPlan : public CLibrarianChangePlan {
 public:
  explicit CTestPlan(CContentLibrarian* pLibrarian) : CLibrarianChangePlan(pLibrarian, CBWString(), -1, CBWString()) {}
  bool Execute() override {
    if (ms_bFailExecute) return false;
    if (GetChangeState() == CHANGE_STATE_UNKNOWN) {
      CChangePlanStatus objStatus(CHANGE_STATE_READY_TO_START, CChangeCost(100, 200, 0));
      SetStatus(objStatus);
    } else if (GetChangeState() == CHANGE_STATE_READY_TO_START && m_bAuthorized) {
      UpdateChangeState(CHANGE_STATE_IN_PROGRESS);
    }
    return true;
  }
  void Reset() override { ++m_nResets; }
  void MarkForceUpdate() override { m_bForceUpdate = true; }

  static std::atomic<bool> ms_bFailExecute;
  int m_nResets = 0;
  bool m_bForceUpdate = false;
};
std::atomic<bool> CTestPlan::ms_bFailExecute{false};

// Disk work that goes on until the test opens its gate.
class CGatedOperation : public CVelmoraOperation {
 public:
  explicit CGatedOperation(const std::atomic<bool>* pbOpen) : m_pbOpen(pbOpen) {}
  bool Perform() override {
    if (m_pbOpen->load()) MarkFinished();
    return true;
  }

 protected:
  ~CGatedOperation() override = default;

 private:
  const std::atomic<bool>* m_pbOpen;
};

// A plan kind whose step leaves gated work on a disk lane of its own and fails.
class CFailingDiskPlan : public CLibrarianChangePlan {
 public:
  CFailingDiskPlan(CContentLibrarian* pLibrarian, const std::atomic<bool>* pbOpen)
      : CLibrarianChangePlan(pLibrarian, CBWString(), -1, CBWString()), m_pbOpen(pbOpen) {}
  bool Execute() override {
    ++m_nSteps;
    CGatedOperation* pOperation = new CGatedOperation(m_pbOpen);
    EXPECT_TRUE(QueueDiskOperationOnLane(NextDiskLane(), pOperation));
    pOperation->Release();
    return false;
  }
  void Reset() override { ++m_nResets; }

  int m_nSteps = 0;
  int m_nResets = 0;

 private:
  const std::atomic<bool>* m_pbOpen;
};

// Disk work that waits for the test's gate too, then notes that it ran. (A lane performs
// its operations a step each in turn, so work queued behind gated work is not held back.)
class CNotingOperation : public CVelmoraOperation {
 public:
  CNotingOperation(const std::atomic<bool>* pbOpen, std::atomic<bool>* pbRan) : m_pbOpen(pbOpen), m_pbRan(pbRan) {}
  bool Perform() override {
    if (!m_pbOpen->load()) return true;
    *m_pbRan = true;
    MarkFinished();
    return true;
  }

 protected:
  ~CNotingOperation() override = default;

 private:
  const std::atomic<bool>* m_pbOpen;
  std::atomic<bool>* m_pbRan;
};

// A plan kind that needs a WRITE lock on a layer of the product "Game". Told to fail, its
// step fails once it holds the lock, leaving gated work on a disk lane and, as it gives up,
// a gated clean-up on that lane; else it answers READY_TO_START once it holds the lock.
class CLockingPlan : public CLibrarianChangePlan {
 public:
  CLockingPlan(CContentLibrarian* pLibrarian, bool bFails, const std::atomic<bool>* pbOpen,
               std::atomic<bool>* pbCleanedUp)
      : CLibrarianChangePlan(pLibrarian, CBWString(), -1, CBWString()),
        m_bFails(bFails),
        m_pbOpen(pbOpen),
        m_pbCleanedUp(pbCleanedUp) {}
  bool Execute() override {
    ++m_nSteps;
    if (!m_spLock) {
      if (!GetLibrarianProduct() && !LoadLibrarianProduct("Game")) return false;
      const CNamedLayerPtr spLayer =
          CNamedLayer::Create("Data", CLayer::CreateFromHash("/wanted", CBWString(std::string(64, 'a')), 0));
      CLibrarianLayerLockPtr spLock = GetLibrarianProduct()->AcquireLockForSaving(spLayer);
      if (!spLock || !UpdateStatus(spLock)) return false;
      if (!spLock->IsLocked()) return true;
      m_spLock = spLock;
    }
    if (!m_bFails) return SetStatus(CChangePlanStatus(CHANGE_STATE_READY_TO_START, CChangeCost()));
    m_nLane = NextDiskLane();
    CGatedOperation* pOperation = new CGatedOperation(m_pbOpen);
    EXPECT_TRUE(QueueDiskOperationOnLane(m_nLane, pOperation));
    pOperation->Release();
    return false;
  }
  void Reset() override {
    ++m_nResets;
    m_spLock.reset();
  }

  int m_nSteps = 0;
  int m_nResets = 0;

 protected:
  void Abandon() override {
    CNotingOperation* pOperation = new CNotingOperation(m_pbOpen, m_pbCleanedUp);
    EXPECT_TRUE(QueueDiskOperationOnLane(m_nLane, pOperation));
    pOperation->Release();
  }

 private:
  const bool m_bFails;
  const std::atomic<bool>* m_pbOpen;
  std::atomic<bool>* m_pbCleanedUp;
  CLibrarianLayerLockPtr m_spLock;
  size_t m_nLane = 0;
};

class ContentLibrarianTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(root() / "content");
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    CTestPlan::ms_bFailExecute = false;
    for (int i = 0; i < CHANGE_PLAN_TYPE_COUNT; ++i)
      CChangePlanMakers::SetMaker(static_cast<ChangePlanType>(i),
                                  [](CContentLibrarian* pLibrarian, const CChangePetition&) {
                                    return std::make_shared<CTestPlan>(pLibrarian);
                                  });
  }
  void TearDown() override {
    for (int i = 0; i < CHANGE_PLAN_TYPE_COUNT; ++i)
      CChangePlanMakers::SetMaker(static_cast<ChangePlanType>(i), nullptr);
    TempDirTest::TearDown();
  }
  fs::path content() const { return root() / "content"; }

  const CCWConnectData m_objConnect{CBWString("warehouse.invalid"), 80, CProxyCredentials()};
  const CCWProductRef m_objRef = CCWProductRef::CreateForRelease("Game", CVLVersion());
};

bool AskQuit(EngineHost& host, bool& rbWillQuit) { return host.Client().RequestQuit(&rbWillQuit); }

TEST_F(ContentLibrarianTest, PetitionsGetTokensInOrderShareOnePlanAndHoldOffQuit) {
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  CLibrarianBase& client = host.Client();

  int nStatus = -1, nPlay = -1, nAuthorize = -1;
  ASSERT_TRUE(client.PetitionStatusOfInstallCWProductRef(&nStatus, m_objRef, m_objConnect));
  ASSERT_TRUE(client.PetitionPlayCWProductRef(&nPlay, m_objRef, m_objConnect));
  ASSERT_TRUE(client.PetitionAuthorizeInstallCWProductRef(&nAuthorize, m_objRef, m_objConnect, true));
  EXPECT_EQ(std::vector<int>({nStatus, nPlay, nAuthorize}), std::vector<int>({0, 1, 2}));

  // The status and authorize petitions share the install plan, which the authorization
  // lets start; the play petition has a plan of its own that only worked out its cost.
  ASSERT_TRUE(host.WaitForState(nStatus, CHANGE_STATE_IN_PROGRESS));
  ASSERT_TRUE(host.WaitForState(nPlay, CHANGE_STATE_READY_TO_START));
  CChangePlanStatus objStatus;
  ASSERT_TRUE(client.RequestPetitionStatus(nAuthorize, &objStatus));
  EXPECT_EQ(objStatus.GetState(), CHANGE_STATE_IN_PROGRESS);
  EXPECT_EQ(objStatus.GetCost(), CChangeCost(100, 200, 0));

  bool bWillQuit = true;
  ASSERT_TRUE(AskQuit(host, bWillQuit));
  EXPECT_FALSE(bWillQuit);
  EXPECT_NE(host.LastReply().find("\"No\""), std::string::npos) << host.LastReply();
  EXPECT_FALSE(host.Engine().m_bQuitRequested);

  for (int nToken : {nStatus, nPlay, nAuthorize}) EXPECT_TRUE(client.RequestPetitionForget(nToken));
  // A forgotten token answers ERROR, forgetting it again changes nothing, and it is never
  // handed out again.
  ASSERT_TRUE(client.RequestPetitionStatus(nPlay, &objStatus));
  EXPECT_EQ(objStatus.GetState(), CHANGE_STATE_ERROR);
  EXPECT_TRUE(client.RequestPetitionForget(nPlay));
  ASSERT_TRUE(AskQuit(host, bWillQuit));
  EXPECT_TRUE(bWillQuit);
  EXPECT_NE(host.LastReply().find("\"OK\""), std::string::npos) << host.LastReply();
  EXPECT_TRUE(host.Engine().m_bQuitRequested);
}

TEST_F(ContentLibrarianTest, PetitionNotPolledForElevenSecondsAnswersError) {
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  CLibrarianBase& client = host.Client();
  int nPolled = -1, nIdle = -1;
  ASSERT_TRUE(client.PetitionStatusOfRepairProduct(&nPolled, "Game", m_objConnect));
  ASSERT_TRUE(client.PetitionStatusOfRepairProduct(&nIdle, "Game", m_objConnect));
  ASSERT_TRUE(host.WaitForState(nIdle, CHANGE_STATE_READY_TO_START));

  // One petition is polled every second, the other not at all, for 12 seconds.
  for (int i = 0; i < 12; ++i) {
    CChangePlanStatus objStatus;
    ASSERT_TRUE(client.RequestPetitionStatus(nPolled, &objStatus));
    EXPECT_EQ(objStatus.GetState(), CHANGE_STATE_READY_TO_START) << i;
    std::this_thread::sleep_for(1s);
  }
  CChangePlanStatus objStatus;
  ASSERT_TRUE(client.RequestPetitionStatus(nIdle, &objStatus));
  EXPECT_EQ(objStatus.GetState(), CHANGE_STATE_ERROR);
  ASSERT_TRUE(client.RequestPetitionStatus(nPolled, &objStatus));
  EXPECT_EQ(objStatus.GetState(), CHANGE_STATE_READY_TO_START);
}

TEST_F(ContentLibrarianTest, FailedPlanTurnsToErrorAndTheNextPetitionGetsAFreshPlan) {
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  CLibrarianBase& client = host.Client();
  CTestPlan::ms_bFailExecute = true;
  int nFirst = -1;
  ASSERT_TRUE(client.PetitionPlayCWProductRef(&nFirst, m_objRef, m_objConnect));
  ASSERT_TRUE(host.WaitForState(nFirst, CHANGE_STATE_ERROR));

  CTestPlan::ms_bFailExecute = false;
  int nSecond = -1;
  ASSERT_TRUE(client.PetitionPlayCWProductRef(&nSecond, m_objRef, m_objConnect));
  ASSERT_TRUE(host.WaitForState(nSecond, CHANGE_STATE_READY_TO_START));
  // The old plan's petition was retired with it: its token is gone.
  ASSERT_TRUE(host.WaitForState(nFirst, CHANGE_STATE_ERROR));
  CChangePlanStatus objStatus;
  ASSERT_TRUE(client.RequestPetitionStatus(nFirst, &objStatus));
  EXPECT_EQ(objStatus.GetState(), CHANGE_STATE_ERROR);
  bool bWillQuit = true;
  ASSERT_TRUE(AskQuit(host, bWillQuit));
  EXPECT_FALSE(bWillQuit);  // the second petition is still held
}

// Petitions forgotten in every order against the main thread's tick are each deleted once
// (the sanitizers catch a double delete or a use after delete).
TEST_F(ContentLibrarianTest, PetitionsForgottenAtOnceAreDeletedExactlyOnce) {
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  CLibrarianBase& client = host.Client();
  for (int i = 0; i < 40; ++i) {
    int nToken = -1;
    ASSERT_TRUE(client.PetitionAuthorizeInstallLocalArchives(&nToken, "/archives", false));
    ASSERT_TRUE(client.RequestPetitionForget(nToken));
    if (i % 8 == 0) std::this_thread::sleep_for(120ms);
  }
  std::this_thread::sleep_for(300ms);
  bool bWillQuit = false;
  ASSERT_TRUE(AskQuit(host, bWillQuit));
  EXPECT_TRUE(bWillQuit);
}

// ---- The change plan base, driven directly on this thread as the engine's main thread ----

class ChangePlanBaseTest : public ContentLibrarianTest {
 protected:
  CContentLibrarianPtr MakeEngine() const {
    return CContentLibrarian::Create(CContentLocator(CBWString(content().string())), LAYER_MATCH_BY_HASH_THEN_NAME,
                                     false, false);
  }
};

TEST_F(ChangePlanBaseTest, LockResultsTurnIntoTheStatusTable) {
  auto spEngine = MakeEngine();
  struct Case {
    const char* szName;
    CLibrarianLayerLockSet::LockTypeSet setBlockedBy;  // empty: LOCKED; {COUNT}: FAILED
    bool bResult;
    ChangeState eState;
    bool bCostKept;
  };
  const Case cases[] = {
      {"locked", {}, true, CHANGE_STATE_READY_TO_START, true},
      {"refused by PLAY", {LAYER_LOCK_TYPE_PLAY}, true, CHANGE_STATE_BLOCKED, true},
      {"refused by PLAY and WRITE", {LAYER_LOCK_TYPE_PLAY, LAYER_LOCK_TYPE_WRITE}, true, CHANGE_STATE_BLOCKED, false},
      {"failed", {LAYER_LOCK_TYPE_COUNT}, false, CHANGE_STATE_READY_TO_START, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    CTestPlan plan(spEngine.get());
    ASSERT_TRUE(plan.Execute());  // READY_TO_START with a cost
    CLibrarianLayerLockSetPtr spSet = CLibrarianLayerLockSet::Create(LAYER_LOCK_TYPE_REVOKABLE);
    if (c.setBlockedBy.count(LAYER_LOCK_TYPE_COUNT) != 0)
      spSet->HandleFailed();
    else
      for (LayerLockType eType : c.setBlockedBy) spSet->AddBlockedByLock(eType);
    EXPECT_EQ(plan.UpdateStatus(spSet), c.bResult);
    const CChangePlanStatus& rStatus = plan.GetStatus();
    EXPECT_EQ(rStatus.GetState(), c.eState);
    EXPECT_EQ(rStatus.GetCost() == CChangeCost(100, 200, 0), c.bCostKept);
    if (c.eState == CHANGE_STATE_BLOCKED) {
      EXPECT_EQ(rStatus.GetBlockedReason(), BLOCKED_BY_LAYER_LOCKS);
      EXPECT_EQ(rStatus.m_setBlockedByLocks, c.setBlockedBy);
      EXPECT_EQ(rStatus.m_nBlockingLibrarianPID, -1);
    }
  }

  // UNKNOWN always resets the plan, also when it is UNKNOWN already; a full status
  // replaces everything.
  CTestPlan plan(spEngine.get());
  ASSERT_TRUE(plan.SetStatus(CHANGE_STATE_UNKNOWN));
  ASSERT_TRUE(plan.UpdateChangeState(CHANGE_STATE_UNKNOWN));
  EXPECT_EQ(plan.m_nResets, 2);
  ASSERT_TRUE(plan.Execute());
  ASSERT_TRUE(plan.SetStatus(CHANGE_STATE_ERROR));
  EXPECT_EQ(plan.GetStatus().GetCost(), CChangeCost());
}

// A plan whose step fails gives up: it is not stepped again, and it keeps its locks and
// its state while its disk work (the clean-up of what it made) goes on; once that has
// ended it lets go of its locks (its kind's reset) and answers ERROR. Stepped by hand.
TEST_F(ChangePlanBaseTest, AFailedPlanLetsGoAndAnswersErrorOnceItsDiskWorkHasEnded) {
  auto spEngine = MakeEngine();
  std::atomic<bool> bOpen{false};
  std::shared_ptr<CFailingDiskPlan> spPlan;
  CChangePlanMakers::SetMaker(CHANGE_PLAN_TYPE_PLAY_CW_PRODUCT_REF,
                              [&](CContentLibrarian* pLibrarian, const CChangePetition&) {
                                spPlan = std::make_shared<CFailingDiskPlan>(pLibrarian, &bOpen);
                                return spPlan;
                              });
  int nToken = -1;
  ASSERT_TRUE(spEngine->PetitionPlayCWProductRef(&nToken, m_objRef, m_objConnect));
  auto fnState = [&] {
    CChangePlanStatus objStatus;
    EXPECT_TRUE(spEngine->RequestPetitionStatus(nToken, &objStatus));
    return objStatus.GetState();
  };
  spEngine->ProcessNewPetitions();
  ASSERT_TRUE(spPlan);
  for (int i = 0; i < 3; ++i) {
    spEngine->ExecuteChangePlans();
    EXPECT_EQ(CHANGE_STATE_UNKNOWN, fnState());
  }
  EXPECT_EQ(1, spPlan->m_nSteps);
  EXPECT_EQ(0, spPlan->m_nResets);

  bOpen = true;
  const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(10s);
  while (fnState() != CHANGE_STATE_ERROR && std::chrono::steady_clock::now() < end) spEngine->MainThreadUpdate();
  EXPECT_EQ(CHANGE_STATE_ERROR, fnState());
  EXPECT_EQ(1, spPlan->m_nResets);
  EXPECT_EQ(1, spPlan->m_nSteps);
  spEngine->RequestPetitionForget(nToken);
}

// A plan giving up is not dropped for being idle: with its last petition gone it still
// finishes giving up (its disk work ends, it lets go of its locks) before it goes.
TEST_F(ChangePlanBaseTest, AnIdlePlanGivingUpGoesOnlyOnceItHasGivenUp) {
  auto spEngine = MakeEngine();
  spEngine->m_tdChangePlanIdleTimeout = std::chrono::microseconds(1);
  std::atomic<bool> bOpen{false};
  std::weak_ptr<CFailingDiskPlan> wpPlan;
  CChangePlanMakers::SetMaker(CHANGE_PLAN_TYPE_PLAY_CW_PRODUCT_REF,
                              [&](CContentLibrarian* pLibrarian, const CChangePetition&) {
                                auto spPlan = std::make_shared<CFailingDiskPlan>(pLibrarian, &bOpen);
                                wpPlan = spPlan;
                                return spPlan;
                              });
  int nToken = -1;
  ASSERT_TRUE(spEngine->PetitionPlayCWProductRef(&nToken, m_objRef, m_objConnect));
  spEngine->ProcessNewPetitions();
  spEngine->ExecuteChangePlans();
  ASSERT_TRUE(spEngine->RequestPetitionForget(nToken));
  spEngine->ProcessForgottenPetitions();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1ms);
    spEngine->ExecuteChangePlans();
  }
  ASSERT_FALSE(wpPlan.expired());
  EXPECT_EQ(0, wpPlan.lock()->m_nResets);

  bOpen = true;
  const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(10s);
  while (!wpPlan.expired() && std::chrono::steady_clock::now() < end) spEngine->MainThreadUpdate();
  EXPECT_TRUE(wpPlan.expired());
}

// A petition that comes while its key's plan gives up gets a new plan, and the old one
// finishes giving up aside: its clean-up runs behind its disk work, its petition reads
// ERROR, and its lock goes last. Until then the new plan waits for that lock, BLOCKED and
// not stepped again; it gets the lock once the old one lets go. Stepped by hand.
TEST_F(ChangePlanBaseTest, APlanGivingUpFinishesAsideWhileTheNextPetitionsPlanWaitsForItsLock) {
  auto spEngine = MakeEngine();
  std::atomic<bool> bOpen{false};
  std::atomic<bool> bCleanedUp{false};
  std::vector<std::weak_ptr<CLockingPlan>> vecPlans;
  CChangePlanMakers::SetMaker(
      CHANGE_PLAN_TYPE_PLAY_CW_PRODUCT_REF, [&](CContentLibrarian* pLibrarian, const CChangePetition&) {
        auto spPlan = std::make_shared<CLockingPlan>(pLibrarian, vecPlans.empty(), &bOpen, &bCleanedUp);
        vecPlans.push_back(spPlan);
        return spPlan;
      });
  auto fnStatus = [&](int nToken) {
    CChangePlanStatus objStatus;
    EXPECT_TRUE(spEngine->RequestPetitionStatus(nToken, &objStatus));
    return objStatus;
  };
  auto fnTick = [&] {
    spEngine->ProcessNewPetitions();
    spEngine->ProcessForgottenPetitions();
    spEngine->ExecuteChangePlans();
  };
  int nFirst = -1;
  ASSERT_TRUE(spEngine->PetitionPlayCWProductRef(&nFirst, m_objRef, m_objConnect));
  fnTick();
  ASSERT_EQ(1u, vecPlans.size());
  ASSERT_TRUE(vecPlans[0].lock() && vecPlans[0].lock()->IsGivingUp());

  int nSecond = -1;
  ASSERT_TRUE(spEngine->PetitionPlayCWProductRef(&nSecond, m_objRef, m_objConnect));
  for (int i = 0; i < 5; ++i) fnTick();
  ASSERT_EQ(2u, vecPlans.size());
  std::shared_ptr<CLockingPlan> spFirst = vecPlans[0].lock();
  std::shared_ptr<CLockingPlan> spSecond = vecPlans[1].lock();
  ASSERT_TRUE(spFirst);
  ASSERT_TRUE(spSecond);
  EXPECT_TRUE(spFirst->IsGivingUp());
  EXPECT_EQ(0, spFirst->m_nResets);
  EXPECT_FALSE(bCleanedUp);
  EXPECT_EQ(CHANGE_STATE_UNKNOWN, fnStatus(nFirst).GetState());
  const CChangePlanStatus objWaiting = fnStatus(nSecond);
  EXPECT_EQ(CHANGE_STATE_BLOCKED, objWaiting.GetState());
  EXPECT_EQ(BLOCKED_BY_LAYER_LOCKS, objWaiting.GetBlockedReason());
  EXPECT_EQ(CChangePlanStatus::LockTypeSet{LAYER_LOCK_TYPE_WRITE}, objWaiting.m_setBlockedByLocks);
  EXPECT_EQ(1, spSecond->m_nSteps);

  // Each tick waits for the next event (a lane's work ending, a lock let go of); the
  // clean-up has run before the lock goes, however late its lane gets to it.
  bOpen = true;
  const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(10s);
  while (fnStatus(nSecond).GetState() != CHANGE_STATE_READY_TO_START && std::chrono::steady_clock::now() < end)
    spEngine->MainThreadUpdate();
  EXPECT_EQ(CHANGE_STATE_READY_TO_START, fnStatus(nSecond).GetState());
  EXPECT_TRUE(bCleanedUp);
  EXPECT_EQ(1, spFirst->m_nResets);
  EXPECT_EQ(CHANGE_STATE_ERROR, fnStatus(nFirst).GetState());
  EXPECT_EQ(1, spFirst->m_nSteps);

  // Its last petition gone, the plan that gave up goes too.
  spFirst.reset();
  spEngine->RequestPetitionForget(nFirst);
  fnTick();
  EXPECT_TRUE(vecPlans[0].expired());
  spEngine->RequestPetitionForget(nSecond);
}

TEST_F(ChangePlanBaseTest, ProductOwnedByAnotherLibrarianBlocksWithItsPid) {
  auto spOwner = MakeEngine();
  CLibrarianProductPtr spOwned = spOwner->LoadProduct("Game", CProduct::LOAD_CONTINUE_ON_ERROR);
  ASSERT_TRUE(spOwned && spOwned->GetLoadResult() == LIBRARIAN_LOAD_LOADED);

  auto spEngine = MakeEngine();
  CTestPlan plan(spEngine.get());
  CProductPtr spWanted = CProduct::Create();
  ASSERT_TRUE(spWanted->SetName("Game"));
  EXPECT_TRUE(plan.SetCWProduct(spWanted));
  EXPECT_FALSE(plan.GetCWProduct());
  EXPECT_FALSE(plan.GetLibrarianProduct());
  EXPECT_EQ(plan.GetStatus().GetState(), CHANGE_STATE_BLOCKED);
  EXPECT_EQ(plan.GetStatus().GetBlockedReason(), BLOCKED_BY_ANOTHER_LIBRARIAN);
  EXPECT_EQ(plan.GetStatus().m_nBlockingLibrarianPID, getpid());

  // Once the owner lets go, the next try loads it and takes the wanted product; a second
  // wanted product, or one of another name, is refused.
  spOwned.reset();
  EXPECT_TRUE(plan.SetCWProduct(spWanted));
  EXPECT_EQ(plan.GetCWProduct(), spWanted);
  ASSERT_TRUE(plan.GetLibrarianProduct());
  EXPECT_EQ(spWanted->GetProductDirectory(), plan.GetLibrarianProduct()->GetProductDirectory());
  EXPECT_FALSE(plan.SetCWProduct(spWanted));
  CTestPlan other(spEngine.get());
  ASSERT_TRUE(other.LoadLibrarianProduct("Game"));
  CProductPtr spOtherName = CProduct::Create();
  ASSERT_TRUE(spOtherName->SetName("Else"));
  EXPECT_FALSE(other.SetCWProduct(spOtherName));
}

TEST_F(ChangePlanBaseTest, WarehouseSaveBecomesASaveOnlyReleaseOfTheNewestInstalledVersion) {
  const std::string strB(64, 'b'), strS(64, 'd');
  std::string strDoc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product name=\"Game\">\n";
  for (const char* szVersion : {"1.0", "1.1"})
    strDoc += std::string("\t<release version=\"") + szVersion + "\">\n\t\t<extension-path>Bin/game-" + szVersion +
              ".so</extension-path>\n\t\t<layer hash=\"" + strB + "\" size=\"10\" name=\"Bin\"/>\n" +
              "\t\t<playable hash=\"" + std::string(64, szVersion[2] == '0' ? 'e' : 'f') +
              "\" owner=\"maker\" type=\"standard\" name=\"Main\" version=\"1.0\">\n"
              "\t\t\t<layer name=\"Bin\"/>\n\t\t</playable>\n\t</release>\n";
  m_dir->WriteFile("content/Game/product.xml", strDoc + "</product>\n");
  const auto eOldLocation = CProduct::ms_eSavesLocation.load();
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;

  // The warehouse's save: release 0.9 with an old module, its save layer and a base layer.
  CProductPtr spSave = CProduct::Create();
  ASSERT_TRUE(spSave->SetName("Game"));
  CReleasePtr spRelease = CRelease::Create(spSave, CVLVersion("0.9"), "Bin/old.so", false);
  ASSERT_TRUE(spSave->AddRelease(spRelease));
  const CBWString strDir((root() / "fetched").string());
  CNamedLayerPtr spSaveLayer = CNamedLayer::Create("Save", CLayer::CreateFromHash(strDir, CBWString(strS), 0));
  CNamedLayerPtr spBinLayer = CNamedLayer::Create("Bin", CLayer::CreateFromHash(strDir, CBWString(strB), 0));
  ASSERT_TRUE(spRelease->AddLayer(spSaveLayer));
  ASSERT_TRUE(spRelease->AddLayer(spBinLayer));
  CPlayablePtr spPlayable = CPlayable::Create(spRelease, CBWString(std::string(64, 'a')), "Slot", CVLVersion("1.0"),
                                              "player", PLAYABLE_TYPE_SAVE);
  ASSERT_TRUE(spPlayable->AddLayer(spSaveLayer));
  ASSERT_TRUE(spPlayable->AddLayer(spBinLayer));
  ASSERT_TRUE(spRelease->AddPlayable(spPlayable));

  auto spEngine = MakeEngine();
  CTestPlan plan(spEngine.get());
  const bool bSet = plan.SetCWProduct(spSave);
  CProduct::ms_eSavesLocation = eOldLocation;
  ASSERT_TRUE(bSet);
  EXPECT_EQ(spRelease->GetVersion(), CVLVersion("1.1"));
  EXPECT_EQ(spSave->GetRelease(CVLVersion("1.1")), spRelease);
  EXPECT_EQ(spRelease->GetExtension(), CBWString("Bin/game-1.1.so"));
  ASSERT_EQ(spRelease->GetLayers().size(), 1u);
  EXPECT_EQ(spRelease->GetLayers()[0]->GetName(), CBWString("Save"));
}

TEST_F(ChangePlanBaseTest, UnpolledPetitionsLeaveAndAnIdlePlanTimesOut) {
  auto spEngine = MakeEngine();
  spEngine->m_tdPetitionTimeout = 0s;  // any whole second without a poll is too long
  spEngine->m_tdChangePlanIdleTimeout = 1s;
  auto spPlan = std::make_shared<CTestPlan>(spEngine.get());
  // Owned by the engine from here on, as a filed petition would be.
  auto* pPetition = new CChangePetition_PlayCWProductRef(m_objRef, m_objConnect);
  ASSERT_TRUE(spPlan->AddPetition(pPetition));
  EXPECT_FALSE(spPlan->IsTimedOut());
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(spPlan->IsTimedOut());  // the petition left just now: the idle clock restarts
  EXPECT_EQ(spPlan->GetPetitionCount(), 0u);
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(spPlan->IsTimedOut());
  spEngine->m_tdChangePlanIdleTimeout = 0s;
  EXPECT_FALSE(spPlan->IsTimedOut());
  spPlan.reset();
  spEngine.reset();  // deletes the petition it was handed as dead
}

}  // namespace
