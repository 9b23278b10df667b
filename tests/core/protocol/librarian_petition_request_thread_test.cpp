// The petition request thread against the engine host, through a remote client on a real
// socket: following a plan to its end, filing again after errors (never in a busy loop),
// answering a proxy block with prompted credentials, and a cancelled prompt.
#include "core/protocol/librarian_petition_request_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/librarian_req_status_of_install_cw_product_ref.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "core/warehouse/velmora_toolkit.h"
#include "platform/credential_prompt.h"
#include "platform/keychain.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_engine_host.h"
#include "tests/support/librarian_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using velmora_test::CLibrarianEngineHost;
using velmora_test::FiledPetition;

constexpr auto kInterval = 200ms;

CChangePlanStatus Status(ChangeState eState) {
  CChangePlanStatus objStatus;
  objStatus.SetState(eState);
  return objStatus;
}

// What the owner's callback saw; it stops the thread at FINISHED.
struct Owner {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CChangePlanStatus> vecSeen;

  static bool Callback(void* pContext, const CChangePlanStatus& rStatus) {
    Owner* pOwner = static_cast<Owner*>(pContext);
    std::lock_guard<std::mutex> lock(pOwner->mutex);
    pOwner->vecSeen.push_back(rStatus);
    pOwner->changed.notify_all();
    return rStatus.GetState() != CHANGE_STATE_FINISHED;
  }
  // True once nCount statuses were seen (at most 10 s).
  bool WaitFor(size_t nCount) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, velmora_test::HangBound(10s), [&] { return vecSeen.size() >= nCount; });
  }
  std::vector<ChangeState> States() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<ChangeState> vecStates;
    for (const CChangePlanStatus& rStatus : vecSeen) vecStates.push_back(rStatus.GetState());
    return vecStates;
  }
};

class PetitionRequestThreadTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    m_spHost = CLibrarianEngineHost::Create();
    ASSERT_TRUE(m_server.Start(velmora_test::LibrarianHandler(m_spHost)));
    m_spClient =
        CLibrarianUser::Create(m_server.GetPort(), CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, velmora_test::HangBound(5s));
    ASSERT_TRUE(m_spClient);
    // A stand-in prompt that answers what the test wrote, and an empty keychain.
    const fs::path script = m_dir->WriteFile(
        "prompt.sh", "#!/bin/sh\ncat > /dev/null\ncat '" + (root() / "prompt-answer").string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    platform::SetPromptProgramForTesting(script.string());
    CVelmoraToolkit::SetKeychainForTesting(platform::CreateMemoryKeychain());
    AnswerPrompt({"CANCEL"});
  }
  void TearDown() override {
    m_thread.Stop();
    m_spClient.reset();
    m_server.Stop();
    platform::SetPromptProgramForTesting("");
    CVelmoraToolkit::SetKeychainForTesting(nullptr);
    CVelmoraLib::CleanupLibrary();
    TempDirTest::TearDown();
  }

  void AnswerPrompt(const std::vector<std::string>& vecFields) {
    std::string strAnswer;
    for (const std::string& strField : vecFields) strAnswer += strField + '\0';
    m_dir->WriteFile("prompt-answer", strAnswer);
  }

  static CLibrarianReq_PetitionPtr Request() {
    return CLibrarianReq_StatusOfInstallCWProductRef::Create(CCWProductRef::CreateForPlayableHash("Game", "abc"),
                                                             CCWConnectData("cw.example", 80, CProxyCredentials()));
  }

  bool Start(int nMaxRetries) {
    return m_thread.Start(m_spClient, m_spRequest, &Owner::Callback, &m_owner, nMaxRetries, kInterval);
  }

  // True once the log holds the message (at most 10 s).
  bool WaitForLog(const std::string& strMessage) const {
    const Clock::time_point tpEnd = Clock::now() + velmora_test::HangBound(10s);
    while (!m_log.Contains(strMessage)) {
      if (Clock::now() > tpEnd) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  velmora_test::LogCapture m_log;
  std::shared_ptr<CLibrarianEngineHost> m_spHost;
  velmora_test::CLibrarianTestServer m_server;
  CLibrarianUserPtr m_spClient;
  CLibrarianReq_PetitionPtr m_spRequest = Request();
  Owner m_owner;
  CLibrarianPetitionRequestThread m_thread;
};

TEST_F(PetitionRequestThreadTest, FollowsThePlanToItsEndAndForgetsThePetition) {
  m_spHost->SetStatusScript([](const FiledPetition&, int nPoll) {
    const ChangeState kStates[] = {CHANGE_STATE_READY_TO_START, CHANGE_STATE_IN_PROGRESS, CHANGE_STATE_FINISHED};
    return Status(kStates[std::min(nPoll, 2)]);
  });
  ASSERT_TRUE(Start(0));
  EXPECT_TRUE(m_thread.IsStarted());
  ASSERT_TRUE(m_owner.WaitFor(3));
  ASSERT_TRUE(WaitForLog("Librarian Request Thread: END"));
  EXPECT_EQ((std::vector<ChangeState>{CHANGE_STATE_READY_TO_START, CHANGE_STATE_IN_PROGRESS, CHANGE_STATE_FINISHED}),
            m_owner.States());
  EXPECT_EQ(std::vector<int>{0}, m_spHost->GetForgetRequests());
  EXPECT_EQ(1u, m_spHost->GetPetitions().size());
  const auto vecPolls = m_spHost->GetPolls();
  ASSERT_EQ(3u, vecPolls.size());
  // Polls are timed from when they were sent; here they are seen on arrival, give or take
  // the exchange.
  for (size_t i = 1; i < vecPolls.size(); ++i) EXPECT_GE(vecPolls[i].second - vecPolls[i - 1].second, kInterval / 2);

  // Ended by itself, it stays started until its owner stops it.
  EXPECT_TRUE(m_thread.IsStarted());
  EXPECT_FALSE(Start(0));
  EXPECT_TRUE(m_thread.Stop());
  EXPECT_FALSE(m_thread.IsStarted());
}

TEST_F(PetitionRequestThreadTest, ErrorPollsAreFiledAgainAfterAPauseUpToTheLimit) {
  m_spHost->SetStatusScript([](const FiledPetition&, int) { return Status(CHANGE_STATE_ERROR); });
  ASSERT_TRUE(Start(2));
  ASSERT_TRUE(m_owner.WaitFor(1));
  // The one status the owner sees is the final ERROR, every other field at its default.
  const CChangePlanStatus objFinal = m_owner.vecSeen.front();
  EXPECT_EQ(CHANGE_STATE_ERROR, objFinal.GetState());
  EXPECT_EQ(NOT_BLOCKED, objFinal.GetBlockedReason());
  EXPECT_EQ(-1, objFinal.m_nBlockingLibrarianPID);
  EXPECT_TRUE(m_log.Contains("Retrying request 1 / 2"));
  EXPECT_TRUE(m_log.Contains("Retrying request 2 / 2"));

  // One filing and two more, each at least one poll interval after the failed poll.
  const std::vector<FiledPetition> vecPetitions = m_spHost->GetPetitions();
  ASSERT_EQ(3u, vecPetitions.size());
  const auto vecPolls = m_spHost->GetPolls();
  ASSERT_EQ(3u, vecPolls.size());
  for (size_t i = 1; i < vecPolls.size(); ++i) EXPECT_GE(vecPolls[i].second - vecPolls[i - 1].second, kInterval);

  // Giving up forgets nothing and logs no END.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(m_spHost->GetForgetRequests().empty());
  EXPECT_FALSE(m_log.Contains("Librarian Request Thread: END"));
  EXPECT_EQ(1u, m_owner.States().size());
}

TEST_F(PetitionRequestThreadTest, ARefusingLibrarianIsAskedAgainOnlyOncePerInterval) {
  m_spHost->SetRefuseEverything(true);
  const Clock::time_point tpStart = Clock::now();
  ASSERT_TRUE(Start(-1));  // never gives up
  // Each retry waits an interval after the failure before it: the fourth comes no sooner than
  // four intervals after the start, however slowly the machine runs.
  ASSERT_TRUE(WaitForLog("Retrying request 4 / -1"));
  EXPECT_GE(Clock::now() - tpStart, 4 * kInterval);
  EXPECT_TRUE(m_thread.Stop());
  const auto tdRan = Clock::now() - tpStart;
  // Stopped before any petition was on file: the forget goes out with token -1.
  EXPECT_EQ(std::vector<int>{-1}, m_spHost->GetForgetRequests());
  // Never more than one filing per interval over the whole run.
  const int nExchanges = m_server.GetRequestCount() - 1;
  EXPECT_GE(nExchanges, 4);
  EXPECT_LE(nExchanges, 1 + static_cast<int>(tdRan / kInterval));
  EXPECT_TRUE(m_owner.States().empty());
}

TEST_F(PetitionRequestThreadTest, AProxyBlockIsAnsweredWithPromptedCredentials) {
  const char* const kPassword = "pr0mpted-pw";
  AnswerPrompt({"LOGIN", "0", "ann", kPassword});
  m_spHost->SetStatusScript([](const FiledPetition& rPetition, int nPoll) {
    if (rPetition.nToken == 0) {
      CChangePlanStatus objStatus;
      objStatus.MarkBlockedByProxyAuth("http://proxy.petition-test:3128", "Staff only");
      return objStatus;
    }
    return Status(nPoll == 0 ? CHANGE_STATE_IN_PROGRESS : CHANGE_STATE_FINISHED);
  });
  ASSERT_TRUE(Start(0));
  ASSERT_TRUE(m_owner.WaitFor(3));
  ASSERT_TRUE(WaitForLog("Librarian Request Thread: END"));
  EXPECT_EQ((std::vector<ChangeState>{CHANGE_STATE_BLOCKED, CHANGE_STATE_IN_PROGRESS, CHANGE_STATE_FINISHED}),
            m_owner.States());
  EXPECT_TRUE(m_log.Contains("Sending proxy credentials for blocked change plan."));

  // The petition was filed again with the credentials, and the blocked one forgotten.
  const std::vector<FiledPetition> vecPetitions = m_spHost->GetPetitions();
  ASSERT_EQ(2u, vecPetitions.size());
  EXPECT_TRUE(vecPetitions[0].objConnectData.m_objProxyCredentials.IsEmpty());
  EXPECT_EQ(CProxyCredentials("ann", kPassword), vecPetitions[1].objConnectData.m_objProxyCredentials);
  EXPECT_EQ((std::vector<int>{0, 1}), m_spHost->GetForgetRequests());
  // The new petition is first polled one interval after the blocked status.
  const auto vecPolls = m_spHost->GetPolls();
  ASSERT_EQ(3u, vecPolls.size());
  EXPECT_EQ(1, vecPolls[1].first);
  EXPECT_GE(vecPolls[1].second - vecPolls[0].second, kInterval);
  EXPECT_FALSE(m_log.ContainsSubstring(kPassword));
}

TEST_F(PetitionRequestThreadTest, ACancelledPromptEndsWithOneErrorAndForgetsThePetition) {
  m_spHost->SetStatusScript([](const FiledPetition&, int) {
    CChangePlanStatus objStatus;
    objStatus.MarkBlockedByInvalidProxyCredentials("http://proxy.petition-cancel:3128", "Staff only",
                                                   CProxyCredentials("ann", "wrong"));
    return objStatus;
  });
  ASSERT_TRUE(Start(12));
  ASSERT_TRUE(WaitForLog("Librarian Request Thread: END"));
  EXPECT_EQ((std::vector<ChangeState>{CHANGE_STATE_BLOCKED, CHANGE_STATE_ERROR}), m_owner.States());
  EXPECT_EQ(NOT_BLOCKED, m_owner.vecSeen.back().GetBlockedReason());
  EXPECT_EQ(1u, m_spHost->GetPetitions().size());
  EXPECT_EQ(std::vector<int>{0}, m_spHost->GetForgetRequests());
  EXPECT_EQ(1u, m_spHost->GetPolls().size());
}

TEST_F(PetitionRequestThreadTest, StartRefusesMissingPartsAndASecondStart) {
  CLibrarianPetitionRequestThread objThread;
  EXPECT_FALSE(objThread.Start(nullptr, m_spRequest, &Owner::Callback, &m_owner));
  EXPECT_FALSE(objThread.Start(m_spClient, nullptr, &Owner::Callback, &m_owner));
  EXPECT_FALSE(objThread.Start(m_spClient, m_spRequest, nullptr, &m_owner));
  EXPECT_TRUE(m_log.ContainsSubstring("pfCallback"));
  EXPECT_FALSE(objThread.IsStarted());
  EXPECT_TRUE(objThread.Stop());  // never started: only clears

  ASSERT_TRUE(objThread.Start(m_spClient, m_spRequest, &Owner::Callback, &m_owner, 0, kInterval));
  EXPECT_FALSE(objThread.Start(m_spClient, m_spRequest, &Owner::Callback, &m_owner, 0, kInterval));
  EXPECT_TRUE(m_log.ContainsSubstring("!m_bIsStarted"));
  EXPECT_TRUE(objThread.Stop());
  EXPECT_FALSE(objThread.IsStarted());
}

}  // namespace
