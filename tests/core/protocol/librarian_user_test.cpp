// The remote librarian client over real sockets on loopback: servers that answer late, not
// at all, or with something unreadable; the probe; the waiting windows with a stand-in
// service that never serves; exchanges from several threads at once.
#include "core/protocol/librarian_user.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "core/protocol/librarian_req_keep_alive.h"
#include "core/protocol/librarian_req_test.h"
#include "core/velmora_lib.h"
#include "platform/program_paths.h"
#include "platform/test_ports.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_engine_host.h"
#include "tests/support/librarian_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_port.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using velmora_test::CLibrarianEngineHost;
using velmora_test::CLibrarianTestServer;
using velmora_test::LogCapture;

int CountLines(const LogCapture& log, const std::string& strMessage) {
  int nCount = 0;
  for (const auto& line : log.Lines()) nCount += line.message == strMessage ? 1 : 0;
  return nCount;
}

// A request that cannot be written: it has no type record.
class CUnwritableRequest : public CLibrarianRequest {
 public:
  const CLibrarianRequestType* GetType() const override { return nullptr; }
  CLibrarianResponsePtr Respond(CLibrarianBase*) override { return nullptr; }
  bool HandleResponse(CLibrarianResponsePtr) override { return false; }
};

// Gives each test a fresh engine host, log capture and unstarted server. The toolkit directory it
// names is not created here, so a launch finds no program until a test or a derived fixture puts
// one there.
class LibrarianUserTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Nothing is found to launch unless a test puts it there.
    platform::SetMachineToolkitDirForTesting((root() / "toolkit").string());
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    m_spHost = CLibrarianEngineHost::Create();
  }
  void TearDown() override {
    // The server goes first, while the library and the host its handlers use are still up.
    m_server.Stop();
    CVelmoraLib::CleanupLibrary();
    platform::SetMachineToolkitDirForTesting("");
    TempDirTest::TearDown();
  }

  // A client that gives up at the end of tdTimeout and launches nothing, so a test sees the bare
  // exchange.
  CLibrarianUserPtr FailingClient(int nPort, CLibrarianUser::Duration tdTimeout) {
    return CLibrarianUser::Create(nPort, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, tdTimeout);
  }

  LogCapture m_log;
  std::shared_ptr<CLibrarianEngineHost> m_spHost;
  CLibrarianTestServer m_server;
};

TEST_F(LibrarianUserTest, EndpointsFollowThePort) {
  struct Case {
    CLibrarianUserPtr spClient;
    const char* szEndpoint;
  };
  // Negative ports, whether -1 or -40, select the service's fixed port 11112, while 0 is kept as a
  // literal port. CreateForServer takes no port and uses 11113.
  const Case kCases[] = {
      {CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 1s), "tcp://127.0.0.1:11112"},
      {CLibrarianUser::Create(-40, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 1s), "tcp://127.0.0.1:11112"},
      {CLibrarianUser::Create(0, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 1s), "tcp://127.0.0.1:0"},
      {CLibrarianUser::Create(4321, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 1s), "tcp://127.0.0.1:4321"},
      {CLibrarianUser::CreateForClient(-1), "tcp://127.0.0.1:11112"},
      {CLibrarianUser::CreateForServer(), "tcp://127.0.0.1:11113"},
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(c.spClient);
    EXPECT_EQ(c.szEndpoint, c.spClient->GetEndpoint());
  }
}

// A test that moved the librarian to a port of its own moves the service's port only: a
// port given outright and the pocket server's port stay; restoring brings the fixed port back.
TEST_F(LibrarianUserTest, OnlyTheServicesPortFollowsATestsOwnPort) {
  platform::SetLibrarianPortForTesting(24999);
  EXPECT_EQ(CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 1s)->GetEndpoint(),
            CBWString("tcp://127.0.0.1:24999"));
  EXPECT_EQ(CLibrarianUser::CreateForClient(-1)->GetEndpoint(), CBWString("tcp://127.0.0.1:24999"));
  EXPECT_EQ(CLibrarianUser::Create(4321, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 1s)->GetEndpoint(),
            CBWString("tcp://127.0.0.1:4321"));
  EXPECT_EQ(CLibrarianUser::CreateForServer()->GetEndpoint(), CBWString("tcp://127.0.0.1:11113"));
  // Zero removes the override. The override outlives the clients made under it, so leaving 24999
  // in place would affect later tests in this process. The EXPECT checks above carry on after a
  // failure, so this line is still reached.
  platform::SetLibrarianPortForTesting(0);
  EXPECT_EQ(CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 1s)->GetEndpoint(),
            CBWString("tcp://127.0.0.1:11112"));
}

