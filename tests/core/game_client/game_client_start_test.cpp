// The game client's start of a game: the play petition at a stand-in librarian on the
// librarian's port, the pocket from installed test content, and what the plug-in side hears.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "common/json/json_helpers.h"
#include "core/game_client/game_client.h"
#include "core/velmora_lib.h"
#include "tests/core/pocket/pocket_test_support.h"
#include "tests/support/librarian_engine_host.h"
#include "tests/support/librarian_test_server.h"
#include "tests/support/log_capture.h"

using namespace std::chrono_literals;

namespace {

class GameClientStartTest : public velmora_test::InstalledGameTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    m_spHost = velmora_test::CLibrarianEngineHost::Create();
    ASSERT_TRUE(m_server.Start(velmora_test::LibrarianHandler(m_spHost), "tcp://127.0.0.1:11112"));
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.bind("tcp://127.0.0.1:*");
    const std::string strEndpoint = m_socket.get(zmq::sockopt::last_endpoint);
    m_nPort = std::stoi(strEndpoint.substr(strEndpoint.rfind(':') + 1));
  }
  void TearDown() override { m_server.Stop(); }

  void ScriptState(ChangeState eState) {
    m_spHost->SetStatusScript([eState](const velmora_test::FiledPetition&, int) {
      CChangePlanStatus objStatus;
      objStatus.SetState(eState);
      return objStatus;
    });
  }

  std::string Vpd() const {
    return "<pocket id=\"pocket-1\"><product file=\"" + m_strProduct + "/product.xml\" name=\"" + m_strProduct +
           "\" release=\"1.0\"/><playable owner=\"o\" type=\"standard\" name=\"main\" version=\"1\"/>"
           "<options locale=\"en\"/><server/><client user-id=\"u1\" width=\"100\" height=\"100\" "
           "fullscreen=\"false\"/></pocket>";
  }

  void SendStart() {
    json::Object obj;
    CGCMsg_StartPocket msg;
    const std::string strVpd = Vpd();
    msg.m_strVpdData = CBWString(strVpd.data(), strVpd.size());
    msg.m_nWidth = 640;
    msg.m_nHeight = 480;
    ASSERT_TRUE(msg.ToJSON(obj));
    const std::string strText = obj.ToText();
    (void)m_socket.send(zmq::buffer(strText), zmq::send_flags::none);
  }

  // Every message the peer has received so far, as "type" or "type:failCode".
  std::vector<std::string> Drain() {
    std::vector<std::string> vecTypes;
    zmq::message_t msg;
    while (m_socket.recv(msg, zmq::recv_flags::dontwait)) {
      json::Object obj;
      CBWString strType;
      EXPECT_TRUE(json::Object::FromText(msg.to_string(), obj));
      EXPECT_TRUE(JSON_GetPropValue(obj, "type", strType));
      std::string strEntry(strType.data(), strType.size());
      int32_t nCode = 0;
      if (JSON_HasProperty(obj, "failCode") && JSON_GetPropValue(obj, "failCode", nCode))
        strEntry += ":" + std::to_string(nCode);
      vecTypes.push_back(strEntry);
      if (strEntry == "ping") {
        const std::string strPong = R"({"type":"pong"})";
        (void)m_socket.send(zmq::buffer(strPong), zmq::send_flags::none);
      }
    }
    return vecTypes;
  }

  // Ticks (answering pings) until the peer heard the type or the client quits; all heard.
  std::vector<std::string> RunUntilHeard(CGameClient& rClient, const std::string& strType,
                                         std::chrono::milliseconds tdLimit = 20s) {
    std::vector<std::string> vecHeard;
    const auto tpEnd = std::chrono::steady_clock::now() + tdLimit;
    while (std::chrono::steady_clock::now() < tpEnd && !rClient.ShouldQuit()) {
      EXPECT_TRUE(rClient.RunClient());
      for (const std::string& s : Drain()) vecHeard.push_back(s);
      if (std::find(vecHeard.begin(), vecHeard.end(), strType) != vecHeard.end()) break;
    }
    return vecHeard;
  }

  std::shared_ptr<velmora_test::CLibrarianEngineHost> m_spHost;
  velmora_test::CLibrarianTestServer m_server;
  zmq::context_t m_context{1};
  zmq::socket_t m_socket{m_context, zmq::socket_type::pair};
  int m_nPort = 0;
  velmora_test::LogCapture m_log;
};

