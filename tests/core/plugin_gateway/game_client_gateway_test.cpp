// The plug-in's end of the game-client link against a test peer: the gateway binds, starts
// a stand-in game client program (a script that records its arguments) and the test plays
// the game client on a PAIR socket of its own.
#include "core/plugin_gateway/game_client_gateway.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "common/json/json.h"
#include "core/plugin_gateway/pocket_status_text.h"
#include "platform/program_paths.h"
#include "platform/render/shared_surface.h"
#include "platform/render/vl_compositor.h"
#include "tests/support/hang_bound.h"
#include "tests/support/log_capture.h"
#include "tests/support/many_part_message.h"
#include "tests/support/own_port.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

// Keeps the states the gateway reports, in order, as ints so that a failed comparison prints plain
// numbers. The gateway works through its messages while the test thread waits or sleeps, so the
// list is written and read from different threads and needs the mutex.
class RecordingObserver : public CGameClientGateway::CObserver {
 public:
  bool OnStateChanged(CGameClientGateway*, GameClientState eState) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecStates.push_back(static_cast<int>(eState));
    return true;
  }
  // Returns a copy made under the lock, so the caller can compare it while the gateway goes on
  // reporting.
  std::vector<int> States() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecStates;
  }

 private:
  std::mutex m_mutex;
  std::vector<int> m_vecStates;
};

