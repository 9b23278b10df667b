// The game client's start of a game against the real librarian service (the tests' own build,
// which the client's petition starts from the toolkit folder) and content installed in the
// test's home: the game starts, a module that fails reports its code, and content that is
// not installed is never played.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "common/json/json_helpers.h"
#include "core/game_client/game_client.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "platform/program_paths.h"
#include "tests/core/pocket/pocket_test_support.h"
#include "tests/support/hang_bound.h"
#include "tests/support/helper_process.h"
#include "tests/support/librarian_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_side_peer.h"

using namespace std::chrono_literals;

namespace {

using velmora_test::EndLibrarianService;
using velmora_test::LibrarianPortIsFree;

class GameClientLibrarianTest : public velmora_test::InstalledGameTest {
 protected:
  void SetUp() override {
    ASSERT_GT(velmora_test::UseOwnLibrarianPort(), 0);
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    for (const char* sz : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(sz);
    // The service the client starts takes over the test's machine folder.
    setenv(velmora_test::kMachineFolderVar, (s_pDir->path() / "machine").c_str(), 1);
    platform::SetMachineToolkitDirForTesting(std::filesystem::path(VELMORA_CONTENT_LIBRARIAN).parent_path().string());
    ASSERT_TRUE(LibrarianPortIsFree()) << "something else holds the test's librarian port";
    m_bOwnService = true;
  }

  void TearDown() override {
    // The service must not outlive the test: a held petition ends with the client, then
    // the service agrees to quit.
    if (m_bOwnService) {
      EXPECT_TRUE(EndLibrarianService());
    }
    platform::SetMachineToolkitDirForTesting("");
    unsetenv(velmora_test::kMachineFolderVar);
  }

  // Starts the game of the description and ticks until the peer hears one of the outcomes
  // (or the client ends); everything heard, also what the client wrote as it ended. The
  // peer runs on a thread of its own, as the plug-in does, since the client's tick waits
  // for the librarian while it keeps the link answered.
  std::vector<std::string> Play(const std::string& strVpd) {
    std::vector<std::string> vecHeard;
    m_peer.Rebind();
    std::mutex mutexHeard;
    std::atomic<bool> bPeerDone{false};
    std::thread peer([&] {
      bool bSent = false;
      while (!bPeerDone) {
        const std::vector<std::string> vecNew = m_peer.Drain();
        std::lock_guard<std::mutex> lock(mutexHeard);
        vecHeard.insert(vecHeard.end(), vecNew.begin(), vecNew.end());
        if (!bSent && Heard(vecHeard, "client_launched")) {
          m_peer.SendStart(strVpd, 320, 240);
          bSent = true;
        }
        if (vecNew.empty()) std::this_thread::sleep_for(10ms);
      }
    });
    auto fnOutcome = [&] {
      std::lock_guard<std::mutex> lock(mutexHeard);
      return HeardPrefix(vecHeard, "pocket_");
    };
    {
      CGameClientPtr spClient = CGameClient::Create(m_peer.Port(), velmora_test::HangBound(8s));
      EXPECT_TRUE(spClient);
      const auto tpEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(60s);
      while (spClient && std::chrono::steady_clock::now() < tpEnd && !spClient->ShouldQuit() && !fnOutcome())
        EXPECT_TRUE(spClient->RunClient());
    }
    for (int i = 0; i < 100 && !fnOutcome(); ++i) std::this_thread::sleep_for(20ms);
    bPeerDone = true;
    peer.join();
    return vecHeard;
  }

  static bool Heard(const std::vector<std::string>& vec, const std::string& s) {
    return std::find(vec.begin(), vec.end(), s) != vec.end();
  }
  static bool HeardPrefix(const std::vector<std::string>& vec, const std::string& s) {
    return std::any_of(vec.begin(), vec.end(), [&](const std::string& e) { return e.rfind(s, 0) == 0; });
  }

  velmora_test::PluginSidePeer m_peer;
  bool m_bOwnService = false;  // the port was free, so the service on it is this test's
  velmora_test::LogCapture m_log;
};

std::string AllLines(const velmora_test::LogCapture& rLog) {
  std::string strAll;
  for (const auto& rLine : rLog.Lines()) strAll += rLine.message + "\n";
  return strAll;
}

TEST_F(GameClientLibrarianTest, TheServiceLetsAnInstalledGamePlayAndAFailingModuleReportsItsCode) {
  struct Case {
    const char* szName;
    const char* szModuleConfig;
    std::string strHeard;
  };
  const std::vector<Case> cases = {
      {"started", "server_status=0,0,1;client_status=0,1", "pocket_started"},
      {"client fails with a code", "server_status=0,0,1;client_status=0,4;client_fail_code=7", "pocket_failed:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Install("test_module_v2");
    m_spModule->Configure(c.szModuleConfig);
    m_log.Clear();
    const std::vector<std::string> vecHeard = Play(velmora_test::PocketDescriptionFor(m_strProduct));
    EXPECT_TRUE(Heard(vecHeard, c.strHeard)) << AllLines(m_log);
    EXPECT_EQ(m_spModule->Count("VX2_StartClient"), 1u);
  }
}

// A product that was never installed is never played: the page hears that the start
// failed, and no module is loaded from anywhere.
TEST_F(GameClientLibrarianTest, ContentThatIsNotInstalledIsNeverPlayed) {
  Install("test_module_v2");
  const std::vector<std::string> vecHeard = Play(velmora_test::PocketDescriptionFor("Never Installed"));
  EXPECT_FALSE(Heard(vecHeard, "pocket_started"));
  EXPECT_TRUE(HeardPrefix(vecHeard, "pocket_failed") || Heard(vecHeard, "pocket_blocked")) << AllLines(m_log);
  EXPECT_EQ(m_spModule->Count("VX2_StartClient"), 0u);
}

}  // namespace
