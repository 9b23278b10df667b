// The game client program (the tests' own build) started as a child for an installed game,
// with the real librarian service answering its play petition and the test playing the
// plug-in: the game starts, its frames arrive as shared surfaces the plug-in can look up, and
// the program ends when told to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "apps/game_client/teardown_watchdog.h"
#include "common/json/json_helpers.h"
#include "core/game_messages/game_client_msg.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "platform/program_paths.h"
#include "tests/core/pocket/pocket_test_support.h"
#include "tests/support/hang_bound.h"
#include "tests/support/helper_process.h"
#include "tests/support/librarian_port.h"
#include "tests/support/plugin_side_peer.h"
#include "velmora_surface.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

using velmora_test::EndLibrarianService;
using velmora_test::LibrarianPortIsFree;
using velmora_test::PluginSidePeer;

class GameClientPlayTest : public velmora_test::InstalledGameTest {
 protected:
  void SetUp() override {
    ASSERT_GT(velmora_test::UseOwnLibrarianPort(), 0);
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    for (const char* sz : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(sz);
    // Both programs take over the test's machine folder, whose content root must exist.
    std::filesystem::create_directories(s_pDir->path() / "machine" / "Brackwater Software");
    setenv(velmora_test::kMachineFolderVar, (s_pDir->path() / "machine").c_str(), 1);
    platform::SetMachineToolkitDirForTesting(std::filesystem::path(VELMORA_CONTENT_LIBRARIAN).parent_path().string());
    ASSERT_TRUE(LibrarianPortIsFree()) << "something else holds the test's librarian port";
    m_bOwnService = true;
    // Any exchange starts the service from the toolkit folder; the child finds it running.
    CLibrarianUserPtr spUser = CLibrarianUser::CreateForClient(-1);
    ASSERT_TRUE(spUser);
    CChangePlanStatus objStatus;
    spUser->RequestPetitionStatus(12345, &objStatus);
    ASSERT_FALSE(LibrarianPortIsFree());

    m_strPort = std::to_string(m_peer.Port());
  }
  void TearDown() override {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_bOwnService) {
      EXPECT_TRUE(EndLibrarianService());
    }
    platform::SetMachineToolkitDirForTesting("");
    unsetenv(velmora_test::kMachineFolderVar);
    unsetenv("VELMORA_TEST_MODULE_CONFIG");
  }