// Polls the condition every 5 ms until it holds or the limit, stretched by HangBound(), runs out.
// The condition runs on the calling thread, so what it reads from the gateway must be readable
// while the gateway is at work.
bool WaitFor(const std::function<bool()>& fnDone, std::chrono::milliseconds tdLimit = 10s) {
  const auto tpEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(tdLimit);
  while (std::chrono::steady_clock::now() < tpEnd) {
    if (fnDone()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return fnDone();
}

// Surrounds the gateway with things the test controls: a program directory holding a script in
// place of the game client, a block of ports, and a PAIR socket that plays the client's side. Most
// tests call Start() or Launch(), then drive the link with Send() and Receive() and watch the
// state with WaitFor().
class GameClientGatewayTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const std::filesystem::path pathPrograms = root() / "programs";
    m_pathLaunches = root() / "launches.txt";
    // The script appends one line per run, the argument count and then the arguments. A start with
    // port 21900 gives "1:21900", so a second start would show up as a second line.
    m_dir->WriteFile("programs/velmora_game_client",
                     "#!/bin/sh\necho \"$#:$*\" >> '" + m_pathLaunches.string() + "'\n");
    // The script needs its execute bits, or the gateway could not start it as a program.
    chmod((pathPrograms / "velmora_game_client").c_str(), 0755);
    platform::SetExecutableDirForTesting(pathPrograms.string());
    // Game ports of this test's own, where no game client of another test may still be
    // reconnecting to the page that started it.
    m_nFirstPort = velmora_test::UseOwnGamePorts();
    ASSERT_GT(m_nFirstPort, 0);
    CGameClientGateway::SetNextGamePortForTesting(m_nFirstPort);
    // With no linger, closing the socket drops unsent messages; otherwise ending the context could
    // block on a gateway that no longer reads them.
    m_peer.set(zmq::sockopt::linger, 0);
  }
  void TearDown() override {
    // The gateway goes first, while the program directory override and the temporary folder are
    // still in place. The launch time-out and the executable directory are set through static
    // calls and outlive the fixture, so they are put back for the tests that follow.
    m_spGateway.reset();
    CGameClientGateway::SetLaunchTimeoutForTesting(CGameClientGateway::kLaunchTimeout);
    platform::SetExecutableDirForTesting(std::nullopt);
    TempDirTest::TearDown();
  }

  // Creates the gateway and connects the test's peer to its port. The gateway's time-out for a
  // silent game client is scaled as the test's bounds are: a slow peer is not a gone one.
  void Start(const std::string& strVpd, int nWidth = 640, int nHeight = 480, bool bFullscreen = false, int nPort = -1,
             CGameClientGateway::Duration tdTimeout = 8s) {
    m_spObserver = std::make_shared<RecordingObserver>();
    m_spGateway = CGameClientGateway::Create(CBWString(strVpd.data(), strVpd.size()), nWidth, nHeight, bFullscreen,
                                             nullptr, m_spObserver, nPort, velmora_test::HangBound(tdTimeout));
    // A failed ASSERT in this helper returns from Start() alone; the calling test carries on.
    ASSERT_TRUE(m_spGateway);
    // The port is negative until the gateway has bound one, and the peer needs the number to
    // connect.
    ASSERT_TRUE(WaitFor([&] { return m_spGateway->GetPort() >= 0; })) << "no port bound";
    m_peer.connect("tcp://127.0.0.1:" + std::to_string(m_spGateway->GetPort()));
  }

  // Ends the gateway and gives the test a fresh peer, for a table's next case.
  void EndGateway() {
    // The order matters: the gateway ends while its peer still exists, and then the peer is
    // replaced. A closed socket cannot be used again, so the next case gets a new one, which needs
    // its linger set anew.
    m_spGateway.reset();
    m_peer.close();
    m_peer = zmq::socket_t(m_context, zmq::socket_type::pair);
    m_peer.set(zmq::sockopt::linger, 0);
  }

  // Works right after Start() even if the connection is still being made, as ZeroMQ queues
  // messages on a connecting socket.
  void Send(const std::string& strText) { (void)m_peer.send(zmq::buffer(strText), zmq::send_flags::none); }

  // The next message from the gateway, or nothing within the limit.
  std::optional<json::Value> Receive(std::chrono::milliseconds tdLimit = 5s) {
    zmq::pollitem_t item{m_peer.handle(), 0, ZMQ_POLLIN, 0};
    // Zero means the time ran out and a negative value an error; both come back as no message.
    if (zmq::poll(&item, 1, velmora_test::HangBound(tdLimit)) <= 0) return std::nullopt;
    zmq::message_t msg;
    if (!m_peer.recv(msg, zmq::recv_flags::dontwait)) return std::nullopt;
    return json::Value::parse(msg.to_string());
  }

  // The file first appears when the script runs, so a missing file means no launch so far.
  std::string Launches() const {
    return std::filesystem::exists(m_pathLaunches) ? velmora_test::ReadFile(m_pathLaunches) : "";
  }

  // Runs the launch and start handshake; the gateway is then LAUNCHED.
  json::Value Launch(const std::string& strVpd = "<pocket/>") {
    Start(strVpd);
    Send(R"({"type":"client_launched"})");
    // The start message is the gateway's answer to client_launched. Taking it off the socket here
    // means that the next Receive() in a test sees what the test itself caused.
    const std::optional<json::Value> start = Receive();
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void; the caller gets an
    // empty value if no message came.
    EXPECT_TRUE(start.has_value());
    return start.value_or(json::Value());
  }

  // Declared first and so destroyed last: it is capturing before SetUp() runs and outlives the
  // gateway.
  velmora_test::LogCapture m_log;
  std::filesystem::path m_pathLaunches;
  std::shared_ptr<RecordingObserver> m_spObserver;
  CGameClientGatewayPtr m_spGateway;
  // Must stay above m_peer. Members are destroyed in reverse order, and ending a ZeroMQ context
  // waits until its sockets are closed.
  zmq::context_t m_context{1};
  int m_nFirstPort = -1;  // the test's own block of game ports
  zmq::socket_t m_peer{m_context, zmq::socket_type::pair};
};