TEST_F(LibrarianUserTest, NoServiceFailsAfterTheTimeOutLaunchingNothingAndClosesAtOnce) {
  CLibrarianUserPtr spClient = FailingClient(velmora_test::ClaimOwnPort(), 300ms);
  const Clock::time_point tpStart = Clock::now();
  EXPECT_FALSE(spClient->MakeRequest(CLibrarianReq_KeepAlive::Create()));
  EXPECT_GT(Clock::now() - tpStart, 300ms);
  EXPECT_TRUE(m_log.Contains("Timed out waiting for response."));
  EXPECT_FALSE(m_log.Contains("Launching content librarian."));

  // The request never left its queue; closing must not wait for it.
  EXPECT_FALSE(spClient->MakeRequest(CLibrarianReq_KeepAlive::Create()));
  const Clock::time_point tpClose = Clock::now();
  // ZeroMQ can hold up the closing of a context while unsent messages linger, and two requests
  // have gone undelivered by now. Dropping the client here times that close.
  spClient.reset();
  EXPECT_LT(Clock::now() - tpClose, velmora_test::HangBound(2s));
}

TEST_F(LibrarianUserTest, ALateReplyIsNeverTakenForTheNextExchange) {
  // Counts requests across calls of the handler, so that only the first one gets the delayed
  // answer. It is atomic because the handler does not run on the test's thread.
  std::atomic<int> nSeen{0};
  ASSERT_TRUE(m_server.Start([&](const std::string& strRequest) {
    if (nSeen++ == 0) {
      // The client gives up after 1 s, so this reply is ready about 0.5 s too late. A second
      // exchange begun straight away still has about 0.5 s of its own window left when the handler
      // wakes.
      std::this_thread::sleep_for(1500ms);
      return std::string(R"({"type":"Test","payload":"LATE"})");
    }
    return velmora_test::ServeLibrarianRequest(*m_spHost, strRequest);
  }));
  CLibrarianUserPtr spClient = FailingClient(m_server.GetPort(), 1s);
  EXPECT_FALSE(spClient->MakeRequest(CLibrarianReq_Test::Create("first")));
  EXPECT_TRUE(m_log.Contains("Timed out waiting for response."));
  // The failed exchange gave up its socket, so the probe works again.
  EXPECT_TRUE(spClient->IsContentLibrarianRunning());

  EXPECT_TRUE(spClient->MakeRequest(CLibrarianReq_Test::Create("second")));
  EXPECT_TRUE(m_log.Contains("Sent: 'second' Received: 'SECOND'"));
  EXPECT_FALSE(m_log.ContainsSubstring("LATE"));
  // Both requests reached the server, so the first failure came from the late reply and not from a
  // request that was lost.
  EXPECT_EQ(2, m_server.GetRequestCount());
}

TEST_F(LibrarianUserTest, ProbeSeesAHeldPortOnlyWhileTheClientHoldsNoSocket) {
  EXPECT_FALSE(FailingClient(velmora_test::ClaimOwnPort(), 1s)->IsContentLibrarianRunning());

  ASSERT_TRUE(m_server.Start(velmora_test::LibrarianHandler(m_spHost)));
  CLibrarianUserPtr spClient = FailingClient(m_server.GetPort(), 5s);
  EXPECT_TRUE(spClient->IsContentLibrarianRunning());
  ASSERT_TRUE(spClient->MakeRequest(CLibrarianReq_KeepAlive::Create()));
  // The server is still running, yet the answer is false: after a good exchange the client keeps
  // its socket and the probe refuses. False therefore means either "not running" or "cannot tell",
  // and the log line below tells them apart.
  EXPECT_FALSE(spClient->IsContentLibrarianRunning());
  EXPECT_TRUE(m_log.Contains("Can only check if the content librarian is running if no requests have yet been made."));
}

