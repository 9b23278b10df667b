/*
 * Checks CMemCacheConnection against two peers: a real memcached, where the stored bytes are read
 * back through a separate command, and a scripted server that can refuse, hang up or stay silent
 * on demand. ScriptedServer runs on its own thread and shares an atomic stop flag, an atomic
 * connection count and a mutex-guarded command list with the test thread. A NOT_STORED reply
 * leaves the connection up, while an empty value, a closed socket or a silent server drops it;
 * after the first two the tests also see the next MemCacheSet connect again.
 */
#include "core/warehouse/mem_cache_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/memcached_process.h"

using namespace std::chrono_literals;

namespace {

// Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads back which
// one it chose. On success the caller owns the returned descriptor; on failure the result is -1,
// nothing stays open and nPort is left as it was.
int ListenOnLoopback(int& nPort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLen = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  nPort = ntohs(addr.sin_port);
  return fd;
}

// A real memcached on a free loopback port, for one test.
class MemcachedTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without its server.
  void SetUp() override {
    std::string strError;
    ASSERT_TRUE(m_objMemcached.Start(strError)) << strError;
  }

  CBWString Address() const {
    const std::string strAddress = m_objMemcached.Address();
    return CBWString(strAddress.data(), strAddress.size());
  }
  // The stored value as "get" shows it, or "END\r\n" alone when there is none.
  std::string Get(const std::string& strKey) const { return m_objMemcached.Command("get " + strKey); }

  velmora_test::MemcachedProcess m_objMemcached;
};

TEST_F(MemcachedTest, StoresValuesWithTheirByteLength) {
  velmora_test::LogCapture log;
  CMemCacheConnection objConnection(Address());
  EXPECT_TRUE(objConnection.IsConnected());
  EXPECT_TRUE(log.Contains("Successfully connected to " + Address().GetUTF8()));

  EXPECT_TRUE(objConnection.MemCacheSet("/pocket-info/p1", 10, "{\"players\":3}"));
  EXPECT_EQ("VALUE /pocket-info/p1 0 13\r\n{\"players\":3}\r\nEND\r\n", Get("/pocket-info/p1"));
  // The count is in bytes, and line ends inside the value are data.
  const CBWString strValue("caf\xc3\xa9\r\n\xe2\x82\xac");
  // Counted out: caf is 3 bytes, the accented letter 2, the line end 2 and the euro sign 3, which
  // makes the 10 in the reply below; counting characters would give 7.
  EXPECT_TRUE(objConnection.MemCacheSet("k2", 10, strValue));
  EXPECT_EQ("VALUE k2 0 10\r\n" + strValue.GetUTF8() + "\r\nEND\r\n", Get("k2"));
  // Overwriting works on the same connection.
  EXPECT_TRUE(objConnection.MemCacheSet("k2", 10, "x"));
  EXPECT_EQ("VALUE k2 0 1\r\nx\r\nEND\r\n", Get("k2"));
}

// An empty value fails on the byteCount > 0 check and takes the connection down with it. The later
// set on the same object has to connect again by itself, and the value read back shows that it
// did.
TEST_F(MemcachedTest, EmptyValueFailsAndTheNextSetReconnects) {
  CMemCacheConnection objConnection(Address());
  velmora_test::LogCapture log;
  EXPECT_FALSE(objConnection.MemCacheSet("empty", 10, ""));
  EXPECT_FALSE(objConnection.IsConnected());
  EXPECT_TRUE(log.ContainsSubstring("byteCount > 0"));
  EXPECT_TRUE(log.Contains("Failed to set key empty at " + Address().GetUTF8() + "."));
  EXPECT_TRUE(objConnection.MemCacheSet("after", 10, "ok"));
  EXPECT_EQ("VALUE after 0 2\r\nok\r\nEND\r\n", Get("after"));
}