TEST_F(GameClientGatewayTest, LaunchesOneClientAndHandsItTheDescriptionVerbatim) {
  // Quotes, a backslash, a line feed, CRLF and a two-byte UTF-8 letter are what JSON escaping or a
  // text conversion could change; the description must arrive byte for byte.
  const std::string strVpd = "<?xml version=\"1.0\"?>\n<pocket id=\"p\">\xc3\xa9 \"quoted\" \\ & <x/>\r\n</pocket>";
  Start(strVpd, 640, 480, true);
  // The state follows the client's own message and not the start of its process, so it is still
  // NOT_LAUNCHED here.
  EXPECT_EQ(m_spGateway->GetClientState(), GAME_CLIENT_NOT_LAUNCHED);
  ASSERT_TRUE(WaitFor([&] { return !Launches().empty(); }));
  EXPECT_EQ(Launches(), "1:" + std::to_string(m_spGateway->GetPort()) + "\n");

  Send(R"({"type":"client_launched"})");
  const std::optional<json::Value> start = Receive();
  ASSERT_TRUE(start.has_value());
  // Collected in the order they arrive, so the comparison checks the order of the keys as well as
  // their names.
  std::vector<std::string> vecKeys;
  for (const auto& item : start->items()) vecKeys.push_back(item.key());
  EXPECT_EQ(vecKeys, (std::vector<std::string>{"type", "vpd", "width", "height", "fullscreen", "render_parent"}));
  EXPECT_EQ((*start)["type"], "start_pocket");
  EXPECT_EQ((*start)["vpd"].get<std::string>(), strVpd);
  EXPECT_EQ((*start)["width"], 640);
  EXPECT_EQ((*start)["height"], 480);
  EXPECT_EQ((*start)["fullscreen"], true);
  EXPECT_EQ((*start)["render_parent"], 0);
  EXPECT_EQ(m_spGateway->GetClientState(), GAME_CLIENT_LAUNCHED);
  EXPECT_EQ(m_spObserver->States(), std::vector<int>{GAME_CLIENT_LAUNCHED});

  // Each ping gets exactly one pong.
  Send(R"({"type":"ping"})");
  Send(R"({"type":"ping"})");
  for (int i = 0; i < 2; ++i) {
    const std::optional<json::Value> pong = Receive();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(*pong, json::Value::parse(R"({"type":"pong"})"));
  }
  EXPECT_FALSE(Receive(200ms).has_value());

  // Releasing the gateway ends the link with "quit"; the program was started once.
  const int nPort = m_spGateway->GetPort();
  m_spGateway.reset();
  // The peer socket outlives the gateway, so the message sent while it was being released can
  // still be read here.
  const std::optional<json::Value> quit = Receive();
  ASSERT_TRUE(quit.has_value());
  EXPECT_EQ((*quit)["type"], "quit");
  EXPECT_EQ(Launches(), "1:" + std::to_string(nPort) + "\n");
}

TEST_F(GameClientGatewayTest, QueuedInputGoesOutWhileTheGameClientIsSilent) {
  Launch();
  // No ping or frame comes from the peer: the queued messages must still leave at once.
  ASSERT_TRUE(m_spGateway->SetWindowSize(800, 600, true));
  CGCMsg_KeyPress objKey;
  // The values are key code, character and modifiers in that order, as the expected JSON below
  // shows.
  objKey.m_objEvent = CGCInputKey{36, 65, 2};
  ASSERT_TRUE(m_spGateway->SendMessage(objKey));
  // Messages leave in the order they were queued, so the resize must come before the key.
  const std::optional<json::Value> resized = Receive(2s);
  const std::optional<json::Value> key = Receive(2s);
  ASSERT_TRUE(resized.has_value());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*resized, json::Value::parse(R"({"type":"window_resized","width":800,"height":600,"fullscreen":true})"));
  EXPECT_EQ(*key, json::Value::parse(R"({"type":"key_press","key_code":36,"character":65,"modifiers":2})"));
  EXPECT_TRUE(m_log.Contains("Updating window to 800x600 fullscreen=1"));
}

TEST_F(GameClientGatewayTest, OutcomesSetTheStateAndKeepTheLastFailCode) {
  Launch();
  struct Step {
    const char* szMessage;
    GameClientState eState;
    int nFailCode;
  };
  // The steps build on each other on one gateway, so their order counts. The 14 from the first
  // stays through the failure with code 0 and through the blocked and started states, which carry
  // no code.
  const Step kSteps[] = {
      {R"({"type":"pocket_failed","failCode":14})", GAME_CLIENT_POCKET_FAILED, 14},
      {R"({"type":"pocket_failed","failCode":0})", GAME_CLIENT_POCKET_FAILED, 14},  // 0 keeps the code
      {R"({"type":"pocket_blocked"})", GAME_CLIENT_POCKET_BLOCKED, 14},
      {R"({"type":"pocket_started"})", GAME_CLIENT_POCKET_STARTED, 14},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.szMessage);
    Send(step.szMessage);
    EXPECT_TRUE(WaitFor([&] { return m_spGateway->GetClientState() == step.eState; }));
    EXPECT_EQ(m_spGateway->GetFailCode(), step.nFailCode);
  }
  // A repeated state calls no observer.
  EXPECT_EQ(m_spObserver->States(), (std::vector<int>{GAME_CLIENT_LAUNCHED, GAME_CLIENT_POCKET_FAILED,
                                                      GAME_CLIENT_POCKET_BLOCKED, GAME_CLIENT_POCKET_STARTED}));
}