std::string AllLines(const velmora_test::LogCapture& rLog) {
  std::string strAll;
  for (const auto& rLine : rLog.Lines()) strAll += rLine.message + "\n";
  return strAll;
}

bool Contains(const std::vector<std::string>& vec, const std::string& s) {
  return std::find(vec.begin(), vec.end(), s) != vec.end();
}

TEST_F(GameClientStartTest, HeldPlayLocksStartTheGameAndInputReachesIt) {
  Install("test_module_v2");
  m_spModule->Configure("server_status=0,0,1;client_status=0,1");
  ScriptState(CHANGE_STATE_IN_PROGRESS);
  CGameClientPtr spClient = CGameClient::Create(m_nPort, 8s);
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
  (void)m_socket.send(zmq::buffer(strKey), zmq::send_flags::none);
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
      {"blocked", CHANGE_STATE_BLOCKED, "", "pocket_blocked", "Can't play: "},
      {"error", CHANGE_STATE_ERROR, "", "pocket_failed:0", "Can't play, in unexpected state: ERROR"},
      {"client fails", CHANGE_STATE_IN_PROGRESS, "server_status=0,0,1;client_status=0,4", "pocket_failed:0",
       "Pocket failed to start. Error: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Install("test_module_v2");
    m_spModule->Configure(c.szModuleConfig);
    ScriptState(c.eState);
    m_log.Clear();
    std::vector<std::string> vecHeard;
    {
      CGameClientPtr spClient = CGameClient::Create(m_nPort, 8s);
      ASSERT_TRUE(spClient);
      ASSERT_TRUE(Contains(RunUntilHeard(*spClient, "client_launched"), "client_launched"));
      SendStart();
      vecHeard = RunUntilHeard(*spClient, c.strHeard);
      EXPECT_TRUE(spClient->ShouldQuit());
    }
    // What was queued with the quit flag goes out, at the latest as the client ends.
    for (int i = 0; i < 100 && !Contains(vecHeard, c.strHeard); ++i) {
      for (const std::string& s : Drain()) vecHeard.push_back(s);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(Contains(vecHeard, c.strHeard));
    EXPECT_TRUE(m_log.ContainsSubstring(c.strLogged)) << AllLines(m_log);
  }
}

// The page keeps hearing from the client while the librarian takes longer than the reply
// time-out, and hears that the start failed when the page itself stops answering.
TEST_F(GameClientStartTest, ALongPetitionKeepsTheLinkAnswered) {
  Install("test_module_v2");
  ScriptState(CHANGE_STATE_READY_TO_START);
  CGameClientPtr spClient = CGameClient::Create(m_nPort, 2s);
  ASSERT_TRUE(spClient);
  ASSERT_TRUE(Contains(RunUntilHeard(*spClient, "client_launched"), "client_launched"));
  SendStart();
  // Answer the pings from another thread while the client waits inside its tick.
  std::atomic<int> nPings{0};
  std::thread peer([&] {
    const auto tpEnd = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < tpEnd) {
      for (const std::string& s : Drain())
        if (s == "ping") ++nPings;
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto tpStart = std::chrono::steady_clock::now();
  while (!spClient->ShouldQuit() && std::chrono::steady_clock::now() - tpStart < 20s) spClient->RunClient();
  peer.join();
  EXPECT_TRUE(spClient->ShouldQuit());
  // Pinged and answered for four seconds, twice the reply time-out, before the silence.
  EXPECT_GE(nPings.load(), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - tpStart, 4s);
  spClient.reset();
  std::vector<std::string> vecHeard;
  for (int i = 0; i < 100 && !Contains(vecHeard, "pocket_failed:0"); ++i) {
    zmq::message_t msg;
    while (m_socket.recv(msg, zmq::recv_flags::dontwait)) {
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