TEST_F(LibrarianUserTest, UnreadableRepliesFailTheExchange) {
  struct Case {
    const char* szReply;
    const char* szLog;
    bool bSocketReset;  // a reply that is not a JSON object discards the socket
  };
  // The first two replies fail while being parsed, which costs the client its socket. The last two
  // are JSON objects that fail only when a response is built from them, so the socket is kept.
  const Case kCases[] = {
      {"not json at all", "Error parsing response: ", true},
      {"[1,2]", "Error parsing response: JSON text is not an object", true},
      {R"({"type":"Nope"})", "Unknown librarian response type: 'Nope'", false},
      {R"({"type":"Petition"})", "Object didn't have 'token' property.", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szReply);
    m_log.Clear();
    // A new server for each case starts its request count at zero, which the check for 2 at the
    // end relies on.
    CLibrarianTestServer server;
    ASSERT_TRUE(server.Start([&](const std::string&) { return std::string(c.szReply); }));
    CLibrarianUserPtr spClient = FailingClient(server.GetPort(), 5s);
    EXPECT_FALSE(spClient->MakeRequest(CLibrarianReq_KeepAlive::Create()));
    EXPECT_TRUE(m_log.ContainsSubstring(c.szLog));
    m_log.Clear();
    // With the server up, the probe returns true only if the socket was discarded. If it was kept,
    // the probe returns false and logs its refusal, which is why the log is cleared first.
    EXPECT_EQ(c.bSocketReset, spClient->IsContentLibrarianRunning());
    EXPECT_EQ(!c.bSocketReset, m_log.ContainsSubstring("Can only check"));
    // Either way the client stays usable.
    EXPECT_FALSE(spClient->MakeRequest(CLibrarianReq_KeepAlive::Create()));
    EXPECT_EQ(2, server.GetRequestCount());
  }
}

TEST_F(LibrarianUserTest, UnknownBehaviourFailsRightAfterSendingAndUnwritableRequestsSendNothing) {
  ASSERT_TRUE(m_server.Start(velmora_test::LibrarianHandler(m_spHost)));
  // 7 is not one of the known behaviours. The time-out is well above the limit checked below, so a
  // quick failure cannot be the time-out running out.
  CLibrarianUserPtr spClient = CLibrarianUser::Create(
      m_server.GetPort(), static_cast<CLibrarianUser::TimeoutBehavior>(7), velmora_test::HangBound(5s));
  const Clock::time_point tpStart = Clock::now();
  EXPECT_FALSE(spClient->MakeRequest(CLibrarianReq_KeepAlive::Create()));
  EXPECT_LT(Clock::now() - tpStart, velmora_test::HangBound(1s));  // not after the time-out
  EXPECT_TRUE(m_log.Contains("Unknown timeout behavior 7"));
  EXPECT_TRUE(spClient->IsContentLibrarianRunning());  // the socket was reset

  CLibrarianUserPtr spGood = FailingClient(m_server.GetPort(), 5s);
  // Writing the request to JSON fails before a socket is made, so the probe further down can still
  // answer. The null request must leave the client in the same state.
  EXPECT_FALSE(spGood->MakeRequest(std::make_shared<CUnwritableRequest>()));
  EXPECT_TRUE(m_log.ContainsSubstring("spRequest->ToJSON(objRequest)"));
  EXPECT_FALSE(spGood->MakeRequest(nullptr));
  EXPECT_TRUE(spGood->IsContentLibrarianRunning());  // no socket was made
  EXPECT_TRUE(spGood->MakeRequest(CLibrarianReq_KeepAlive::Create()));
}

TEST_F(LibrarianUserTest, ExchangesFromSeveralThreadsNeverInterleave) {
  ASSERT_TRUE(m_server.Start(velmora_test::LibrarianHandler(m_spHost)));
  CLibrarianUserPtr spClient = FailingClient(m_server.GetPort(), 10s);
  std::atomic<int> nFailures{0};
  std::vector<std::thread> vecThreads;
  for (int nThread = 0; nThread < 4; ++nThread) {
    // nThread is captured by value because the loop changes it while the threads run. The client
    // and the failure count are shared by reference, and both outlive the threads, which are
    // joined below.
    vecThreads.emplace_back([&, nThread] {
      for (int i = 0; i < 25; ++i) {
        const std::string strPayload = "t" + std::to_string(nThread) + "-" + std::to_string(i);
        if (!spClient->MakeRequest(CLibrarianReq_Test::Create(CBWString(strPayload.data(), strPayload.size())))) {
          ++nFailures;
        }
      }
    });
  }
  for (std::thread& thread : vecThreads) thread.join();
  EXPECT_EQ(0, nFailures.load());
  // 4 threads with 25 requests each make 100. A higher count would mean a request was sent twice,
  // a lower one that some did not arrive.
  EXPECT_EQ(100, m_server.GetRequestCount());
  EXPECT_TRUE(m_log.Contains("Sent: 't3-24' Received: 'T3-24'"));
}

