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
#include "tests/support/helper_process.h"
#include "tests/support/librarian_port.h"
#include "tests/support/log_capture.h"

using namespace std::chrono_literals;

namespace {

using velmora_test::EndLibrarianService;
using velmora_test::LibrarianPortIsFree;

class GameClientLibrarianTest : public velmora_test::InstalledGameTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    for (const char* sz : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(sz);
    // The service the client starts takes over the test's machine folder.
    setenv(velmora_test::kMachineFolderVar, (s_pDir->path() / "machine").c_str(), 1);
    platform::SetMachineToolkitDirForTesting(std::filesystem::path(VELMORA_CONTENT_LIBRARIAN).parent_path().string());
    if (!LibrarianPortIsFree()) {
      GTEST_SKIP() << "something else holds port 11112";
    }
    m_bOwnService = true;
  }

  // A fresh plug-in side on a new port for each game: a PAIR socket takes one peer.
  void BindPeer() {
    m_socket = zmq::socket_t(m_context, zmq::socket_type::pair);
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.bind("tcp://127.0.0.1:*");
    const std::string strEndpoint = m_socket.get(zmq::sockopt::last_endpoint);
    m_nPort = std::stoi(strEndpoint.substr(strEndpoint.rfind(':') + 1));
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

  // A description of the installed product, or of one that was never installed.
  std::string Vpd(const std::string& strProduct) const {
    return "<pocket id=\"pocket-1\"><product file=\"" + strProduct + "/product.xml\" name=\"" + strProduct +
           "\" release=\"1.0\"/><playable owner=\"o\" type=\"standard\" name=\"main\" version=\"1\"/>"
           "<options locale=\"en\"/><server/><client user-id=\"u1\" width=\"100\" height=\"100\" "
           "fullscreen=\"false\"/></pocket>";
  }

  void SendStart(const std::string& strVpd) {
    CGCMsg_StartPocket msg;
    msg.m_strVpdData = CBWString(strVpd.data(), strVpd.size());
    msg.m_nWidth = 320;
    msg.m_nHeight = 240;
    json::Object obj;
    ASSERT_TRUE(msg.ToJSON(obj));
    const std::string strText = obj.ToText();
    (void)m_socket.send(zmq::buffer(strText), zmq::send_flags::none);
  }

  // What the peer heard, as "type" or "type:failCode"; pings are answered.
  void Drain(std::vector<std::string>& rvecHeard) {
    zmq::message_t msg;
    while (m_socket.recv(msg, zmq::recv_flags::dontwait)) {
      json::Object obj;
      CBWString strType;
      ASSERT_TRUE(json::Object::FromText(msg.to_string(), obj));
      ASSERT_TRUE(JSON_GetPropValue(obj, "type", strType));
      std::string strEntry(strType.data(), strType.size());
      int32_t nCode = 0;
      if (JSON_HasProperty(obj, "failCode") && JSON_GetPropValue(obj, "failCode", nCode))
        strEntry += ":" + std::to_string(nCode);
      rvecHeard.push_back(strEntry);
      if (strEntry == "ping") {
        const std::string strPong = R"({"type":"pong"})";
        (void)m_socket.send(zmq::buffer(strPong), zmq::send_flags::none);
      }
    }
  }

  // Starts the game of the description and ticks until the peer hears one of the outcomes
  // (or the client ends); everything heard, also what the client wrote as it ended. The
  // peer runs on a thread of its own, as the plug-in does, since the client's tick waits
  // for the librarian while it keeps the link answered.
  std::vector<std::string> Play(const std::string& strVpd) {
    std::vector<std::string> vecHeard;
    BindPeer();
    std::mutex mutexHeard;
    std::atomic<bool> bPeerDone{false};
    std::thread peer([&] {
      bool bSent = false;
      while (!bPeerDone) {
        std::vector<std::string> vecNew;
        Drain(vecNew);
        std::lock_guard<std::mutex> lock(mutexHeard);
        vecHeard.insert(vecHeard.end(), vecNew.begin(), vecNew.end());
        if (!bSent && Heard(vecHeard, "client_launched")) {
          SendStart(strVpd);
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
      CGameClientPtr spClient = CGameClient::Create(m_nPort, 8s);
      EXPECT_TRUE(spClient);
      const auto tpEnd = std::chrono::steady_clock::now() + 60s;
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

  zmq::context_t m_context{1};
  zmq::socket_t m_socket{m_context, zmq::socket_type::pair};
  int m_nPort = 0;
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
    const std::vector<std::string> vecHeard = Play(Vpd(m_strProduct));
    EXPECT_TRUE(Heard(vecHeard, c.strHeard)) << AllLines(m_log);
    EXPECT_EQ(m_spModule->Count("VX2_StartClient"), 1u);
  }
}

// A product that was never installed is never played: the page hears that the start
// failed, and no module is loaded from anywhere.
TEST_F(GameClientLibrarianTest, ContentThatIsNotInstalledIsNeverPlayed) {
  Install("test_module_v2");
  const std::vector<std::string> vecHeard = Play(Vpd("Never Installed"));
  EXPECT_FALSE(Heard(vecHeard, "pocket_started"));
  EXPECT_TRUE(HeardPrefix(vecHeard, "pocket_failed") || Heard(vecHeard, "pocket_blocked")) << AllLines(m_log);
  EXPECT_EQ(m_spModule->Count("VX2_StartClient"), 0u);
}

}  // namespace