TEST_F(GameClientGatewayTest, BadMessagesAreDroppedAndTheLinkContinues) {
  Launch();
  // The parts of a case go out together as one message. The last case opens with a failure that
  // would be valid by itself, and key_press is a message the gateway sends and does not accept.
  const struct {
    std::string strName;
    std::vector<std::string> vecParts;
    std::string strLogged;
  } kCases[] = {
      {"not json at all", {"not json at all"}, "Error parsing response"},
      {"no type", {R"({"no_type":1})"}, "JSON_GetPropValue(rMessage, \"type\", strType)"},
      {"Pong", {R"({"type":"Pong"})"}, "Unknown or unexpected message type 'Pong'"},
      {"key_press",
       {R"({"type":"key_press","key_code":1,"character":2,"modifiers":3})"},
       "Unknown or unexpected message type 'key_press'"},
      {"text fail code", {R"({"type":"pocket_failed","failCode":"x"})"}, "FromJSON"},
      {"draw_iosurface without id", {R"({"type":"draw_iosurface"})"}, "FromJSON"},
      // Far beyond the part limit in all (link_socket_options.h), and refused whole: the
      // failure in its first part changes nothing.
      {"many parts, the first a failure", velmora_test::ManyPartMessage(R"({"type":"pocket_failed","failCode":14})"),
       "Refused a message of " + std::to_string(velmora_test::kManyParts) + " parts from the game client"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.strName);
    velmora_test::SendParts(m_peer, c.vecParts);
    // The ping marks the end of the case. Messages are handled in order, so its pong shows that
    // the bad one has been dealt with and that the link still works.
    Send(R"({"type":"ping"})");
    const std::optional<json::Value> pong = Receive();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ((*pong)["type"], "pong");
    EXPECT_TRUE(m_log.ContainsSubstring(c.strLogged));
  }
  // Checked after all the cases: had the failure in the many-part message been applied, the state
  // would be POCKET_FAILED and the code 14. The draw notice without an id must not have made a
  // layer either.
  EXPECT_EQ(m_spGateway->GetClientState(), GAME_CLIENT_LAUNCHED);
  EXPECT_EQ(m_spGateway->GetFailCode(), 0);
  EXPECT_EQ(m_spGateway->GetSurfaceLayer(), nullptr);
}