  void StartProgram() {
    m_strErrPath = (s_pDir->path() / ("game_client_" + m_strProduct + ".txt")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, m_strErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string strProgram = VELMORA_GAME_CLIENT_PROGRAM;
    char* argv[] = {strProgram.data(), m_strPort.data(), nullptr};
    ASSERT_EQ(posix_spawn(&m_pid, strProgram.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  std::optional<int> WaitExit(std::chrono::milliseconds tdWait) {
    const auto tpEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(tdWait);
    while (std::chrono::steady_clock::now() < tpEnd) {
      int nStatus = 0;
      if (waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::string ErrorOutput() const { return velmora_test::ReadFile(m_strErrPath); }

  std::string m_strPort;
  std::string m_strErrPath;
  pid_t m_pid = -1;
  bool m_bOwnService = false;
  PluginSidePeer m_peer;
};

TEST_F(GameClientPlayTest, PlaysAnInstalledGameAndSharesItsFrames) {
  Install("test_module_v2");
  // The module in the child reads its settings from the environment.
  setenv("VELMORA_TEST_MODULE_CONFIG", "server_status=0,0,1;client_status=0,1;frame=absent;paint=00ff00", 1);
  StartProgram();
  ASSERT_GT(m_pid, 0);
  ASSERT_EQ(PluginSidePeer::TypeOf(m_peer.Receive(10s)), "client_launched") << ErrorOutput();

  ASSERT_TRUE(m_peer.SendStart(velmora_test::PocketDescriptionFor(m_strProduct), 64, 48));

  ASSERT_EQ(PluginSidePeer::TypeOf(m_peer.Receive(60s)), "pocket_started") << ErrorOutput();
  const json::Object objDraw = m_peer.Receive(10s);
  ASSERT_EQ(PluginSidePeer::TypeOf(objDraw), "draw_iosurface") << ErrorOutput();
  uint64_t uId = 0;
  ASSERT_TRUE(JSON_GetPropValue(objDraw, "io_surface_id", uId));
  ASSERT_GT(uId, 0u);
  ASSERT_LE(uId, UINT32_MAX);

  // The plug-in's look-up of the identifier finds the game's picture.
  VXSurface* pSurface = VXSurfaceLookup(static_cast<uint32_t>(uId));
  ASSERT_NE(pSurface, nullptr);
  EXPECT_EQ(VXSurfaceGetWidth(pSurface), 64);
  EXPECT_EQ(VXSurfaceGetHeight(pSurface), 48);
  const uint8_t aGreen[4] = {0x00, 0xff, 0x00, 0xff};
  const auto* pBase = static_cast<const uint8_t*>(VXSurfaceGetBaseAddress(pSurface));
  const size_t nLast = (static_cast<size_t>(47) * VXSurfaceGetBytesPerRow(pSurface)) + 63 * 4;
  EXPECT_EQ(std::memcmp(pBase, aGreen, 4), 0);
  EXPECT_EQ(std::memcmp(pBase + nLast, aGreen, 4), 0);
  VXSurfaceRelease(pSurface);

  m_peer.Send(R"({"type":"quit"})");
  EXPECT_EQ(WaitExit(60s), 0) << ErrorOutput();
  EXPECT_NE(ErrorOutput().find("Command line: " + m_strPort + "\n"), std::string::npos);
}

// A game module that never returns from starting or stopping its client would keep the
// program for ever: neither the plug-in's quit nor SIGTERM reaches into the call. The
// teardown is bounded: the program names the call and ends with a failure status.
TEST_F(GameClientPlayTest, AModuleCallThatNeverReturnsEndsTheProgramWithFailureAfterItsBound) {
  const struct {
    const char* szBlock;  // the module's call that never returns
    const char* szCall;   // as the program names it
    bool bSigterm;        // ended by SIGTERM rather than the plug-in's quit
  } arrCases[] = {
      {"VX2_StartClient", "StartClient", false},
      {"VX2_StartClient", "StartClient", true},
      {"VX2_StopClient", "StopClient", false},
      {"VX2_StopClient", "StopClient", true},
  };
  for (const auto& c : arrCases) {
    SCOPED_TRACE(std::string(c.szBlock) + (c.bSigterm ? " SIGTERM" : " quit"));
    Install("test_module_v2");
    const std::string strJournal = (s_pDir->path() / ("journal-" + m_strProduct + ".txt")).string();
    setenv("VELMORA_TEST_MODULE_CONFIG",
           ("server_status=0,0,1;client_status=0,1;frame=absent;journal=" + strJournal + ";block=" + c.szBlock).c_str(),
           1);
    m_peer.Rebind();
    m_strPort = std::to_string(m_peer.Port());
    StartProgram();
    ASSERT_GT(m_pid, 0);
    ASSERT_EQ(PluginSidePeer::TypeOf(m_peer.Receive(10s)), "client_launched") << ErrorOutput();
    ASSERT_TRUE(m_peer.SendStart(velmora_test::PocketDescriptionFor(m_strProduct), 64, 48));
    if (std::string(c.szCall) == "StartClient") {
      // The call is under way once the module journaled it.
      const auto tpEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(60s);
      while (velmora_test::ReadFile(strJournal).find("VX2_StartClient") == std::string::npos &&
             std::chrono::steady_clock::now() < tpEnd) {
        m_peer.Drain();
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_NE(velmora_test::ReadFile(strJournal).find("VX2_StartClient"), std::string::npos) << ErrorOutput();
    } else {
      ASSERT_EQ(PluginSidePeer::TypeOf(m_peer.Receive(60s)), "pocket_started") << ErrorOutput();
    }
    if (c.bSigterm)
      kill(m_pid, SIGTERM);
    else
      m_peer.Send(R"({"type":"quit"})");
    const std::optional<int> nStatus = WaitExit(std::chrono::seconds(CTeardownWatchdog::CALL_BOUND) + 30s);
    ASSERT_TRUE(nStatus.has_value()) << ErrorOutput();
    EXPECT_EQ(*nStatus, 1) << ErrorOutput();
    EXPECT_NE(ErrorOutput().find(std::string("The game module's ") + c.szCall + " call has not returned after"),
              std::string::npos)
        << ErrorOutput();
  }
  unsetenv("VELMORA_TEST_MODULE_CONFIG");
}

}  // namespace