// The text protocol splits a command at spaces and line ends, so "line\r\nflush_all" would arrive
// as two commands. 250 bytes is memcached's own key limit, hence the pair of 251 refused and 250
// accepted.
TEST_F(MemcachedTest, KeysThatWouldChangeTheCommandAreRefused) {
  CMemCacheConnection objConnection(Address());
  for (const char* szKey : {"two words", "line\r\nflush_all", "", "tab\tkey"}) {
    velmora_test::LogCapture log;
    EXPECT_FALSE(objConnection.MemCacheSet(szKey, 10, "v")) << szKey;
    EXPECT_TRUE(log.ContainsSubstring("Refused memcache key")) << szKey;
  }
  EXPECT_FALSE(objConnection.MemCacheSet(CBWString(251, 'k'), 10, "v"));
  EXPECT_TRUE(objConnection.MemCacheSet(CBWString(250, 'k'), 10, "v"));
  EXPECT_TRUE(objConnection.IsConnected());
}

TEST(MemCacheConnectionTest, NoServerFailsAndReportsTheAddress) {
  int nPort = 0;
  const int fd = ListenOnLoopback(nPort);
  ASSERT_GE(fd, 0);
  close(fd);  // nothing listens there now
  const CBWString strAddress(("127.0.0.1:" + std::to_string(nPort)).c_str());
  velmora_test::LogCapture log;
  CMemCacheConnection objConnection(strAddress);
  EXPECT_FALSE(objConnection.IsConnected());
  EXPECT_TRUE(log.Contains("Failed to establish connection to " + strAddress.GetUTF8()));
  EXPECT_TRUE(log.ContainsSubstring("Connect()"));
  EXPECT_FALSE(objConnection.MemCacheSet("k", 10, "v"));
  EXPECT_TRUE(log.Contains("Failed to set key k at " + strAddress.GetUTF8() + "."));
  CMemCacheConnection objBad("no-port-here");
  EXPECT_FALSE(objBad.IsConnected());
}

// A small memcache stand-in that answers each "set" as told: a reply line, closing the
// connection, or silence. Counts connections and commands.
class ScriptedServer {
 public:
  // kSilence sends nothing and keeps the connection open, so the client has to give up by its own
  // time limit.
  enum class Action { kReply, kClose, kSilence };
  struct Step {
    Action eAction;
    std::string strReply;
  };

  // The port is known and the socket listening before the thread starts, so Address() is valid at
  // once and an early connect waits in the backlog until Run accepts it.
  explicit ScriptedServer(std::vector<Step> vecSteps) : m_vecSteps(std::move(vecSteps)) {
    m_fdListen = ListenOnLoopback(m_nPort);
    m_thread = std::thread([this] { Run(); });
  }
  // Run sees the flag after about one 50 ms poll step at the latest. The listener is closed only
  // after the join, because the thread still polls it until then.
  ~ScriptedServer() {
    m_bStop = true;
    m_thread.join();
    if (m_fdListen >= 0) close(m_fdListen);
  }
  CBWString Address() const { return CBWString(("127.0.0.1:" + std::to_string(m_nPort)).c_str()); }
  int Connections() const { return m_nConnections; }
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecCommands;
  }

 private:
  void Run() {
    // The step index lives outside any one connection, so a script carries on across a reconnect.
    size_t nStep = 0;
    int fdClient = -1;
    std::string strBuffer;
    while (!m_bStop) {
      std::vector<pollfd> vecPoll = {{m_fdListen, POLLIN, 0}};
      if (fdClient >= 0) vecPoll.push_back({fdClient, POLLIN, 0});
      if (poll(vecPoll.data(), vecPoll.size(), 50) <= 0) continue;
      if (vecPoll[0].revents & POLLIN) {
        const int fdNew = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fdNew >= 0) {
          // One client at a time: a newer connection replaces the old one, and half-read input is
          // discarded.
          if (fdClient >= 0) close(fdClient);
          fdClient = fdNew;
          strBuffer.clear();
          ++m_nConnections;
        }
        continue;
      }
      char buffer[1024];
      const ssize_t nRead = recv(fdClient, buffer, sizeof(buffer), 0);
      if (nRead <= 0) {
        close(fdClient);
        fdClient = -1;
        continue;
      }
      strBuffer.append(buffer, static_cast<size_t>(nRead));
      // A command is complete with its data line: two line ends.
      size_t nFirst = strBuffer.find("\r\n");
      // For "set k 0 7 3\r\nabc\r\n" the first line end is at 11 and the second at 16, so the
      // command is the first 18 bytes. Line ends are counted and the length field is not read, so
      // values sent here must not contain a line end.
      size_t nSecond = nFirst == std::string::npos ? nFirst : strBuffer.find("\r\n", nFirst + 2);
      while (nSecond != std::string::npos) {
        {
          // Recorded before the reply goes out, so a client that has its answer finds the command
          // in Commands().
          std::lock_guard<std::mutex> lock(m_mutex);
          m_vecCommands.push_back(strBuffer.substr(0, nSecond + 2));
        }
        strBuffer.erase(0, nSecond + 2);
        // Once the script has run out, each further command is answered with STORED.
        const Step step = nStep < m_vecSteps.size() ? m_vecSteps[nStep++] : Step{Action::kReply, "STORED"};
        if (step.eAction == Action::kReply) {
          const std::string strLine = step.strReply + "\r\n";
          // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process
          // with SIGPIPE.
          send(fdClient, strLine.data(), strLine.size(), MSG_NOSIGNAL);
        } else if (step.eAction == Action::kClose) {
          close(fdClient);
          fdClient = -1;
          break;
        }
        nFirst = strBuffer.find("\r\n");
        nSecond = nFirst == std::string::npos ? nFirst : strBuffer.find("\r\n", nFirst + 2);
      }
    }
    if (fdClient >= 0) close(fdClient);
  }

  std::vector<Step> m_vecSteps;
  int m_fdListen = -1;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nConnections{0};
  std::mutex m_mutex;
  std::vector<std::string> m_vecCommands;
  std::thread m_thread;
};