TEST_F(GameClientGatewayTest, FramesShowTheSurfaceUnscaledRowsReversedOnWhite) {
  // A 4 x 3 surface in an 6 x 5 page: every pixel its own colour.
  int nError = 0;
  std::unique_ptr<platform::SharedSurface> spSurface = platform::SharedSurface::Create(4, 3, nError);
  ASSERT_TRUE(spSurface) << nError;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Rows are found through GetBytesPerRow(), as a surface may pad them beyond 4 bytes times
      // the width. The bytes of a pixel are blue, green, red, alpha; the one at x 3, y 2 gets blue
      // 30 and green 70.
      uint8_t* p = spSurface->GetBaseAddress() + y * spSurface->GetBytesPerRow() + x * 4;
      p[0] = static_cast<uint8_t>(10 * x);       // blue
      p[1] = static_cast<uint8_t>(50 + 10 * y);  // green
      p[2] = 200;                                // red
      p[3] = 255;
    }
  }
  Start("<pocket/>", 6, 5);
  std::shared_ptr<vl::CLayer> spPage = vl::CLayer::Create();
  spPage->SetFrame(vl::RectF(0, 0, 6, 5));
  m_spGateway->SetPageLayer(spPage);

  const std::string strDraw = R"({"type":"draw_iosurface","io_surface_id":)" + std::to_string(spSurface->GetId()) + "}";
  Send(strDraw);
  // The same id a second time must be taken as a redraw of the known surface, so "New surface!" is
  // logged once.
  Send(strDraw);
  ASSERT_TRUE(WaitFor([&] {
    auto spLayer = m_spGateway->GetSurfaceLayer();
    return spLayer && spLayer->HasSurface();
  }));
  Send(R"({"type":"ping"})");
  ASSERT_TRUE(Receive().has_value());  // both notices handled before the ping
  const std::string strNew = "New surface! id=" + std::to_string(spSurface->GetId());
  size_t nNewLines = 0;
  for (const auto& line : m_log.Lines()) nNewLines += line.message == strNew ? 1 : 0;
  EXPECT_EQ(nNewLines, 1u);

  const auto spLayer = m_spGateway->GetSurfaceLayer();
  EXPECT_EQ(spLayer->GetSuperlayer(), spPage);
  EXPECT_EQ(spLayer->GetSurfaceId(), spSurface->GetId());
  vl::CCompositor objCompositor(spPage);
  bool bChanged = false;
  const vl::CImage& image = objCompositor.Compose(bChanged);
  ASSERT_EQ(image.nWidth, 6);
  ASSERT_EQ(image.nHeight, 5);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      // The composed image has red first, unlike the surface with blue first, so indexes 0 and 2
      // change places in the checks below.
      const uint8_t* p = image.Pixel(x, y);
      if (x < 4 && y < 3) {
        // Image row 0 shows surface row 2 with green 70, and image row 2 shows surface row 0 with
        // green 50. The surface keeps its 4 x 3 size in the top left corner, which leaves columns
        // 4 and 5 and rows 3 and 4 white.
        const int nRow = 2 - y;  // the surface's last row at the top
        EXPECT_EQ(p[0], 200);
        EXPECT_EQ(p[1], 50 + 10 * nRow);
        EXPECT_EQ(p[2], 10 * x);
      } else {
        EXPECT_EQ(p[0], 255);
        EXPECT_EQ(p[1], 255);
        EXPECT_EQ(p[2], 255);
      }
      EXPECT_EQ(p[3], 255);
    }
  }

  // An id that names no surface leaves the layer white; it is still only looked up.
  Send(R"({"type":"draw_iosurface","io_surface_id":4294967297})");
  EXPECT_TRUE(WaitFor([&] { return !spLayer->HasSurface(); }));
  // 4294967297 is 2^32 + 1, so cutting it to 32 bits would give the id 1; the 0 expected here
  // rules that out.
  EXPECT_EQ(spLayer->GetSurfaceId(), 0u);
}

