#include "core/game_client/game_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "common/json/json_helpers.h"
#include "tests/support/hang_bound.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

// Plays the plug-in's side of the link: binds a PAIR socket on a free loopback port.
class PluginPeer {
 public:
  PluginPeer() : m_socket(m_context, zmq::socket_type::pair) {
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.bind("tcp://127.0.0.1:*");
    const std::string strEndpoint = m_socket.get(zmq::sockopt::last_endpoint);
    m_nPort = std::stoi(strEndpoint.substr(strEndpoint.rfind(':') + 1));
  }

  int Port() const { return m_nPort; }

  // Closes our end of the link; what was sent still goes out.
  void Close() {
    m_socket.set(zmq::sockopt::linger, 1000);
    m_socket.close();
  }

  void Send(const std::string& strText) {
    zmq::message_t msg(strText.data(), strText.size());
    (void)m_socket.send(msg, zmq::send_flags::none);
  }

  // The next message's "type", or nothing when none arrives within the wait.
  std::optional<std::string> ReceiveType(std::chrono::milliseconds tdWait) {
    zmq::pollitem_t items[] = {{m_socket.handle(), 0, ZMQ_POLLIN, 0}};
    if (zmq::poll(items, 1, velmora_test::HangBound(tdWait)) == 0) return std::nullopt;
    zmq::message_t msg;
    if (!m_socket.recv(msg, zmq::recv_flags::dontwait)) return std::nullopt;
    json::Object obj;
    EXPECT_TRUE(json::Object::FromText(msg.to_string(), obj));
    CBWString strType;
    EXPECT_TRUE(JSON_GetPropValue(obj, "type", strType));
    return std::string(strType.data(), strType.size());
  }

 private:
  zmq::context_t m_context{1};
  zmq::socket_t m_socket;
  int m_nPort = 0;
};

// Whether a loopback TCP connection to the port is still open at its far end (established,
// or closed by the port's side and not yet by the other): read from /proc/net/tcp.
bool HasOpenConnectionTo(int nPort) {
  std::ifstream in("/proc/net/tcp");
  std::string strLine;
  std::getline(in, strLine);  // the header
  while (std::getline(in, strLine)) {
    std::istringstream fields(strLine);
    std::string strSlot, strLocal, strRemote, strState;
    fields >> strSlot >> strLocal >> strRemote >> strState;
    const size_t nColon = strRemote.find(':');
    if (nColon == std::string::npos) continue;
    const bool bToPort = std::stoi(strRemote.substr(nColon + 1), nullptr, 16) == nPort;
    if (bToPort && (strState == "01" || strState == "08")) return true;  // ESTABLISHED, CLOSE_WAIT
  }
  return false;
}

class GameClientTest : public velmora_test::TempDirTest {
 protected:
  // A client of the peer, with the long reply time-out of the program, that has announced
  // itself; empty (and the test failed) otherwise.
  CGameClientPtr LaunchClient() {
    CGameClientPtr spClient = CGameClient::Create(m_peer.Port(), velmora_test::HangBound(8s));
    if (!spClient || !spClient->RunClient() || m_peer.ReceiveType(2000ms) != "client_launched") {
      ADD_FAILURE() << "the client did not announce itself";
      return {};
    }
    return spClient;
  }

  velmora_test::LogCapture m_log;
  PluginPeer m_peer;
};

// Ticks until the predicate holds or the limit passes; the number of ticks it took, or -1.
template <class Pred>
int TickUntil(CGameClient& rClient, Pred pred, std::chrono::milliseconds tdLimit = 5000ms) {
  const auto tpEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(tdLimit);
  for (int nTicks = 0; std::chrono::steady_clock::now() < tpEnd; ++nTicks) {
    if (pred()) return nTicks;
    if (!rClient.RunClient()) return -1;
  }
  return pred() ? 0 : -1;
}

