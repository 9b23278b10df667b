// The game client's start of a game: the play petition at a stand-in librarian on the
// test's librarian port, the pocket from installed test content, and what the plug-in side hears;
// then the game's frames in both render-parent kinds, looked up as the plug-in does.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "common/json/json_helpers.h"
#include "common/logging/log_output.h"
#include "common/logging/logger.h"
#include "core/game_client/game_client.h"
#include "core/velmora_lib.h"
#include "tests/core/pocket/pocket_test_support.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_engine_host.h"
#include "tests/support/librarian_port.h"
#include "tests/support/librarian_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_side_peer.h"
#include "velmora_surface.h"

using namespace std::chrono_literals;

namespace {

std::string AllLines(const velmora_test::LogCapture& rLog) {
  std::string strAll;
  for (const auto& rLine : rLog.Lines()) strAll += rLine.message + "\n";
  return strAll;
}

class GameClientStartTest : public velmora_test::InstalledGameTest {
 protected:
  void SetUp() override {
    ASSERT_GT(velmora_test::UseOwnLibrarianPort(), 0);
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    m_spHost = velmora_test::CLibrarianEngineHost::Create();
    ASSERT_TRUE(m_server.Start(velmora_test::LibrarianHandler(m_spHost), velmora_test::LibrarianEndpoint()));
    m_peer.Rebind();
  }
  void TearDown() override { m_server.Stop(); }

  void ScriptState(ChangeState eState, ChangeBlockedReason eReason = NOT_BLOCKED) {
    m_spHost->SetStatusScript([eState, eReason](const velmora_test::FiledPetition&, int) {
      CChangePlanStatus objStatus;
      objStatus.SetState(eState);
      objStatus.m_eBlockedReason = eReason;
      return objStatus;
    });
  }

  void SendStart() { ASSERT_TRUE(m_peer.SendStart(velmora_test::PocketDescriptionFor(m_strProduct), 640, 480)); }

  // Ticks (answering pings) until the peer heard the type or the client quits; all heard.
  std::vector<std::string> RunUntilHeard(CGameClient& rClient, const std::string& strType,
                                         std::chrono::milliseconds tdLimit = 20s) {
    std::vector<std::string> vecHeard;
    const auto tpEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(tdLimit);
    while (std::chrono::steady_clock::now() < tpEnd && !rClient.ShouldQuit()) {
      EXPECT_TRUE(rClient.RunClient());
      for (const std::string& s : m_peer.Drain()) vecHeard.push_back(s);
      if (std::find(vecHeard.begin(), vecHeard.end(), strType) != vecHeard.end()) break;
    }
    return vecHeard;
  }

  // Ticks (answering pings) until the peer has heard of a surface other than uPrevious after
  // the last time it heard of uPrevious; that identifier, or 0 when none came in the limit.
  uint64_t RunUntilNewSurface(CGameClient& rClient, uint64_t uPrevious, std::chrono::milliseconds tdLimit = 10s) {
    const auto tpEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(tdLimit);
    for (;;) {
      const auto itLast = std::find(m_peer.SurfaceIds().rbegin(), m_peer.SurfaceIds().rend(), uPrevious);
      const auto itNext = itLast == m_peer.SurfaceIds().rend() ? m_peer.SurfaceIds().begin() : itLast.base();
      if (itNext != m_peer.SurfaceIds().end()) return *itNext;
      if (std::chrono::steady_clock::now() >= tpEnd || rClient.ShouldQuit()) return 0;
      EXPECT_TRUE(rClient.RunClient());
      m_peer.Drain();
    }
  }

  // Starts a game with the module configured so; false when it did not start.
  bool StartGame(CGameClientPtr& rspClient, const std::string& strModuleConfig) {
    Install("test_module_v2");
    m_spModule->Configure("server_status=0,0,1;client_status=0,1;" + strModuleConfig);
    ScriptState(CHANGE_STATE_IN_PROGRESS);
    rspClient = CGameClient::Create(m_peer.Port(), velmora_test::HangBound(8s));
    if (!rspClient || !Contains(RunUntilHeard(*rspClient, "client_launched"), "client_launched")) return false;
    SendStart();
    return Contains(RunUntilHeard(*rspClient, "pocket_started"), "pocket_started");
  }

