/*
 * Tests the lookup of a proxy for a URL from environment variables, and the message loop through
 * which the answer comes back. ResolveProxy runs its settings source off the calling thread and
 * waits until the answer is posted to the caller's loop, so a caller must first hold a reference
 * from CChromiumSetup::InitThread. The fixture takes that reference and sets the proxy variables
 * aside. The later tests replace the source with lambdas to see on which thread it runs, whether
 * an answer wakes the caller early, and what happens when it comes too late.
 */
#include "core/warehouse/proxy_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/warehouse/chromium_setup.h"
#include "tests/support/hang_bound.h"

namespace {

using namespace std::chrono_literals;

// Both spellings of each variable are listed, so that nothing from the machine's own environment,
// nor from an earlier table row, leaks into a case. A variable newly used in a row must be added
// here, or it is neither cleared nor restored.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Clears the proxy variables for the test and restores them afterwards; each test thread
// holds a message-loop reference.
class ProxyResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* szName : kProxyVariables) {
      const char* szValue = std::getenv(szName);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. bSet
      // tells an unset variable from one set to an empty string, so that each is restored as it
      // was.
      m_vecSaved.push_back({szName, szValue != nullptr, szValue != nullptr ? szValue : ""});
      unsetenv(szName);
    }
    ASSERT_TRUE(CChromiumSetup::InitThread());
  }
  void TearDown() override {
    CChromiumSetup::CleanupThread();
    for (const Saved& saved : m_vecSaved) {
      if (saved.bSet)
        setenv(saved.strName.c_str(), saved.strValue.c_str(), 1);
      else
        unsetenv(saved.strName.c_str());
    }
  }

 private:
  struct Saved {
    std::string strName;
    bool bSet;
    std::string strValue;
  };
  std::vector<Saved> m_vecSaved;
};

struct EnvCase {
  const char* szName;
  std::vector<std::pair<const char*, const char*>> vecEnv;
  const char* szUrl;
  bool bResolved;
  int eType;
  const char* szHost;
  int nPort;
};