TEST_F(GameClientGatewayTest, AGameClientSilentForTheTimeOutIsTakenAsLost) {
  // The silence counts from the game client's first word; until then only its launch is
  // timed. One that never speaks, one that speaks late (after more than the silence time-out)
  // and then stops pinging while it plays, and one that ends by itself after a failed start
  // (its silence is expected: the failure stays as it came).
  struct Case {
    const char* szName;
    // How long the peer waits before its first message. Unscaled, 900 ms lies beyond the 600 ms
    // silence time-out but within the 1500 ms launch time-out, so speaking that late must not
    // count as a failure.
    std::chrono::milliseconds tdFirstWord;
    std::vector<const char*> vecMessages;
    int nFailCode;
  };
  const Case kCases[] = {
      {"never speaks", 0ms, {}, CGameClientGateway::kFailCodeNotLinked},
      {"speaks late, then dies while playing",
       900ms,
       {R"({"type":"client_launched"})", R"({"type":"pocket_started"})"},
       CGameClientGateway::kFailCodeCommunicateTimeout},
      {"ends after a failed start",
       0ms,
       {R"({"type":"client_launched"})", R"({"type":"pocket_failed","failCode":14})"},
       14},
  };
  CGameClientGateway::SetLaunchTimeoutForTesting(velmora_test::HangBound(1500ms));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    Start("<pocket/>", 640, 480, false, -1, 600ms);
    const auto tpStarted = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(c.tdFirstWord);
    for (const char* szMessage : c.vecMessages) Send(szMessage);
    // Moved on after each ping, so that it ends up as the moment of the peer's last word.
    auto tpSilent = std::chrono::steady_clock::now();
    if (!c.vecMessages.empty()) {
      // Pings keep it alive well past the time-out.
      for (int i = 0; i < 8 * velmora_test::TestTimeScale(); ++i) {
        // Unscaled, eight pings 150 ms apart cover 1200 ms, twice the silence time-out, while each
        // gap stays well below it.
        std::this_thread::sleep_for(150ms);
        Send(R"({"type":"ping"})");
        tpSilent = std::chrono::steady_clock::now();
      }
      // The launch and the outcome sent after it; a third entry would mean that the gateway gave
      // up despite the pings.
      EXPECT_EQ(m_spObserver->States().size(), 2u);
    }
    // After a failed start this holds at once, which is why that case has no lower bound on the
    // time below.
    EXPECT_TRUE(WaitFor([&] { return m_spGateway->GetClientState() == GAME_CLIENT_POCKET_FAILED; }));
    const auto tdTaken = std::chrono::steady_clock::now() - tpSilent;
    if (c.vecMessages.empty()) {
      // 1400 and not 1500, because the clock was read after Start() returned, when part of the
      // launch time had already gone.
      EXPECT_GE(std::chrono::steady_clock::now() - tpStarted,
                velmora_test::HangBound(1400ms));  // the launch had its time
    } else if (c.nFailCode == CGameClientGateway::kFailCodeCommunicateTimeout) {
      EXPECT_GE(tdTaken, velmora_test::HangBound(500ms));  // the time-out counts from the last word
    }
    // Unscaled, this is longer than the silence time-out, so a second failure would have had time
    // to replace the code. The failed start must still show 14.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(m_spGateway->GetFailCode(), c.nFailCode);
    EXPECT_EQ(m_spObserver->States().back(), GAME_CLIENT_POCKET_FAILED);
    EXPECT_EQ(m_log.ContainsSubstring("No word from the game client for"),
              c.nFailCode == CGameClientGateway::kFailCodeCommunicateTimeout);
    EXPECT_EQ(m_log.ContainsSubstring("The game client said nothing within"),
              c.nFailCode == CGameClientGateway::kFailCodeNotLinked);
    // The gateway ends before the log is cleared, so nothing it logs on its way out can reach the
    // next case's checks for absent lines.
    EndGateway();
    m_log.Clear();
  }
}

TEST_F(GameClientGatewayTest, AGameClientThatCannotBeLaunchedFailsAtOnce) {
  // Must come before Start(), which makes the gateway that launches the program.
  std::filesystem::remove(root() / "programs" / "velmora_game_client");
  Start("<pocket/>");
  // The client gets the same fail code as one that never speaks, but here the state must change
  // without a message and within the short limit.
  EXPECT_TRUE(WaitFor([&] { return m_spGateway->GetClientState() == GAME_CLIENT_POCKET_FAILED; }, 2s));
  EXPECT_EQ(m_spGateway->GetFailCode(), CGameClientGateway::kFailCodeNotLinked);
}

TEST_F(GameClientGatewayTest, ABlockedStartKeepsTheReasonItCameWith) {
  struct Case {
    const char* szMessage;
    ChangeBlockedReason eReason;
  };
  const Case kCases[] = {
      {R"({"type":"pocket_blocked"})", CHANGE_BLOCKED_COUNT},
      {R"({"type":"pocket_blocked","blocked_reason":"BLOCKED_BY_MISSING_CONTENT"})", BLOCKED_BY_MISSING_CONTENT},
      {R"({"type":"pocket_blocked","blocked_reason":"BLOCKED_BY_LAYER_LOCKS"})", BLOCKED_BY_LAYER_LOCKS},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szMessage);
    Launch();
    Send(c.szMessage);
    EXPECT_TRUE(WaitFor([&] { return m_spGateway->GetClientState() == GAME_CLIENT_POCKET_BLOCKED; }));
    EXPECT_EQ(m_spGateway->GetBlockedReason(), c.eReason);
    // Missing content has a text of its own; a layer lock and a start blocked without a reason
    // share the general one. The "loading" text passed in must not come back in any of the three
    // cases.
    EXPECT_EQ(CPocketStatusText::GetStatusText(m_spGateway.get(), CBWString("loading")),
              c.eReason == BLOCKED_BY_MISSING_CONTENT ? CPocketStatusText::STR_CONTENT_MISSING_TEXT
                                                      : CBWString("Game content is currently being updated."));
    EndGateway();
  }
}