TEST_F(GameClientTest, FirstTickAnnouncesTheClientThenPingsEverySecondAndPongsKeepItAlive) {
  CGameClientPtr spClient = CGameClient::Create(m_peer.Port(), 1500ms);
  ASSERT_TRUE(spClient);
  ASSERT_TRUE(spClient->RunClient());
  // Written in the same tick that connected.
  EXPECT_EQ(m_peer.ReceiveType(2000ms), "client_launched");

  // Answer every ping for three seconds: twice the reply time-out passes without a quit.
  int nPings = 0;
  const auto tpStart = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - tpStart < 3200ms) {
    ASSERT_TRUE(spClient->RunClient());
    if (auto type = m_peer.ReceiveType(0ms)) {
      EXPECT_EQ(*type, "ping");
      ++nPings;
      m_peer.Send(R"({"type":"pong"})");
    }
    ASSERT_FALSE(spClient->ShouldQuit());
  }
  EXPECT_GE(nPings, 2);
  EXPECT_LE(nPings, 4);

  // Then silence: the reply time-out ends the client.
  EXPECT_GE(TickUntil(*spClient, [&] { return spClient->ShouldQuit(); }), 0);
  EXPECT_TRUE(m_log.Contains("Timed out waiting for a reply.  Parent process is likely gone, so quitting."));
}

TEST_F(GameClientTest, HandlesOneMessagePerTickLogsUnknownTypesAndQuitsOnQuit) {
  CGameClientPtr spClient = LaunchClient();
  ASSERT_TRUE(spClient);

  m_peer.Send(R"({"type":"first"})");
  m_peer.Send(R"({"type":"second"})");
  m_peer.Send(R"({"type":"Quit"})");
  m_peer.Send(R"({"type":"mouse_move","x":1,"y":2})");  // no game yet: dropped
  m_peer.Send(R"({"type":"quit"})");
  ASSERT_GE(TickUntil(*spClient, [&] { return m_log.ContainsSubstring("'first'"); }), 0);
  EXPECT_FALSE(m_log.ContainsSubstring("'second'"));
  ASSERT_TRUE(spClient->RunClient());
  EXPECT_TRUE(m_log.Contains("Unknown message type 'second'"));
  EXPECT_FALSE(spClient->ShouldQuit());
  ASSERT_TRUE(spClient->RunClient());
  EXPECT_TRUE(m_log.Contains("Unknown message type 'Quit'"));
  ASSERT_TRUE(spClient->RunClient());
  EXPECT_FALSE(spClient->ShouldQuit());
  ASSERT_TRUE(spClient->RunClient());
  EXPECT_TRUE(spClient->ShouldQuit());
}

TEST_F(GameClientTest, AnEmptyDescriptionFailsTheStartWithoutAPetition) {
  CGameClientPtr spClient = LaunchClient();
  ASSERT_TRUE(spClient);

  m_peer.Send(R"({"type":"start_pocket","vpd":"","width":640,"height":480,"fullscreen":false,"render_parent":0})");
  ASSERT_GE(TickUntil(*spClient, [&] { return spClient->ShouldQuit(); }), 0);
  EXPECT_TRUE(m_log.ContainsSubstring("StartIncrementalLoad"));
  EXPECT_EQ(spClient->GetChangeState(), CHANGE_STATE_UNKNOWN);  // no petition filed
  EXPECT_EQ(spClient->GetPocket(), nullptr);
  // The page learns that the game will not start; the client then ends.
  spClient.reset();
  EXPECT_EQ(m_peer.ReceiveType(2000ms), "pocket_failed");
}

TEST_F(GameClientTest, MessagesQueuedBeforeTheEndStillReachThePeer) {
  {
    CGameClientPtr spClient = LaunchClient();
    ASSERT_TRUE(spClient);
    CGCMsg_PocketFailed msg;
    msg.m_nFailCode = 7;
    ASSERT_TRUE(spClient->SendMessage(msg));
  }
  EXPECT_EQ(m_peer.ReceiveType(2000ms), "pocket_failed");
}