  static bool Contains(const std::vector<std::string>& vec, const std::string& s) {
    return std::find(vec.begin(), vec.end(), s) != vec.end();
  }

  // Why the client quits: the page says so, the page stops answering, or the page's end of
  // the link goes (both of the latter end in the reply time-out).
  enum class QuitCause { kQuitMessage, kSilentPage, kClosedLink };

  // A game whose module draws from a thread of its own, from its client start on and as fast
  // as it can (frame=absent: into our layer; frame=surface: into surfaces it announces),
  // quits for the cause while its start is under way or once its frames reach the page; the
  // client then goes as the program lets it go. The module draws until its client is
  // destroyed (its stop leaves it drawing), so anything it was given that goes before then
  // is drawn into after it went: under the sanitizers that ends the test binary.
  // bHoldsSave: the module's server asks for a save as it starts and holds the operation,
  // which holds the pocket, until its client is destroyed; the save waits for the module
  // meanwhile. The client must be destroyed all the same, and the save answers failed then.
  void QuitWhileTheModuleDraws(const std::string& strFrame, bool bRunning, QuitCause eCause, bool bHoldsSave) {
    // This page answers pings only between ticks, so a ping sent before a tick that waits for
    // the play locks waits for that tick to end. Shorter than the other cases' as two of the
    // causes wait it out, many times over.
    const auto kReplyTimeout = velmora_test::HangBound(3s);
    m_peer.Rebind();
    Install("test_module_v2");
    const std::filesystem::path pathPainting = s_pDir->path() / ("painting-" + m_strProduct);
    std::ofstream(pathPainting).close();
    // Without "running" among its statuses the client's start never finishes.
    m_spModule->Configure(std::string("server_status=0,0,1;client_status=") + (bRunning ? "0,1;" : "0;") + strFrame +
                          ";paint=3366cc;paint_while=" + pathPainting.string() +
                          (bHoldsSave ? ";server_save=held;save=pending" : ""));
    ScriptState(CHANGE_STATE_IN_PROGRESS);
    CGameClientPtr spClient = CGameClient::Create(m_peer.Port(), kReplyTimeout);
    ASSERT_TRUE(spClient);
    std::vector<std::string> vecHeard = RunUntilHeard(*spClient, "client_launched");
    ASSERT_TRUE(Contains(vecHeard, "client_launched"));
    ASSERT_TRUE(m_peer.SendStart(velmora_test::PocketDescriptionFor(m_strProduct), 64, 48));
    const auto tpDrawing = std::chrono::steady_clock::now() + velmora_test::HangBound(60s);
    if (bRunning) {
      for (const std::string& s : RunUntilHeard(*spClient, "draw_iosurface", 60s)) vecHeard.push_back(s);
      ASSERT_TRUE(Contains(vecHeard, "draw_iosurface")) << AllLines(m_log);
    } else {
      // The module has its render parent and draws once its start call came.
      while (m_spModule->Count("VX2_StartClient") == 0 && std::chrono::steady_clock::now() < tpDrawing &&
             !spClient->ShouldQuit()) {
        ASSERT_TRUE(spClient->RunClient());
        for (const std::string& s : m_peer.Drain()) vecHeard.push_back(s);
      }
      ASSERT_EQ(m_spModule->Count("VX2_StartClient"), 1u) << AllLines(m_log);
    }
    // The module's own thread is drawing before the client is made to quit (on a busy
    // machine it may not have run yet).
    const auto tpFirstFrame = std::chrono::steady_clock::now() + velmora_test::HangBound(60s);
    while (m_spModule->Count("paint loop drew its first frame") == 0 &&
           std::chrono::steady_clock::now() < tpFirstFrame && !spClient->ShouldQuit()) {
      ASSERT_TRUE(spClient->RunClient());
      for (const std::string& s : m_peer.Drain()) vecHeard.push_back(s);
    }
    ASSERT_EQ(m_spModule->Count("paint loop drew its first frame"), 1u) << AllLines(m_log);
    ASSERT_FALSE(spClient->ShouldQuit()) << AllLines(m_log);

    if (eCause == QuitCause::kQuitMessage) m_peer.Send(R"({"type":"quit"})");
    if (eCause == QuitCause::kClosedLink) m_peer.Rebind();
    // From here on the page answers nothing.
    const auto tpQuit = std::chrono::steady_clock::now() + velmora_test::HangBound(60s);
    while (!spClient->ShouldQuit() && std::chrono::steady_clock::now() < tpQuit) ASSERT_TRUE(spClient->RunClient());
    ASSERT_TRUE(spClient->ShouldQuit());
    if (!bRunning) {
      EXPECT_FALSE(Contains(vecHeard, "pocket_started"));
    }
    spClient.reset();

    // The module drew, and stopped only as its client was destroyed, within the teardown.
    const std::vector<std::string> vecJournal = m_spModule->Journal();
    EXPECT_EQ(velmora_test::TestModule::CountIn(vecJournal, "VX2_DestroyClient"), 1u);
    size_t nFrames = 0;
    for (const std::string& strLine : vecJournal)
      if (strLine.rfind("paint loop stopped frames=", 0) == 0) nFrames = std::stoul(strLine.substr(26));
    EXPECT_GT(nFrames, 0u);
    if (bHoldsSave) {
      // The save was under way, ended as failed by the client's end, and given back once
      // the client was destroyed.
      EXPECT_EQ(velmora_test::TestModule::CountIn(vecJournal, "VL2_RequestSave held=1"), 1u);
      EXPECT_EQ(velmora_test::TestModule::CountIn(vecJournal, "VX2_Save"), 1u);
      EXPECT_EQ(velmora_test::TestModule::CountIn(vecJournal, "VX2_NotifySaveFinished id=1 result=1"), 1u);
      EXPECT_EQ(velmora_test::TestModule::CountIn(vecJournal, "held save status=2"), 1u);
    }
    std::filesystem::remove(pathPainting);
  }