TEST_F(ProxyResolverTest, EnvironmentSettingsTable) {
  // Rules the rows pin down: a missing port becomes 80 for http and 1080 for SOCKS, host names
  // come back in lower case, http_proxy beats HTTP_PROXY, and all_proxy serves a URL whose scheme
  // has no variable set. http_proxy is not used for an https URL. A no_proxy entry matches the
  // whole host or a suffix that starts at a dot, so example.com covers a.b.example.com but not
  // badexample.com. Port 70000 fails because it is above 65535.
  const EnvCase cases[] = {
      {"nothing set", {}, "http://cw.example.com/x", true, CProxyResolver::PROXY_TYPE_DIRECT, "", 0},
      {"host:port",
       {{"http_proxy", "proxy.lan:3128"}},
       "http://cw.example.com/",
       true,
       CProxyResolver::PROXY_TYPE_HTTP,
       "proxy.lan",
       3128},
      {"http scheme, default port",
       {{"http_proxy", "http://proxy.lan"}},
       "http://cw/",
       true,
       CProxyResolver::PROXY_TYPE_HTTP,
       "proxy.lan",
       80},
      {"upper case",
       {{"HTTP_PROXY", "http://Proxy.LAN:8080/"}},
       "http://cw/",
       true,
       CProxyResolver::PROXY_TYPE_HTTP,
       "proxy.lan",
       8080},
      {"lower case wins",
       {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:2"}},
       "http://cw/",
       true,
       CProxyResolver::PROXY_TYPE_HTTP,
       "low",
       1},
      {"https proxy for https",
       {{"https_proxy", "https://secure.lan:8443"}, {"http_proxy", "http://plain:1"}},
       "https://cw:443/",
       true,
       CProxyResolver::PROXY_TYPE_HTTPS,
       "secure.lan",
       8443},
      {"http_proxy not for https",
       {{"http_proxy", "http://plain:1"}},
       "https://cw/",
       true,
       CProxyResolver::PROXY_TYPE_DIRECT,
       "",
       0},
      {"all_proxy fallback",
       {{"all_proxy", "socks5://sock.lan:1080"}},
       "https://cw/",
       true,
       CProxyResolver::PROXY_TYPE_SOCKS5,
       "sock.lan",
       1080},
      {"socks5h",
       {{"ALL_PROXY", "socks5h://sock.lan"}},
       "http://cw/",
       true,
       CProxyResolver::PROXY_TYPE_SOCKS5,
       "sock.lan",
       1080},
      {"socks4",
       {{"all_proxy", "socks4://s4:1081"}},
       "http://cw/",
       true,
       CProxyResolver::PROXY_TYPE_SOCKS4,
       "s4",
       1081},
      {"socks4a", {{"all_proxy", "socks4a://s4a"}}, "http://cw/", true, CProxyResolver::PROXY_TYPE_SOCKS4, "s4a", 1080},
      {"direct://", {{"http_proxy", "direct://"}}, "http://cw/", true, CProxyResolver::PROXY_TYPE_DIRECT, "", 0},
      {"unknown scheme",
       {{"http_proxy", "quic://q.lan:99"}},
       "http://cw/",
       true,
       CProxyResolver::PROXY_TYPE_OTHER,
       "q.lan",
       99},
      {"credentials in the setting dropped",
       {{"http_proxy", "http://user:pw@p.lan:3128"}},
       "http://cw/",
       true,
       CProxyResolver::PROXY_TYPE_HTTP,
       "p.lan",
       3128},
      {"IPv6 proxy",
       {{"http_proxy", "http://[::1]:3128"}},
       "http://cw/",
       true,
       CProxyResolver::PROXY_TYPE_HTTP,
       "::1",
       3128},
      {"no_proxy *",
       {{"http_proxy", "p:1"}, {"no_proxy", "*"}},
       "http://cw/",
       true,
       CProxyResolver::PROXY_TYPE_DIRECT,
       "",
       0},
      {"no_proxy suffix",
       {{"http_proxy", "p:1"}, {"no_proxy", "localhost, .example.com"}},
       "http://cw.example.com:8080/",
       true,
       CProxyResolver::PROXY_TYPE_DIRECT,
       "",
       0},
      {"no_proxy bare suffix",
       {{"http_proxy", "p:1"}, {"NO_PROXY", "example.com"}},
       "http://a.b.example.com/",
       true,
       CProxyResolver::PROXY_TYPE_DIRECT,
       "",
       0},
      {"no_proxy exact host",
       {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}},
       "http://EXAMPLE.com/",
       true,
       CProxyResolver::PROXY_TYPE_DIRECT,
       "",
       0},
      {"no_proxy is not a substring match",
       {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}},
       "http://badexample.com/",
       true,
       CProxyResolver::PROXY_TYPE_HTTP,
       "p",
       1},
      {"unreadable port", {{"http_proxy", "http://p.lan:port"}}, "http://cw/", false, 0, "", 0},
      {"port out of range", {{"http_proxy", "p.lan:70000"}}, "http://cw/", false, 0, "", 0},
      {"no host", {{"http_proxy", "http://:3128"}}, "http://cw/", false, 0, "", 0},
      {"not a URL", {}, "cw.example.com", false, 0, "", 0},
  };
  // One resolver serves all rows, so the environment has to be read afresh on each call.
  CProxyResolver objResolver;
  for (const EnvCase& c : cases) {
    for (const char* szName : kProxyVariables) unsetenv(szName);
    for (const auto& [szName, szValue] : c.vecEnv) setenv(szName, szValue, 1);
    CProxyResolver::ProxyServer server;
    // Values no row expects: they show whether ResolveProxy wrote its answer, and on failure that
    // it did not touch eType.
    server.eType = -5;
    server.strHost = "untouched";
    server.nPort = -5;
    testing::internal::CaptureStdout();
    const bool bResolved = objResolver.ResolveProxy(c.szUrl, &server);
    // The capture ends before the first EXPECT, so that gtest's own failure messages are not
    // swallowed.
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.bResolved, bResolved) << c.szName;
    if (bResolved) {
      EXPECT_EQ(c.eType, server.eType) << c.szName;
      EXPECT_EQ(c.szHost, server.strHost.GetUTF8()) << c.szName;
      EXPECT_EQ(c.nPort, server.nPort) << c.szName;
    } else {
      EXPECT_EQ(-5, server.eType) << c.szName << ": a failure leaves the answer alone";
      // The four failing rows share the code -2, whether the setting or the URL was at fault; a
      // timeout gives -7 in a later test.
      EXPECT_EQ("Invalid result: -2\n", strOut) << c.szName;
    }
  }
}