TEST_F(GameClientGatewayTest, PortSearchStartsWhereTheLastOneEndedAndWraps) {
  // Starts at the last port, 21999, to show the wrap to 21900. GetNextGamePort() moves on with
  // each call, so three calls give 21999, 21900 and 21901.
  CGameClientGateway::SetNextGamePortForTesting(CGameClientGateway::kLastGamePort);
  EXPECT_EQ(CGameClientGateway::GetNextGamePort(), 21999);
  EXPECT_EQ(CGameClientGateway::GetNextGamePort(), 21900);
  EXPECT_EQ(CGameClientGateway::GetNextGamePort(), 21901);

  // Two ports taken: the search goes past them and the next search starts after the bound one.
  zmq::socket_t taken1(m_context, zmq::socket_type::pair);
  zmq::socket_t taken2(m_context, zmq::socket_type::pair);
  taken1.set(zmq::sockopt::linger, 0);
  taken2.set(zmq::sockopt::linger, 0);
  const auto Endpoint = [](int nPort) { return "tcp://127.0.0.1:" + std::to_string(nPort); };
  // Bound by the test before the gateway starts, so the gateway's own bind on these two ports has
  // to fail.
  taken1.bind(Endpoint(m_nFirstPort));
  taken2.bind(Endpoint(m_nFirstPort + 1));
  // Back to the test's own block, as the wrap check above has left the shared position at 21902.
  CGameClientGateway::SetNextGamePortForTesting(m_nFirstPort);
  Start("<pocket/>");
  EXPECT_EQ(m_spGateway->GetPort(), m_nFirstPort + 2);
  EXPECT_TRUE(m_log.Contains("Failed to bind to port " + std::to_string(m_nFirstPort)));
  EXPECT_TRUE(m_log.Contains("Now listening on " + Endpoint(m_nFirstPort + 2)));
  EXPECT_EQ(CGameClientGateway::GetNextGamePort(), m_nFirstPort + 3);
}

// Needs no gateway, so it runs without the fixture. 18 and -1 lie just outside the named codes 17
// and 0 and get the fallback name.
TEST(PocketStatusTextTest, FailCodeNamesAndTexts) {
  const std::pair<int, const char*> kNames[] = {
      {0, "NONE"},
      {1, "UNKNOWN"},
      {8, "COMMUNICATE_TIMEOUT"},
      {14, "INIT_CLIENT_MODULE"},
      {17, "INIT_NOTICE_SERVER"},
      {18, "Unspecified"},
      {-1, "Unspecified"},
  };
  for (const auto& [nCode, szName] : kNames) EXPECT_STREQ(CPocketStatusText::GetFailCodeName(nCode), szName);
  const CBWString strLoading = CPocketStatusText::STR_DEFAULT_LOADING_TEXT;
  EXPECT_EQ(std::string(strLoading.data(), strLoading.size()), "Loading game.  Please wait...");
  EXPECT_EQ(CPocketStatusText::GetStatusText(nullptr, strLoading), strLoading);
  CBWString strText = CBWString::FromAscii("unchanged");
  // Starts at 7 so that the 0 checked below must have been written by the call, even though it
  // returns false.
  int nCode = 7;
  EXPECT_FALSE(CPocketStatusText::GetErrorText(nullptr, strText, nCode));
  EXPECT_EQ(nCode, 0);
  const CBWString strFull = CPocketStatusText::WithErrorText(CBWString::FromAscii("Game failed to start."), 14,
                                                             CBWString::FromAscii("INIT_CLIENT_MODULE"));
  EXPECT_EQ(std::string(strFull.data(), strFull.size()), "Game failed to start.\r\nError 14 : INIT_CLIENT_MODULE");
}

}  // namespace