  // Each cause a few times over at one point of the module's life: the race is between the
  // module's thread and the teardown. A held save is no race: once for each cause does.
  void QuitForEachCauseWhileTheModuleDraws(const std::string& strFrame, bool bRunning, bool bHoldsSave = false) {
    const struct {
      const char* szName;
      QuitCause eCause;
    } arrCauses[] = {
        {"quit message", QuitCause::kQuitMessage},
        {"silent page", QuitCause::kSilentPage},
        {"closed link", QuitCause::kClosedLink},
    };
    const int nRounds = bHoldsSave ? 1 : 3;
    for (int nRound = 1; nRound <= nRounds; ++nRound) {
      for (const auto& c : arrCauses) {
        SCOPED_TRACE(std::string(c.szName) + ", round " + std::to_string(nRound));
        m_log.Clear();
        QuitWhileTheModuleDraws(strFrame, bRunning, c.eCause, bHoldsSave);
        if (HasFatalFailure()) return;
      }
    }
  }

  std::shared_ptr<velmora_test::CLibrarianEngineHost> m_spHost;
  velmora_test::CLibrarianTestServer m_server;
  velmora_test::PluginSidePeer m_peer;
  velmora_test::LogCapture m_log;
};

// Holds the operation queue's worker inside a save request of the module, at the line the
// pocket logs once the save is queued (the request still holding the queue), until the
// queue's owner has let the queue go or begun to end it; notes who held the queue then.
class HoldInsideTheSaveRequest : public CLogOutput {
 public:
  explicit HoldInsideTheSaveRequest(std::weak_ptr<CVelmoraOperationQueue> wpQueue)
      : CLogOutput(nullptr), m_wpQueue(std::move(wpQueue)) {}