TEST_F(ProxyResolverTest, ThreadLoopReferencesPair) {
  // The fixture holds one reference already.
  const std::shared_ptr<CMessageLoop> spLoop = CChromiumSetup::GetThreadMessageLoop();
  ASSERT_NE(nullptr, spLoop);
  // References on this thread go from 1 to 2, back to 1 and then to 0, and GetThreadMessageLoop
  // returns null only at 0. spLoop still owns the old loop at that point, so the null says that
  // the thread let go of it, not that it was destroyed.
  ASSERT_TRUE(CChromiumSetup::InitThread());
  EXPECT_EQ(spLoop, CChromiumSetup::GetThreadMessageLoop());
  ASSERT_TRUE(CChromiumSetup::CleanupThread());
  EXPECT_EQ(spLoop, CChromiumSetup::GetThreadMessageLoop()) << "one reference is still held";
  ASSERT_TRUE(CChromiumSetup::CleanupThread());
  EXPECT_EQ(nullptr, CChromiumSetup::GetThreadMessageLoop());
  EXPECT_TRUE(CChromiumSetup::CleanupThread()) << "a further clean-up does nothing";
  EXPECT_TRUE(CChromiumSetup::PollThread());
  // Another thread has its own loop.
  ASSERT_TRUE(CChromiumSetup::InitThread());
  std::shared_ptr<CMessageLoop> spOther;
  // spOther keeps the other thread's loop alive after its CleanupThread, so the comparison below
  // is between two living objects. The join makes the value visible here.
  std::thread([&] {
    CChromiumSetup::InitThread();
    spOther = CChromiumSetup::GetThreadMessageLoop();
    CChromiumSetup::CleanupThread();
  }).join();
  EXPECT_NE(nullptr, spOther);
  EXPECT_NE(spOther, CChromiumSetup::GetThreadMessageLoop());

  CChromiumSetup::RefCountedMessageLoop objLoop;
  testing::internal::CaptureStdout();
  // Dropping below zero is refused with -1 and leaves the count at 0, which is why the next
  // IncRefCount gives 1.
  EXPECT_EQ(-1, objLoop.DecRefCount());
  EXPECT_EQ("Invalid ref count 0\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(1, objLoop.IncRefCount());
  EXPECT_NE(nullptr, objLoop.GetMessageLoop());
  EXPECT_EQ(0, objLoop.DecRefCount());
  EXPECT_EQ(nullptr, objLoop.GetMessageLoop());
}

TEST_F(ProxyResolverTest, AnswerArrivesOnlyThroughTheCallersLoop) {
  std::atomic<int> nCalls{0};
  std::thread::id idSource;
  CProxyResolver objResolver(
      [&](const std::string&, platform::ProxyChoice& rChoice, std::string&) {
        idSource = std::this_thread::get_id();
        ++nCalls;
        rChoice = {platform::ProxyScheme::kHttp, "p", 3128};
        return true;
      },
      5s);
  CProxyResolver::ProxyServer server;
  ASSERT_TRUE(objResolver.ResolveProxy("http://cw/", &server));
  EXPECT_EQ(CProxyResolver::PROXY_TYPE_HTTP, server.eType);
  // Reading nCalls first matters: the source writes idSource before it raises the counter, so
  // seeing 1 here makes the plain idSource readable on the next line.
  EXPECT_EQ(1, nCalls.load());
  EXPECT_NE(std::this_thread::get_id(), idSource) << "settings are read off the calling thread";

  // A thread without a loop reference cannot be answered.
  bool bOtherResolved = true;
  // bOtherResolved starts as true, so the check passes only if ResolveProxy really returned false
  // in the thread.
  std::thread([&] {
    CProxyResolver objNoLoop;
    bOtherResolved = objNoLoop.ResolveProxy("http://cw/", &server);
  }).join();
  EXPECT_FALSE(bOtherResolved);
}

TEST_F(ProxyResolverTest, AnAnswerReadyAtOnceIsTakenWithoutWaitingOutThePollStep) {
  // A poll step of a minute: the resolution can only end within the bound below because its
  // answer, posted to the resolving thread's loop, woke that thread.
  std::promise<CProxyResolver::ProxyServer> promiseServer;
  std::future<CProxyResolver::ProxyServer> futureServer = promiseServer.get_future();
  std::thread resolving([&] {
    CChromiumSetup::InitThread();
    {
      // The inner block destroys the resolver before CleanupThread drops the loop reference.
      CProxyResolver objResolver(
          [](const std::string&, platform::ProxyChoice& rChoice, std::string&) {
            rChoice = {platform::ProxyScheme::kSocks5, "s", 1080};
            return true;
          },
          std::chrono::minutes(2), std::chrono::minutes(1));
      CProxyResolver::ProxyServer server;
      // A failed resolution is still handed over, as type -1, so the future is set and the type
      // check below reports it.
      if (!objResolver.ResolveProxy("http://cw/", &server)) server.eType = -1;
      promiseServer.set_value(server);
    }
    CChromiumSetup::CleanupThread();
  });
  const bool bAnswered = futureServer.wait_for(velmora_test::HangBound(20s)) == std::future_status::ready;
  // Joined before the ASSERT, which returns on failure: destroying a std::thread that is still
  // joinable ends the process. The verdict was taken before the join, so a slow answer cannot pass
  // by being waited for.
  resolving.join();
  ASSERT_TRUE(bAnswered);
  const CProxyResolver::ProxyServer server = futureServer.get();
  EXPECT_EQ(CProxyResolver::PROXY_TYPE_SOCKS5, server.eType);
  EXPECT_EQ(CBWString("s"), server.strHost);
  EXPECT_EQ(1080, server.nPort);
}

TEST_F(ProxyResolverTest, SourceThatNeverAnswersTimesOut) {
  // Declared outside the block below because the source still refers to them after ResolveProxy
  // has given up.
  std::mutex mutex;
  std::condition_variable cv;
  bool bRelease = false;
  std::atomic<bool> bAnswered{false};
  {
    CProxyResolver objResolver(
        [&](const std::string&, platform::ProxyChoice&, std::string&) {
          std::unique_lock<std::mutex> lock(mutex);
          // Bounded, so that the source returns even if nobody releases it.
          cv.wait_for(lock, velmora_test::HangBound(20s), [&] { return bRelease; });
          bAnswered = true;
          return true;
        },
        300ms);
    CProxyResolver::ProxyServer server;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(objResolver.ResolveProxy("http://cw/", &server));
    // Given up while the source still waits to be released.
    EXPECT_FALSE(bAnswered);
    EXPECT_EQ("Invalid result: -7\n", testing::internal::GetCapturedStdout());
    {
      std::lock_guard<std::mutex> lock(mutex);
      bRelease = true;
    }
    cv.notify_all();
  }
  // The late answer, delivered after its resolver is gone, harms nothing.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(CChromiumSetup::PollThread());
}

}  // namespace
