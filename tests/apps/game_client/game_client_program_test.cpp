// The game client program run as a child process, with the test playing the plug-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "common/json/json_helpers.h"
#include "core/protocol/link_socket_options.h"
#include "tests/support/disconnect_watch.h"
#include "tests/support/hang_bound.h"
#include "tests/support/many_part_message.h"
#include "tests/support/plugin_side_peer.h"
#include "tests/support/temp_dir.h"

// Spawns the game client as a child process and plays its peer over a ZeroMQ pair socket bound on
// the loopback address. The child is given the port of that socket as its argument, and the tests
// judge it by the messages it sends, its exit status and what it writes to standard error. Start
// sets the path that ErrorOutput reads and WaitExit reaps the child, so each test goes through
// them in that order and waits once per process id.
extern char** environ;

using namespace std::chrono_literals;

namespace {

class GameClientProgramTest : public velmora_test::TempDirTest {
 protected:
  // Starts the program with the arguments, its standard error into a file of the test.
  pid_t Start(const std::vector<std::string>& vecArgs) {
    m_strErrPath = (root() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC empties the file at every start, so when a test starts several children in turn, no
    // text from an earlier one can satisfy a later search.
    posix_spawn_file_actions_addopen(&actions, 2, m_strErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    std::string strProgram = VELMORA_GAME_CLIENT_PROGRAM;
    argv.push_back(strProgram.data());
    // posix_spawn wants mutable char pointers, so the arguments are copied. The copy and
    // strProgram must outlive the call because argv only points into them.
    std::vector<std::string> vecCopy = vecArgs;
    for (std::string& rArg : vecCopy) argv.push_back(rArg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A failed expectation does not end the test, so callers assert that the id is above 0 before
    // using it: with -1, waitpid would take any child and kill would signal every process it may.
    EXPECT_EQ(posix_spawn(&pid, strProgram.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // The exit status, or nothing when the child is still running after the wait (then killed).
  static std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds tdWait) {
    const auto tpEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(tdWait);
    int nStatus = 0;
    while (std::chrono::steady_clock::now() < tpEnd) {
      // waitpid gives 0 while the child runs, which keeps the loop going. A child that died by a
      // signal yields -1, so a crash differs both from a normal exit code and from a time-out.
      if (waitpid(pid, &nStatus, WNOHANG) == pid) return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    // The blocking wait after SIGKILL reaps the child, so that no zombie is left behind.
    waitpid(pid, &nStatus, 0);
    return std::nullopt;
  }

  // Reads the file afresh on each call, so it can be polled while the child is still writing.
  std::string ErrorOutput() const {
    std::ifstream in(m_strErrPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string m_strErrPath;
};

TEST_F(GameClientProgramTest, AnythingButOneDecimalPortEndsTheProgramWithoutConnecting) {
  struct Case {
    std::vector<std::string> vecArgs;
    std::string strShown;
  };
  // The program quotes an argument with a space in it, which tells the single argument "2 1900"
  // from two arguments. The closing newline in each text pins the end of the line, so a further
  // argument would break the match.
  const std::vector<Case> cases = {
      {{}, "Command line: \n"},
      {{"21900", "7"}, "Command line: 21900 7\n"},
      {{"2 1900"}, "Command line: \"2 1900\"\n"},
      {{"port"}, "Command line: port\n"},
  };
  for (const Case& c : cases) {
    const pid_t pid = Start(c.vecArgs);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid, 10s), 0) << c.strShown;
    const std::string strErr = ErrorOutput();
    EXPECT_NE(strErr.find(c.strShown), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("told app to terminate"), std::string::npos) << strErr;
    EXPECT_EQ(strErr.find("Connecting to port"), std::string::npos) << strErr;
  }
}

TEST_F(GameClientProgramTest, TalksToThePluginSideAndEndsOnQuit) {
  zmq::context_t context(1);
  zmq::socket_t socket(context, zmq::socket_type::pair);
  // Without linger, closing the socket does not wait for unsent messages when the child is already
  // gone.
  socket.set(zmq::sockopt::linger, 0);
  socket.bind("tcp://127.0.0.1:*");
  const std::string strEndpoint = socket.get(zmq::sockopt::last_endpoint);
  const std::string strPort = strEndpoint.substr(strEndpoint.rfind(':') + 1);

  const pid_t pid = Start({strPort});
  ASSERT_GT(pid, 0);
  // Gives "" when nothing arrives in time and "?" for a message that is not JSON or has no type,
  // so a failed comparison shows which of the two happened.
  auto receiveType = [&](std::chrono::milliseconds tdWait) -> std::string {
    zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0}};
    if (zmq::poll(items, 1, velmora_test::HangBound(tdWait)) == 0) return "";
    zmq::message_t msg;
    if (!socket.recv(msg, zmq::recv_flags::dontwait)) return "";
    json::Object obj;
    CBWString strType;
    if (!json::Object::FromText(msg.to_string(), obj) || !JSON_GetPropValue(obj, "type", strType)) return "?";
    return std::string(strType.data(), strType.size());
  };
  EXPECT_EQ(receiveType(10s), "client_launched");
  EXPECT_EQ(receiveType(3s), "ping");
  const std::string strPong = R"({"type":"pong"})";
  (void)socket.send(zmq::buffer(strPong), zmq::send_flags::none);
  const std::string strQuit = R"({"type":"quit"})";
  (void)socket.send(zmq::buffer(strQuit), zmq::send_flags::none);
  EXPECT_EQ(WaitExit(pid, 10s), 0);
  const std::string strErr = ErrorOutput();
  EXPECT_NE(strErr.find("Command line: " + strPort + "\n"), std::string::npos) << strErr;
  EXPECT_NE(strErr.find("Connecting to port " + strPort), std::string::npos) << strErr;
  // Shows that the quit message ended the client, not its reply time-out, since the exit status is
  // 0 in both cases.
  EXPECT_EQ(strErr.find("Timed out waiting"), std::string::npos) << strErr;
}

// What the plug-in side may send is outside input: a message nested far too deep is refused
// with the parse error and the link goes on, as it does after a message of many parts, which
// is refused whole (its "quit" not acted on); one larger than the transport takes ends the
// link for good (the transport does not connect again after a peer broke the protocol), and
// the client, hearing no more pongs, ends normally after its reply time-out.
TEST_F(GameClientProgramTest, SurvivesHostileMessagesAndStillEndsOnQuit) {
  // The brackets balance, so the text is well-formed JSON and only its depth can be the reason to
  // refuse it.
  std::string strDeep = R"({"type":"pong","x":)";
  for (int n = 0; n < 70000; ++n) strDeep += "[";
  strDeep += std::string(70000, ']') + "}";
  // The filler alone is exactly the limit; the 22 characters around it push the message over.
  const std::string strOversized = R"({"type":"pong","x":")" + std::string(link_socket::MAX_MESSAGE_BYTES, 'x') + "\"}";
  const std::string strManyLogged =
      "Refused a message of " + std::to_string(velmora_test::kManyParts) + " parts from the plug-in";
  const struct {
    const char* szName;
    std::vector<std::string> vecParts;
    bool bDisconnects;
    std::string strLogged;
  } arrCases[] = {
      {"nested 70,000 levels", {strDeep}, false, "Error parsing response: JSON text nests deeper than 64 levels"},
      {"many parts", velmora_test::ManyPartMessage(R"({"type":"quit"})"), false, strManyLogged},
      {"larger than the transport takes", {strOversized}, true, "Timed out waiting for a reply."},
  };
  for (const auto& c : arrCases) {
    SCOPED_TRACE(c.szName);
    velmora_test::PluginSidePeer peer;
    velmora_test::DisconnectWatch watch(peer.Context(), peer.Socket());
    const pid_t pid = Start({std::to_string(peer.Port())});
    ASSERT_GT(pid, 0);
    // Waiting for the first message makes sure the link is up before the hostile one is sent.
    ASSERT_EQ(velmora_test::PluginSidePeer::TypeOf(peer.Receive(10s)), "client_launched") << ErrorOutput();
    velmora_test::SendParts(peer.Socket(), c.vecParts);
    if (c.bDisconnects) {
      EXPECT_TRUE(watch.WaitForDisconnect(10s)) << ErrorOutput();
      // No quit is sent on this path: the client has to run into its own reply time-out, hence the
      // longer wait.
      EXPECT_EQ(WaitExit(pid, 30s), 0) << ErrorOutput();
      EXPECT_NE(ErrorOutput().find(c.strLogged), std::string::npos) << ErrorOutput();
      continue;
    }
    const auto tpLogged = std::chrono::steady_clock::now() + velmora_test::HangBound(10s);
    // The client sends nothing back that marks a refusal, so its log is polled until the text
    // shows up or time runs out.
    while (ErrorOutput().find(c.strLogged) == std::string::npos && std::chrono::steady_clock::now() < tpLogged)
      std::this_thread::sleep_for(20ms);
    EXPECT_NE(ErrorOutput().find(c.strLogged), std::string::npos) << ErrorOutput();
    // Still there, and pinging over the link.
    const auto tpEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(10s);
    bool bPinged = false;
    while (!bPinged && std::chrono::steady_clock::now() < tpEnd) {
      zmq::pollitem_t items[] = {{peer.Socket().handle(), 0, ZMQ_POLLIN, 0}};
      // The short poll lets the loop check its deadline again even when the client is silent.
      if (zmq::poll(items, 1, 100ms) == 0) continue;
      for (const std::string& strHeard : peer.Drain()) bPinged = bPinged || strHeard == "ping";
    }
    EXPECT_TRUE(bPinged) << ErrorOutput();
    // A quit in a message of its own is obeyed, unlike the one inside the message of many parts.
    peer.Send(R"({"type":"quit"})");
    EXPECT_EQ(WaitExit(pid, 10s), 0) << ErrorOutput();
  }
}

}  // namespace
