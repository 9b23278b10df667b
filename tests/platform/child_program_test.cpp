// Children the caller owns: a server that ends when its input closes, one that ignores its
// input and is ended by signals (and is listed among the program's processes while it
// runs), exit statuses of programs run to the end (including one that cannot run), their
// output in files, and no descriptor of the caller passed on; a service started and waited
// for on its port (again when it ended at its start), and the settings and limits a child
// runs with.
#include "platform/child_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_list.h"
#include "tests/support/own_port.h"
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
  const auto tpStart = std::chrono::steady_clock::now();
  EXPECT_EQ(pChild->Stop(200ms), 128 + 15);  // SIGTERM
  const std::vector<int> vecAfter = platform::ChildProcessesRunning(strSleep);
  EXPECT_EQ(std::find(vecAfter.begin(), vecAfter.end(), pChild->Pid()), vecAfter.end());
  EXPECT_LT(std::chrono::steady_clock::now() - tpStart, 10s);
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
      CChildProgram::StartServing("sh", vecArgs, ToFile("out.txt", true), {}, nPort, 20s, strError);
  ASSERT_TRUE(pChild) << strError << ReadFile(root() / "out.txt");
  EXPECT_TRUE(fs::exists(strMarker));
  EXPECT_TRUE(platform::LoopbackPortListens(nPort));
  EXPECT_FALSE(pChild->WaitForExit(0ms).has_value());
  EXPECT_EQ(pChild->Kill(), 128 + 9);
  EXPECT_FALSE(platform::LoopbackPortListens(nPort));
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
      pHolder = CChildProgram::StartServing("python3", ListenerArgs(nPort), ToFile("holder.txt", true), {}, nPort, 20s,
                                            strError);
      ASSERT_TRUE(pHolder) << strError;
    }
    std::string strError;
    const auto tpStart = std::chrono::steady_clock::now();
    EXPECT_EQ(CChildProgram::StartServing(c.strProgram, c.vecArgs, ToFile("out.txt", true), {}, nPort, 1s, strError),
              nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - tpStart, 10s);
    EXPECT_NE(strError.find(c.strReason), std::string::npos) << strError;
  }
}

TEST_F(ChildProgramTest, TheChildRunsWithItsSettingsAndLimits) {
  CChildProgram::Setup objSetup;
  objSetup.vecSettings = {"HOME=" + root().string(), "VELMORA_CHILD_SETTING=given"};
  objSetup.nOpenFiles = 77;
  CChildProgram::Streams objStreams = ToFile("out.txt");
  objStreams.bTruncateFiles = true;
  m_dir->WriteFile("out.txt", "an earlier run's output\n");
  int nError = 0;
  std::unique_ptr<CChildProgram> pChild = CChildProgram::Start(
      "sh", {"-c", "echo \"$HOME $VELMORA_CHILD_SETTING $(ulimit -n)\""}, objStreams, objSetup, nError);
  ASSERT_TRUE(pChild) << std::strerror(nError);
  EXPECT_EQ(pChild->WaitForExit(10s), 0);
  EXPECT_EQ(ReadFile(root() / "out.txt"), root().string() + " given 77\n");
}

}  // namespace
}  // namespace velmora_test