// The page's last words reach the client also when the page has closed its end of the link
// before the client read them: a page that quits and closes at once is heard.
TEST_F(GameClientTest, AQuitSentJustBeforeThePageClosesTheLinkStillEndsTheClient) {
  CGameClientPtr spClient = LaunchClient();
  ASSERT_TRUE(spClient);

  m_peer.Send(R"({"type":"quit"})");
  m_peer.Close();
  // The client is not run until its end of the connection has gone too.
  const auto tpClosed = std::chrono::steady_clock::now() + velmora_test::HangBound(10s);
  while (HasOpenConnectionTo(m_peer.Port()) && std::chrono::steady_clock::now() < tpClosed)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(HasOpenConnectionTo(m_peer.Port()));

  EXPECT_GE(TickUntil(*spClient, [&] { return spClient->ShouldQuit(); }), 0);
  EXPECT_FALSE(m_log.ContainsSubstring("Timed out waiting for a reply."));
}

// A page that answers from a thread of its own, as the plug-in does, while the client is
// not run: each ping gets a few mouse moves (no game: dropped), then the pong, then a
// message of unknown type "answered" (logged once the client reads it), until it goes silent.
class AnsweringPage {
 public:
  AnsweringPage() : m_thread([this] { Serve(); }) {}
  ~AnsweringPage() {
    m_bEnd = true;
    m_thread.join();
  }
  int Port() const { return m_peer.Port(); }
  int Pings() const { return m_nPings.load(); }
  void GoSilent() { m_bSilent = true; }

 private:
  void Serve() {
    while (!m_bEnd.load()) {
      const std::optional<std::string> type = m_peer.ReceiveType(10ms);
      if (type != "ping" || m_bSilent.load()) continue;
      ++m_nPings;
      for (int n = 0; n < 3; ++n) m_peer.Send(R"({"type":"mouse_move","x":1,"y":2})");
      m_peer.Send(R"({"type":"pong"})");
      m_peer.Send(R"({"type":"answered"})");
    }
  }

  PluginPeer m_peer;
  std::atomic<int> m_nPings{0};
  std::atomic<bool> m_bSilent{false};
  std::atomic<bool> m_bEnd{false};
  std::thread m_thread;
};

// Time in which the client did not run (a long call into the module, a starved process) is
// not the page's silence: after it the client reads what the page sent meanwhile and pings
// again before judging the page, whether the stretch began with its ping answered or with a
// ping whose pong then waited behind other messages. A page that is silent still ends it.
TEST_F(GameClientTest, TheClientsOwnBusyTimeNeverPassesForASilentPage) {
  const auto kReplyTimeout = velmora_test::HangBound(1500ms);
  const struct {
    const char* szName;
    bool bPingWaiting;
  } arrCases[] = {{"no ping waiting", false}, {"a ping waiting", true}};
  for (const auto& c : arrCases) {
    SCOPED_TRACE(c.szName);
    m_log.Clear();
    AnsweringPage page;
    CGameClientPtr spClient = CGameClient::Create(page.Port(), kReplyTimeout);
    ASSERT_TRUE(spClient);
    if (c.bPingWaiting) {
      // Not run from the moment the page has the ping: its answer waits on the link.
      ASSERT_GE(TickUntil(*spClient, [&] { return page.Pings() == 1; }), 0);
    } else {
      ASSERT_GE(TickUntil(*spClient, [&] { return m_log.ContainsSubstring("'answered'"); }), 0);
    }
    // The busy stretch itself: the client is not run for longer than its reply time-out.
    std::this_thread::sleep_for(kReplyTimeout + 1s);
    const int nPingsBefore = page.Pings();
    ASSERT_GE(TickUntil(*spClient, [&] { return page.Pings() >= nPingsBefore + 2 || spClient->ShouldQuit(); }), 0);
    EXPECT_FALSE(spClient->ShouldQuit()) << "quit after " << page.Pings() - nPingsBefore << " pings";
    EXPECT_FALSE(m_log.ContainsSubstring("Timed out waiting for a reply."));

    page.GoSilent();
    EXPECT_GE(TickUntil(*spClient, [&] { return spClient->ShouldQuit(); }), 0);
    EXPECT_TRUE(m_log.Contains("Timed out waiting for a reply.  Parent process is likely gone, so quitting."));
  }
}

}  // namespace
