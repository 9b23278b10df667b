// Children the caller owns: a server that ends when its input closes, one that ignores its
// input and is ended by signals (and is listed among the program's processes while it
// runs), exit statuses of programs run to the end (including one that cannot run), their
// output in files, and no descriptor of the caller passed on; the settings a child runs
// with. And the tests' own ways to start one (tests/support): a service started and waited
// for on its port (again when it ended at its start), and a child under limits, which as
// root runs as a user of its own without root's groups.
#include "platform/child_program.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_list.h"
#include "tests/support/child_limits.h"
#include "tests/support/hang_bound.h"
#include "tests/support/own_port.h"
#include "tests/support/serving_child.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::CChildProgram;

namespace velmora_test {
namespace {

class ChildProgramTest : public TempDirTest {
 protected:
  CChildProgram::Streams ToFile(const std::string& strName, bool bPipe = false) const {
    CChildProgram::Streams objStreams;
    objStreams.bInputPipe = bPipe;
    objStreams.strOutputFile = (root() / strName).string();
    objStreams.strErrorFile = objStreams.strOutputFile;
    return objStreams;
  }
};

TEST_F(ChildProgramTest, AServerEndsWhenItsInputCloses) {
  int nError = 0;
  // cat copies its input until the input ends.
  std::unique_ptr<CChildProgram> pChild =
      CChildProgram::Start("sh", {"-c", "echo started; cat >/dev/null; echo ended"}, ToFile("out.txt", true), nError);
  ASSERT_TRUE(pChild) << nError;
  EXPECT_GT(pChild->Pid(), 0);
  EXPECT_FALSE(pChild->WaitForExit(200ms).has_value());
  pChild->CloseInput();
  EXPECT_EQ(pChild->WaitForExit(10s), 0);
  EXPECT_EQ(ReadFile(root() / "out.txt"), "started\nended\n");
  // Once collected, the status stays.
  EXPECT_EQ(pChild->Stop(1s), 0);
}

TEST_F(ChildProgramTest, StopSignalsAChildThatIgnoresItsInput) {
  int nError = 0;
  std::unique_ptr<CChildProgram> pChild = CChildProgram::Start("sleep", {"60"}, ToFile("out.txt", true), nError);
  ASSERT_TRUE(pChild) << nError;
  const std::string strSleep = "/proc/" + std::to_string(pChild->Pid()) + "/exe";
  const std::vector<int> vecChildren = platform::ChildProcessesRunning(strSleep);
  EXPECT_NE(std::find(vecChildren.begin(), vecChildren.end(), pChild->Pid()), vecChildren.end());
  const std::vector<int> vecAll = platform::ProcessesRunning(strSleep);
  EXPECT_NE(std::find(vecAll.begin(), vecAll.end(), pChild->Pid()), vecAll.end());
  // Ended by the signal (128 + SIGTERM), not by its own end a minute later.
  EXPECT_EQ(pChild->Stop(200ms), 128 + 15);
  const std::vector<int> vecAfter = platform::ChildProcessesRunning(strSleep);
  EXPECT_EQ(std::find(vecAfter.begin(), vecAfter.end(), pChild->Pid()), vecAfter.end());
}

TEST_F(ChildProgramTest, RunProgramGivesTheExitStatus) {
  struct Case {
    std::string strProgram;
    std::vector<std::string> vecArgs;
    int nStatus;
  };
  const Case aCases[] = {
      {"sh", {"-c", "exit 0"}, 0},
      {"sh", {"-c", "exit 3"}, 3},
      {"sh", {"-c", "kill -9 $$"}, 128 + 9},
      {"velmora-no-such-program", {}, 127},
      {(root() / "missing").string(), {}, 127},
  };
  for (const Case& c : aCases) {
    int nError = 0;
    EXPECT_EQ(platform::RunProgram(c.strProgram, c.vecArgs, ToFile("out.txt"), nError), c.nStatus) << c.strProgram;
  }
}

TEST_F(ChildProgramTest, OutputAndErrorsGoToTheirFilesAndNoOtherDescriptorPasses) {
  // A descriptor of ours without close-on-exec must not reach the child.
  const int nOurs = open((root() / "ours.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(nOurs, 0);
  CChildProgram::Streams objStreams;
  objStreams.strOutputFile = (root() / "out.txt").string();
  objStreams.strErrorFile = (root() / "err.txt").string();
  int nError = 0;
  const std::string strScript = "echo to-out; echo to-err >&2; if [ -e /proc/self/fd/" + std::to_string(nOurs) +
                                " ]; then echo leaked; fi; read line || echo no-input";
  EXPECT_EQ(platform::RunProgram("sh", {"-c", strScript}, objStreams, nError), 0);
  close(nOurs);
  EXPECT_EQ(ReadFile(root() / "out.txt"), "to-out\nno-input\n");
  EXPECT_EQ(ReadFile(root() / "err.txt"), "to-err\n");
}

// A program that listens on the port until its input ends.
std::vector<std::string> ListenerArgs(int nPort) {
  return {"-c", "import socket, sys\ns = socket.socket()\ns.bind(('127.0.0.1', " + std::to_string(nPort) +
                    "))\ns.listen()\nsys.stdin.read()\n"};
}

TEST_F(ChildProgramTest, StartServingReturnsOnceThePortListensAndStartsAgainAfterAnEndAtStart) {
  const int nPort = ClaimOwnPort();
  ASSERT_GT(nPort, 0);
  // The first run ends at once, as a service does that finds its port still held; the
  // second one listens.
  const std::string strMarker = (root() / "first-run").string();
  std::vector<std::string> vecArgs = {
      "-c", "if [ ! -e '" + strMarker + "' ]; then touch '" + strMarker + "'; exit 3; fi; exec python3 \"$@\"", "sh"};
  for (const std::string& str : ListenerArgs(nPort)) vecArgs.push_back(str);
  std::string strError;
  std::unique_ptr<CChildProgram> pChild =
      StartServing("sh", vecArgs, ToFile("out.txt", true), {}, nPort, velmora_test::HangBound(20s), strError);
  ASSERT_TRUE(pChild) << strError << ReadFile(root() / "out.txt");
  EXPECT_TRUE(fs::exists(strMarker));
  EXPECT_TRUE(LoopbackPortListens(nPort));
  EXPECT_FALSE(pChild->WaitForExit(0ms).has_value());
  EXPECT_EQ(pChild->Kill(), 128 + 9);
  EXPECT_FALSE(LoopbackPortListens(nPort));
}

TEST_F(ChildProgramTest, StartServingGivesUpWithTheReasonWithinItsBound) {
  const int nPort = ClaimOwnPort();
  ASSERT_GT(nPort, 0);
  struct Case {
    const char* szWhat;
    bool bHoldPort;  // another program of the test's own listens on the port all along
    std::string strProgram;
    std::vector<std::string> vecArgs;
    std::string strReason;
  };
  const Case aCases[] = {
      {"the port stays held", true, "python3", ListenerArgs(nPort), "stayed held by another program"},
      {"the program ends at every start", false, "sh", {"-c", "exit 3"}, "ended at its start (status 3)"},
      {"the program never listens", false, "sleep", {"60"}, "did not accept connections in time"},
      {"the program cannot run", false, "velmora-no-such-program", {}, "cannot start velmora-no-such-program"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    std::unique_ptr<CChildProgram> pHolder;
    if (c.bHoldPort) {
      std::string strError;
      pHolder = StartServing("python3", ListenerArgs(nPort), ToFile("holder.txt", true), {}, nPort,
                             velmora_test::HangBound(20s), strError);
      ASSERT_TRUE(pHolder) << strError;
    }
    std::string strError;
    const auto tpStart = std::chrono::steady_clock::now();
    EXPECT_EQ(StartServing(c.strProgram, c.vecArgs, ToFile("out.txt", true), {}, nPort, 1s, strError), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - tpStart, velmora_test::HangBound(10s));
    EXPECT_NE(strError.find(c.strReason), std::string::npos) << strError;
  }
}

TEST_F(ChildProgramTest, TheChildRunsWithItsSettingsAndLimits) {
  ChildLimits objLimits;
  objLimits.vecSettings = {"HOME=" + root().string(), "VELMORA_CHILD_SETTING=given"};
  CChildProgram::Streams objStreams = ToFile("out.txt");
  objStreams.bTruncateFiles = true;
  const std::string strScript = "echo \"$HOME $VELMORA_CHILD_SETTING $(ulimit -n)\"";
  const std::string strOurLimit = std::to_string(sysconf(_SC_OPEN_MAX));
  // The settings alone (the platform's start), then with a descriptor limit (the tests' own).
  for (const std::optional<uint64_t>& nOpenFiles : {std::optional<uint64_t>(), std::optional<uint64_t>(77)}) {
    SCOPED_TRACE(nOpenFiles ? "with a limit" : "without a limit");
    objLimits.nOpenFiles = nOpenFiles;
    m_dir->WriteFile("out.txt", "an earlier run's output\n");
    int nError = 0;
    std::unique_ptr<CChildProgram> pChild = StartChild("sh", {"-c", strScript}, objStreams, objLimits, nError);
    ASSERT_TRUE(pChild) << std::strerror(nError);
    EXPECT_EQ(pChild->WaitForExit(10s), 0);
    EXPECT_EQ(ReadFile(root() / "out.txt"),
              root().string() + " given " + (nOpenFiles ? std::to_string(*nOpenFiles) : strOurLimit) + "\n");
  }
}

// As root, a child under a thread limit becomes the user given, with that id as its only
// group: root's supplementary groups (here one the case gives this process) do not pass on.
TEST_F(ChildProgramTest, AThreadLimitedChildOfRootKeepsNoneOfRootsGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "only a child of root changes its user; this test runs as another user";
  const gid_t nRootsGroup = 4242;
  ASSERT_EQ(0, setgroups(1, &nRootsGroup)) << std::strerror(errno);
  ChildLimits objLimits;
  objLimits.nThreads = 64;
  objLimits.nThreadUser = 200000 + static_cast<uid_t>(getpid() % 100000);
  int nError = 0;
  std::unique_ptr<CChildProgram> pChild =
      StartChild("sh", {"-c", "id -u; id -G"}, ToFile("out.txt"), objLimits, nError);
  EXPECT_EQ(0, setgroups(0, nullptr)) << std::strerror(errno);
  ASSERT_TRUE(pChild) << std::strerror(nError);
  EXPECT_EQ(pChild->WaitForExit(10s), 0);
  const std::string strUser = std::to_string(objLimits.nThreadUser);
  EXPECT_EQ(ReadFile(root() / "out.txt"), strUser + "\n" + strUser + "\n");
}

}  // namespace
}  // namespace velmora_test
