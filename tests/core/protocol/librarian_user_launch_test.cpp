// The client's launch road on the test's own librarian port: with no service running, the
// first exchange launches the stand-in service once after 1 s of silence and completes when
// the service answers the queued request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/protocol/librarian_req_keep_alive.h"
#include "core/protocol/librarian_req_test.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "platform/program_paths.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class LibrarianUserLaunchTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_GT(velmora_test::UseOwnLibrarianPort(), 0);
    const fs::path stub = root() / "toolkit" / "velmora_content_librarian";
    fs::create_directories(stub.parent_path());
    fs::copy_file(VELMORA_LIBRARIAN_SERVICE_STUB, stub);
    platform::SetMachineToolkitDirForTesting(stub.parent_path().string());
    // The launched program reads both variables from its environment, so they are settled before
    // any launch. A mode of "silent" left over from elsewhere would make it exit without
    // answering.
    setenv("VELMORA_STUB_REPORT", Report().c_str(), 1);
    unsetenv("VELMORA_STUB_MODE");
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
  }
  void TearDown() override {
    CVelmoraLib::CleanupLibrary();
    platform::SetMachineToolkitDirForTesting("");
    unsetenv("VELMORA_STUB_REPORT");
    TempDirTest::TearDown();
  }
  fs::path Report() const { return root() / "launches.txt"; }

  // The process ids the stand-in reported.
  std::vector<std::string> Launches() const {
    std::vector<std::string> vecPids;
    const std::string strReport = velmora_test::ReadFile(Report());
    size_t nStart = 0;
    // Only lines ended by a newline count. For "launched 4321\n" the newline is at 13 and the
    // prefix is 9 long, so substr(9, 4) gives "4321" and the next line starts at 14.
    for (size_t nEnd; (nEnd = strReport.find('\n', nStart)) != std::string::npos; nStart = nEnd + 1) {
      vecPids.push_back(
          strReport.substr(nStart + std::string("launched ").size(), nEnd - nStart - std::string("launched ").size()));
    }
    return vecPids;
  }

  velmora_test::LogCapture m_log;
};

int CountLines(const velmora_test::LogCapture& log, const std::string& strMessage) {
  int nCount = 0;
  for (const auto& line : log.Lines()) nCount += line.message == strMessage ? 1 : 0;
  return nCount;
}

TEST_F(LibrarianUserLaunchTest, TheLaunchedServiceAnswersTheQueuedRequest) {
  CLibrarianUserPtr spClient = CLibrarianUser::CreateForClient(-1);
  ASSERT_TRUE(spClient);
  ASSERT_FALSE(spClient->IsContentLibrarianRunning()) << "something else holds the test's librarian port";

  const Clock::time_point tpStart = Clock::now();
  ASSERT_TRUE(spClient->MakeRequest(CLibrarianReq_Test::Create("launched")));
  // The client listens for 1 s before it launches, so a shorter exchange would mean that something
  // else answered or that the launch came early.
  EXPECT_GT(Clock::now() - tpStart, 1s);
  EXPECT_TRUE(m_log.Contains("Sent: 'launched' Received: 'LAUNCHED'"));
  EXPECT_EQ(1, CountLines(m_log, "Launching content librarian."));

  // With the service running, the next exchange launches nothing.
  m_log.Clear();
  EXPECT_TRUE(spClient->MakeRequest(CLibrarianReq_KeepAlive::Create()));
  EXPECT_FALSE(m_log.Contains("Launching content librarian."));

  // The service holds no petition, so it agrees to quit, and goes.
  bool bWillQuit = false;
  ASSERT_TRUE(spClient->RequestQuit(&bWillQuit));
  EXPECT_TRUE(bWillQuit);
  const std::vector<std::string> vecLaunches = Launches();
  ASSERT_EQ(1u, vecLaunches.size());
  const fs::path proc = fs::path("/proc") / vecLaunches.front();
  // On Linux an exited child keeps its /proc entry until its parent collects it, so the loop waits
  // for both the exit and the reaping.
  const Clock::time_point tpEnd = Clock::now() + velmora_test::HangBound(10s);
  while (fs::exists(proc) && Clock::now() < tpEnd) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(proc)) << "the service did not end (or was not reaped)";
}

}  // namespace