// The launch road with a stand-in service that starts and exits without serving: one launch
// after 1 s of silence, then windows of 2, 4, 8 ... s until the next would exceed the
// time-out.
class LibrarianUserWindowsTest : public LibrarianUserTest {
 protected:
  // The base fixture has already pointed the platform layer at this toolkit directory, so copying
  // the program in is enough for a launch to find it.
  void SetUp() override {
    LibrarianUserTest::SetUp();
    const fs::path stub = root() / "toolkit" / "velmora_content_librarian";
    fs::create_directories(stub.parent_path());
    fs::copy_file(VELMORA_LIBRARIAN_SERVICE_STUB, stub);
    setenv("VELMORA_STUB_REPORT", Report().c_str(), 1);
    setenv("VELMORA_STUB_MODE", "silent", 1);
  }
  // The environment belongs to the whole test process, so the variables are removed before later
  // tests can pass them on to a child.
  void TearDown() override {
    unsetenv("VELMORA_STUB_REPORT");
    unsetenv("VELMORA_STUB_MODE");
    LibrarianUserTest::TearDown();
  }
  fs::path Report() const { return root() / "launches.txt"; }

  // The stand-in's starts, once nWanted have been seen or 10 s have passed.
  int WaitForLaunches(int nWanted) const {
    // The child writes its report in its own time, perhaps after MakeRequest has returned, so the
    // file is polled. Each start adds one newline. The result can exceed nWanted if extra starts
    // are already in the file, and falls short of it if time runs out.
    const Clock::time_point tpEnd = Clock::now() + velmora_test::HangBound(10s);
    int nLaunches = 0;
    do {
      const std::string strReport = velmora_test::ReadFile(Report());
      nLaunches = static_cast<int>(std::count(strReport.begin(), strReport.end(), '\n'));
      if (nLaunches >= nWanted) break;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < tpEnd);
    return nLaunches;
  }
};

TEST_F(LibrarianUserWindowsTest, OneLaunchPerExchangeThenDoublingWindows) {
  struct Case {
    std::chrono::seconds tdTimeout;
    Clock::duration tdAtLeast;  // 1 s, a 100 ms poll, then every window that fits
    Clock::duration tdAtMost;
  };
  // Each minimum is 1 s of silence, a 0.1 s poll and the windows no longer than the time-out. For
  // 1 s no window fits, giving 1.1 s. For 3 s only the 2 s window fits, giving 3.1 s. For 8 s the
  // windows of 2, 4 and 8 s fit, giving 15.1 s.
  const Case kCases[] = {
      {1s, 1100ms, 4s},
      {3s, 3100ms, 6s},
      {8s, 15100ms, 19s},
  };
  const int nPort = velmora_test::ClaimOwnPort();
  // A running total over all cases, because the report file is appended to and not emptied between
  // them.
  int nLaunches = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tdTimeout.count());
    m_log.Clear();
    CLibrarianUserPtr spClient =
        CLibrarianUser::Create(nPort, CLibrarianUser::TIMEOUT_BEHAVIOR_LAUNCH_LIBRARIAN, c.tdTimeout);
    const Clock::time_point tpStart = Clock::now();
    EXPECT_FALSE(spClient->MakeRequest(CLibrarianReq_KeepAlive::Create()));
    const Clock::duration tdTaken = Clock::now() - tpStart;
    EXPECT_GE(tdTaken, c.tdAtLeast);
    // The room above the windows catches a client that waits one window too many.
    EXPECT_LE(tdTaken, c.tdAtLeast + velmora_test::HangBound(c.tdAtMost - c.tdAtLeast));
    // The 8 s case passes through three windows and must still launch only once, before the first
    // of them.
    EXPECT_EQ(1, CountLines(m_log, "Launching content librarian."));
    EXPECT_TRUE(m_log.Contains("Timed out waiting for response."));
    ++nLaunches;
    EXPECT_EQ(nLaunches, WaitForLaunches(nLaunches));
  }
  // The second exchange of one client uses a new socket and launches again.
  m_log.Clear();
  CLibrarianUserPtr spClient = CLibrarianUser::Create(nPort, CLibrarianUser::TIMEOUT_BEHAVIOR_LAUNCH_LIBRARIAN, 1s);
  EXPECT_FALSE(spClient->MakeRequest(CLibrarianReq_KeepAlive::Create()));
  EXPECT_FALSE(spClient->MakeRequest(CLibrarianReq_KeepAlive::Create()));
  EXPECT_EQ(2, CountLines(m_log, "Launching content librarian."));
  // Two failed exchanges add two starts to the total, which shows that the launch is limited per
  // exchange and not per client.
  EXPECT_EQ(nLaunches + 2, WaitForLaunches(nLaunches + 2));
}

}  // namespace