// A zero byte in the reply line is dropped, so the second reply reads as "STORED".
TEST(MemCacheConnectionTest, NotStoredFailsAndKeepsTheConnection) {
  // The explicit length 7 keeps the zero byte and what follows it; built from the bare literal,
  // the std::string would stop at STO.
  ScriptedServer server(
      {{ScriptedServer::Action::kReply, "NOT_STORED"}, {ScriptedServer::Action::kReply, std::string("STO\0RED", 7)}});
  CMemCacheConnection objConnection(server.Address());
  velmora_test::LogCapture log;
  EXPECT_FALSE(objConnection.MemCacheSet("k", 7, "abc"));
  EXPECT_TRUE(log.Contains("Failed to set key k at " + server.Address().GetUTF8() + ": 'NOT_STORED'"));
  EXPECT_TRUE(objConnection.IsConnected());
  EXPECT_TRUE(objConnection.MemCacheSet("k", 7, "abc"));
  EXPECT_EQ(1, server.Connections());
  EXPECT_EQ((std::vector<std::string>{"set k 0 7 3\r\nabc\r\n", "set k 0 7 3\r\nabc\r\n"}), server.Commands());
}

TEST(MemCacheConnectionTest, ClosedBeforeTheReplyFailsThenReconnects) {
  // One step only: the second set comes over a new connection and gets the default STORED.
  ScriptedServer server({{ScriptedServer::Action::kClose, ""}});
  CMemCacheConnection objConnection(server.Address());
  velmora_test::LogCapture log;
  EXPECT_FALSE(objConnection.MemCacheSet("k", 1, "v"));
  EXPECT_FALSE(objConnection.IsConnected());
  EXPECT_TRUE(log.Contains("Socket error when receiving data from " + server.Address().GetUTF8()));
  EXPECT_TRUE(log.ContainsSubstring("RecvLine(&strReply)"));
  EXPECT_TRUE(objConnection.MemCacheSet("k", 1, "v"));
  EXPECT_EQ(2, server.Connections());
}

TEST(MemCacheConnectionTest, SilentServerTimesOut) {
  ScriptedServer server({{ScriptedServer::Action::kSilence, ""}});
  CMemCacheConnection objConnection(server.Address());
  velmora_test::LogCapture log;
  EXPECT_FALSE(objConnection.MemCacheSet("k", 1, "v"));
  EXPECT_FALSE(objConnection.IsConnected());
  EXPECT_TRUE(log.ContainsSubstring("No answer from " + server.Address().GetUTF8()));
}

}  // namespace