  using CLogOutput::Output;
  void Output(const CLogSource*, std::chrono::microseconds, int, const char*, const char*, int,
              const char* szMessage) override {
    if (szMessage == nullptr || std::string(szMessage).rfind("Queued the save 'held'", 0) != 0) return;
    m_bHolding = true;
    const auto tpEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(60s);
    while (std::chrono::steady_clock::now() < tpEnd) {
      // The request's reference and, while the owner has not let go, the owner's.
      const long nHolders = m_wpQueue.use_count();
      const CVelmoraOperationQueuePtr spQueue = m_wpQueue.lock();
      if (nHolders <= 1 || !spQueue || !spQueue->IsRunning()) {
        m_nHoldersAtRelease = nHolders;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    m_bHolding = false;
  }
  void Output(const CBWString&) override {}

  bool IsHolding() const { return m_bHolding.load(); }
  // How many held the queue as the worker went on (0: the wait was given up).
  long HoldersAtRelease() const { return m_nHoldersAtRelease.load(); }

 private:
  const std::weak_ptr<CVelmoraOperationQueue> m_wpQueue;
  std::atomic<bool> m_bHolding{false};
  std::atomic<long> m_nHoldersAtRelease{0};
};

// A shared surface as the plug-in finds it through the validated look-up: "WxH" and whether
// every pixel is the colour (blue, green, red, alpha), or "missing".
std::string DescribeSurface(uint64_t uId, const std::array<uint8_t, 4>& aBGRA) {
  if (uId == 0 || uId > UINT32_MAX) return "missing";
  VXSurface* pSurface = VXSurfaceLookup(static_cast<uint32_t>(uId));
  if (pSurface == nullptr) return "missing";
  const int32_t nWidth = VXSurfaceGetWidth(pSurface);
  const int32_t nHeight = VXSurfaceGetHeight(pSurface);
  const auto* pBase = static_cast<const uint8_t*>(VXSurfaceGetBaseAddress(pSurface));
  size_t nOther = 0;
  for (int32_t y = 0; y < nHeight; ++y)
    for (int32_t x = 0; x < nWidth; ++x)
      if (std::memcmp(pBase + static_cast<size_t>(y) * VXSurfaceGetBytesPerRow(pSurface) + static_cast<size_t>(x) * 4,
                      aBGRA.data(), 4) != 0)
        ++nOther;
  VXSurfaceRelease(pSurface);
  return std::to_string(nWidth) + "x" + std::to_string(nHeight) + (nOther == 0 ? " filled" : " mixed");
}

TEST_F(GameClientStartTest, HeldPlayLocksStartTheGameAndInputReachesIt) {
  Install("test_module_v2");
  m_spModule->Configure("server_status=0,0,1;client_status=0,1");
  ScriptState(CHANGE_STATE_IN_PROGRESS);
  CGameClientPtr spClient = CGameClient::Create(m_peer.Port(), velmora_test::HangBound(8s));
  ASSERT_TRUE(spClient);
  ASSERT_TRUE(Contains(RunUntilHeard(*spClient, "client_launched"), "client_launched"));
  SendStart();
  const std::vector<std::string> vecHeard = RunUntilHeard(*spClient, "pocket_started");
  ASSERT_TRUE(Contains(vecHeard, "pocket_started")) << AllLines(m_log);
  EXPECT_FALSE(spClient->ShouldQuit());
  ASSERT_NE(spClient->GetPocket(), nullptr);
  ASSERT_GE(m_spHost->GetPetitions().size(), 1u);
  const size_t nPetitions = m_spHost->GetPetitions().size();
  EXPECT_EQ(m_spHost->GetPetitions()[0].strOperation, "PetitionPlayCWProductRef");
  EXPECT_TRUE(m_log.Contains("Setting initial resolution to 640x480 fullscreen=0"));

  // A second start is refused and leaves the game alone.
  SendStart();
  const std::string strKey = R"({"type":"key_press","key_code":36,"character":65,"modifiers":0})";
  m_peer.Send(strKey);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(spClient->RunClient());
  EXPECT_TRUE(m_log.ContainsSubstring("m_pStartOperation == nullptr"));
  EXPECT_EQ(m_spHost->GetPetitions().size(), nPetitions);
  EXPECT_EQ(velmora_test::TestModule::CountIn(m_spModule->Journal(), "VX2_HandleInputEvent"), 1u);
  spClient.reset();
  // The petition is given up with the client.
  const std::vector<int> vecForgotten = m_spHost->GetForgetRequests();
  EXPECT_NE(std::find(vecForgotten.begin(), vecForgotten.end(), m_spHost->GetPetitions()[0].nToken),
            vecForgotten.end());
}

TEST_F(GameClientStartTest, OutcomesOtherThanHeldLocksTellThePluginAndQuit) {
  struct Case {
    const char* szName;
    ChangeState eState;
    const char* szModuleConfig;
    std::string strHeard;
    std::string strLogged;
  };
  const std::vector<Case> cases = {
      {"blocked", CHANGE_STATE_BLOCKED, "", "pocket_blocked", "Can't play: BLOCKED_BY_MISSING_CONTENT"},
      {"error", CHANGE_STATE_ERROR, "", "pocket_failed:0", "Can't play, in unexpected state: ERROR"},
      {"client fails", CHANGE_STATE_IN_PROGRESS, "server_status=0,0,1;client_status=0,4", "pocket_failed:0",
       "Pocket failed to start. Error: 0"},
      // The module's own failure code reaches the page; the server's wins when it has one.
      {"client fails with a code", CHANGE_STATE_IN_PROGRESS, "server_status=0,0,1;client_status=0,4;client_fail_code=7",
       "pocket_failed:7", "Error: 7"},
      {"server code first", CHANGE_STATE_IN_PROGRESS,
       "server_status=0,0,1;client_status=0,4;client_fail_code=7;server_fail_code=3", "pocket_failed:3", "Error: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    m_peer.Rebind();
    Install("test_module_v2");
    m_spModule->Configure(c.szModuleConfig);
    ScriptState(c.eState, c.eState == CHANGE_STATE_BLOCKED ? BLOCKED_BY_MISSING_CONTENT : NOT_BLOCKED);
    m_log.Clear();
    std::vector<std::string> vecHeard;
    {
      CGameClientPtr spClient = CGameClient::Create(m_peer.Port(), velmora_test::HangBound(8s));
      ASSERT_TRUE(spClient);
      ASSERT_TRUE(Contains(RunUntilHeard(*spClient, "client_launched"), "client_launched"));
      SendStart();
      vecHeard = RunUntilHeard(*spClient, c.strHeard);
      EXPECT_TRUE(spClient->ShouldQuit());
    }
    // What was queued with the quit flag goes out, at the latest as the client ends.
    for (int i = 0; i < 100 && !Contains(vecHeard, c.strHeard); ++i) {
      for (const std::string& s : m_peer.Drain()) vecHeard.push_back(s);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(Contains(vecHeard, c.strHeard));
    EXPECT_TRUE(m_log.ContainsSubstring(c.strLogged)) << AllLines(m_log);
  }
}

// A module whose server asks for a save as it starts does so on the operation queue's worker,
// and its request holds the queue while it queues the save. The page quits right then: the
// client ends the queue itself, waiting for the worker, and the start fails. Had the client
// only let go of the queue, the request's release would be the last, on the worker, whose
// wait for itself ends the process; or the start would go on while the client goes.
TEST_F(GameClientStartTest, ThePageQuittingWhileTheModulesSaveRequestHoldsTheQueueEndsTheClientCleanly) {
  Install("test_module_v2");
  m_spModule->Configure("server_status=0,0,1;client_status=0,1;server_save=held;save=pending");
  ScriptState(CHANGE_STATE_IN_PROGRESS);
  CGameClientPtr spClient = CGameClient::Create(m_peer.Port(), velmora_test::HangBound(8s));
  ASSERT_TRUE(spClient);
  const auto spHold = std::make_shared<HoldInsideTheSaveRequest>(spClient->GetOperationQueue());
  CLogger::AddOutput(spHold);
  std::vector<std::string> vecHeard = RunUntilHeard(*spClient, "client_launched");
  ASSERT_TRUE(Contains(vecHeard, "client_launched"));
  SendStart();
  const auto tpHeld = std::chrono::steady_clock::now() + velmora_test::HangBound(60s);
  while (!spHold->IsHolding() && std::chrono::steady_clock::now() < tpHeld && !spClient->ShouldQuit()) {
    ASSERT_TRUE(spClient->RunClient());
    for (const std::string& s : m_peer.Drain()) vecHeard.push_back(s);
  }
  ASSERT_TRUE(spHold->IsHolding()) << AllLines(m_log);

  m_peer.Send(R"({"type":"quit"})");
  const auto tpQuit = std::chrono::steady_clock::now() + velmora_test::HangBound(20s);
  while (!spClient->ShouldQuit() && std::chrono::steady_clock::now() < tpQuit) ASSERT_TRUE(spClient->RunClient());
  ASSERT_TRUE(spClient->ShouldQuit());
  EXPECT_TRUE(spHold->IsHolding());
  spClient.reset();
  CLogger::RemoveOutput(spHold);

  // The worker went on only once the client was ending the queue, which the request still
  // held beside it.
  EXPECT_FALSE(spHold->IsHolding());
  EXPECT_EQ(spHold->HoldersAtRelease(), 2);
  EXPECT_FALSE(Contains(vecHeard, "pocket_started"));
  // By the time the client has gone, the module's server asked for the save, was stopped,
  // gave the failed save back and was destroyed; its client never started.
  const std::vector<std::string> vecJournal = m_spModule->Journal();
  std::string strJournal;
  for (const std::string& strLine : vecJournal) strJournal += strLine + "\n";
  EXPECT_EQ(velmora_test::TestModule::CountIn(vecJournal, "VL2_RequestSave held=1"), 1u) << strJournal;
  EXPECT_EQ(velmora_test::TestModule::CountIn(vecJournal, "held save status=2"), 1u) << strJournal;
  EXPECT_EQ(velmora_test::TestModule::CountIn(vecJournal, "VX2_DestroyServer"), 1u) << strJournal;
  EXPECT_EQ(velmora_test::TestModule::CountIn(vecJournal, "VX2_StartClient"), 0u) << strJournal;
  EXPECT_FALSE(m_log.ContainsSubstring("went on its own worker")) << AllLines(m_log);
}

// The page keeps hearing from the client while the librarian takes longer than the reply
// time-out, and hears that the start failed when the page itself stops answering.
TEST_F(GameClientStartTest, ALongPetitionKeepsTheLinkAnswered) {
  Install("test_module_v2");
  ScriptState(CHANGE_STATE_READY_TO_START);
  CGameClientPtr spClient = CGameClient::Create(m_peer.Port(), 2s);
  ASSERT_TRUE(spClient);
  ASSERT_TRUE(Contains(RunUntilHeard(*spClient, "client_launched"), "client_launched"));
  SendStart();
  // Answer the pings from another thread while the client waits inside its tick.
  std::atomic<int> nPings{0};
  std::thread peer([&] {
    const auto tpEnd = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < tpEnd) {
      for (const std::string& s : m_peer.Drain())
        if (s == "ping") ++nPings;
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto tpStart = std::chrono::steady_clock::now();
  while (!spClient->ShouldQuit() && std::chrono::steady_clock::now() - tpStart < velmora_test::HangBound(20s))
    spClient->RunClient();
  peer.join();
  EXPECT_TRUE(spClient->ShouldQuit());
  // Pinged and answered for four seconds, twice the reply time-out, before the silence.
  EXPECT_GE(nPings.load(), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - tpStart, 4s);
  spClient.reset();
  std::vector<std::string> vecHeard;
  for (int i = 0; i < 100 && !Contains(vecHeard, "pocket_failed:0"); ++i) {
    zmq::message_t msg;
    while (m_peer.Socket().recv(msg, zmq::recv_flags::dontwait)) {
      json::Object obj;
      CBWString strType;
      if (json::Object::FromText(msg.to_string(), obj) && JSON_GetPropValue(obj, "type", strType))
        vecHeard.push_back(std::string(strType.data(), strType.size()) == "pocket_failed" ? "pocket_failed:0" : "");
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(Contains(vecHeard, "pocket_failed:0"));
}

}  // namespace

namespace {

constexpr std::array<uint8_t, 4> kOrange{0x00, 0x80, 0xff, 0xff};  // ff8000 as blue, green, red, alpha
constexpr std::array<uint8_t, 4> kBlue{0xff, 0x00, 0x00, 0xff};

// A module that renders frames itself gets {5, null}; the client forwards each surface it
// announces, builds nothing of its own, and the module follows resizes and full screen.
TEST_F(GameClientStartTest, ModuleSurfacesAreForwardedAsTheModuleAnnouncesThem) {
  CGameClientPtr spClient;
  ASSERT_TRUE(StartGame(spClient, "frame=surface;paint=ff8000;client_fullscreen=0")) << AllLines(m_log);
  const uint64_t uFirst = RunUntilNewSurface(*spClient, 0);
  EXPECT_EQ(DescribeSurface(uFirst, kOrange), "640x480 filled");
  EXPECT_EQ(m_spModule->Count("VX2_StartClient"), 1u);
  EXPECT_EQ(velmora_test::TestModule::CountIn(m_spModule->Journal(), "VX2_SetFrameRenderedCallbackV7"), 1u);
  EXPECT_TRUE(m_log.Contains("Passing window data for using IO Surface"));
  EXPECT_TRUE(m_log.Contains("Using OnFrameRendered"));
  const std::vector<std::string> vecJournal = m_spModule->Journal();
  EXPECT_NE(std::find_if(vecJournal.begin(), vecJournal.end(),
                         [](const std::string& s) {
                           return s.find("VX2_StartClient") == 0 && s.find(" parent=5,null") != std::string::npos;
                         }),
            vecJournal.end());
  EXPECT_EQ(spClient->GetLayer(), nullptr);
  EXPECT_EQ(spClient->GetSurfaceId(), 0u);
  EXPECT_FALSE(spClient->IsRenderTimerRunning());

  m_peer.Send(R"({"type":"window_resized","width":320,"height":200,"fullscreen":false})");
  const uint64_t uResized = RunUntilNewSurface(*spClient, uFirst);
  EXPECT_EQ(DescribeSurface(uResized, kOrange), "320x200 filled");
  EXPECT_EQ(DescribeSurface(uFirst, kOrange), "missing");  // the module released it

  // Full screen while windowed: the module picks the size (the test module's 800 by 600).
  m_peer.Send(R"({"type":"window_resized","width":320,"height":200,"fullscreen":true})");
  const uint64_t uFull = RunUntilNewSurface(*spClient, uResized);
  EXPECT_EQ(DescribeSurface(uFull, kOrange), "800x600 filled");
  EXPECT_EQ(m_spModule->Count("VX2_SetClientResolution size=0x0 fullscreen=1"), 1u);
  EXPECT_FALSE(spClient->ShouldQuit());
}

// A module without the frame callback draws into our layer ({3, layer}); the client renders
// it into a shared surface of its own, announces it only after a pass that drew something,
// and a new size gives a new surface.
TEST_F(GameClientStartTest, OurLayerIsRenderedIntoASharedSurfaceAndResizesGiveNewSurfaces) {
  CGameClientPtr spClient;
  ASSERT_TRUE(StartGame(spClient, "frame=absent;paint=0000ff;client_fullscreen=0")) << AllLines(m_log);
  EXPECT_TRUE(m_log.Contains("Passing window data for using CoreAnimation"));
  EXPECT_TRUE(m_log.Contains("Using Render Timer"));
  EXPECT_EQ(m_spModule->Count("draw layer 640x480"), 1u);
  ASSERT_NE(spClient->GetLayer(), nullptr);
  EXPECT_TRUE(spClient->IsRenderTimerRunning());
  const uint64_t uFirst = RunUntilNewSurface(*spClient, 0);
  ASSERT_NE(uFirst, 0u);
  EXPECT_EQ(uFirst, spClient->GetSurfaceId());
  EXPECT_EQ(DescribeSurface(uFirst, kBlue), "640x480 filled");

  // Nothing changes: nothing more is announced.
  m_peer.SurfaceIds().clear();
  for (const auto tpEnd = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < tpEnd;) {
    ASSERT_TRUE(spClient->RunClient());
    m_peer.Drain();
  }
  EXPECT_TRUE(m_peer.SurfaceIds().empty());

  // The same size keeps the surface; the module's redraw is announced under the same id.
  m_peer.Send(R"({"type":"window_resized","width":640,"height":480,"fullscreen":false})");
  ASSERT_EQ(RunUntilNewSurface(*spClient, 0), uFirst);
  EXPECT_EQ(spClient->GetSurfaceId(), uFirst);

  m_peer.Send(R"({"type":"window_resized","width":320,"height":200,"fullscreen":false})");
  const uint64_t uResized = RunUntilNewSurface(*spClient, uFirst);
  ASSERT_NE(uResized, 0u);
  EXPECT_EQ(uResized, spClient->GetSurfaceId());
  EXPECT_EQ(DescribeSurface(uResized, kBlue), "320x200 filled");
  EXPECT_EQ(DescribeSurface(uFirst, kBlue), "missing");
  EXPECT_EQ(m_spModule->Count("VX2_SetClientResolution size=320x200 fullscreen=0"), 1u);

  // Full screen while windowed: the module is told 0 by 0, the layer takes the window's size.
  m_peer.Send(R"({"type":"window_resized","width":400,"height":300,"fullscreen":true})");
  const uint64_t uFull = RunUntilNewSurface(*spClient, uResized);
  EXPECT_EQ(DescribeSurface(uFull, kBlue), "400x300 filled");
  EXPECT_EQ(m_spModule->Count("VX2_SetClientResolution size=0x0 fullscreen=1"), 1u);

  // Nothing on the window: a 1 by 1 surface.
  m_peer.Send(R"({"type":"window_resized","width":0,"height":0,"fullscreen":false})");
  for (int i = 0; i < 20 && spClient->GetSurfaceId() == uFull; ++i) ASSERT_TRUE(spClient->RunClient());
  EXPECT_NE(spClient->GetSurfaceId(), uFull);
  EXPECT_EQ(DescribeSurface(spClient->GetSurfaceId(), kBlue).substr(0, 3), "1x1");
  EXPECT_FALSE(spClient->ShouldQuit());
}

// What the game client gives a module to draw into outlives the module's drawing, however
// the client quits: our layer (render parent kind 3), while the module's start is under way
// and once it runs ...
TEST_F(GameClientStartTest, AGameDrawingIntoOurLayerFromItsStartOnNeverOutlivesItAsTheClientQuits) {
  QuitForEachCauseWhileTheModuleDraws("frame=absent", false);
}

TEST_F(GameClientStartTest, AGameDrawingIntoOurLayerWhileItRunsNeverOutlivesItAsTheClientQuits) {
  QuitForEachCauseWhileTheModuleDraws("frame=absent", true);
}

// ... and the render parent of a module with surfaces of its own (kind 5). Such a module has
// no layer to be taken from it, and this client, the frame callback's user, lasts through its
// own destructor whatever the order in it: what these two cases guard is the render parent
// record, which the test module reads for every frame it draws (as a module may until its
// client's destroy has returned). Freed before that destroy, it fails them under the
// sanitizers. While the start is under way the module has no frame callback yet; once it
// runs, it also announces frames through the callback while the client quits.
TEST_F(GameClientStartTest, AGameDrawingItsOwnSurfacesFromItsStartOnNeverOutlivesItsRenderParentAsTheClientQuits) {
  QuitForEachCauseWhileTheModuleDraws("frame=surface", false);
}

TEST_F(GameClientStartTest, AGameAnnouncingItsOwnSurfacesWhileItRunsNeverOutlivesItsRenderParentAsTheClientQuits) {
  QuitForEachCauseWhileTheModuleDraws("frame=surface", true);
}

// A game that still holds an operation of ours as the page quits (here a save its server
// asked for as it started) keeps the pocket with it: its client is destroyed all the same
// before what it was given goes, in either kind, while its start is under way or once it runs.
// Left to the pocket's last release, the client would outlive the layer, the record and, in
// kind 5, this client as the frame callback's user.
TEST_F(GameClientStartTest, AGameHoldingASaveItAskedForNeverOutlivesOurLayerAsTheClientQuits) {
  for (const bool bRunning : {false, true}) {
    SCOPED_TRACE(bRunning ? "running" : "start under way");
    QuitForEachCauseWhileTheModuleDraws("frame=absent", bRunning, true);
    if (HasFatalFailure()) return;
  }
}

TEST_F(GameClientStartTest, AGameHoldingASaveItAskedForNeverOutlivesItsRenderParentAsTheClientQuits) {
  for (const bool bRunning : {false, true}) {
    SCOPED_TRACE(bRunning ? "running" : "start under way");
    QuitForEachCauseWhileTheModuleDraws("frame=surface", bRunning, true);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
