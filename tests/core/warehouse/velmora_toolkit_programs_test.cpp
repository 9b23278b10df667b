/*
 * Checks how CVelmoraToolkit finds its folders, programs and CA file, and how it starts those
 * programs. The fixture moves the machine's toolkit folder into a temporary tree, and each test
 * creates the files that a search should meet before it calls the toolkit. Launch tests install a
 * stub program, start it through the toolkit and read the report it leaves in a file. Searches
 * that depend on the running program's own folder need a second process: this binary, linked into
 * another folder, runs the disabled helper test and prints its findings into a pipe. ReadReport
 * parses both kinds of report.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/util/registry_value.h"
#include "core/warehouse/velmora_toolkit.h"
#include "platform/program_launch.h"
#include "platform/program_paths.h"
#include "tests/support/hang_bound.h"
#include "tests/support/helper_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// Helper run from a copy of this binary placed in another folder: reports the paths the
// toolkit finds from there, one "key=value" line each.
TEST(VelmoraToolkitProgramsHelper, DISABLED_ReportPaths) {
  // A search that fails adds no line, so the parent finds the key missing from the report and
  // reads it as an empty string.
  std::string strOut;
  CBWString strPath;
  if (CVelmoraToolkit::GetExecutableDir(strPath)) strOut += "exedir=" + strPath.GetUTF8() + "\n";
  if (CVelmoraToolkit::GetContentLibrarianExePath(strPath)) strOut += "librarian=" + strPath.GetUTF8() + "\n";
  if (CVelmoraToolkit::GetCAFilePath(strPath, CBWString())) strOut += "ca=" + strPath.GetUTF8() + "\n";
  ASSERT_EQ(static_cast<ssize_t>(strOut.size()), write(STDOUT_FILENO, strOut.data(), strOut.size()));
}

// Splits each line at its first '=' and skips lines without one, such as the test runner's own
// output. Values of a repeated key are joined: "arg=/x/game" and "arg=21900" give "/x/game|21900"
// under "arg".
std::map<std::string, std::string> ReadReport(const std::string& strText) {
  std::map<std::string, std::string> mapOut;
  size_t nStart = 0;
  while (nStart < strText.size()) {
    size_t nEnd = strText.find('\n', nStart);
    // A last line without a newline still counts; nStart then passes the end of the text and the
    // loop stops.
    if (nEnd == std::string::npos) nEnd = strText.size();
    const std::string strLine = strText.substr(nStart, nEnd - nStart);
    const size_t nEq = strLine.find('=');
    // Since C++17 the right side of += is evaluated first, so count runs before operator[] inserts
    // the key and a first value gets no leading bar.
    if (nEq != std::string::npos)
      mapOut[strLine.substr(0, nEq)] += (mapOut.count(strLine.substr(0, nEq)) ? "|" : "") + strLine.substr(nEq + 1);
    nStart = nEnd + 1;
  }
  return mapOut;
}

class VelmoraToolkitProgramsTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    platform::SetMachineToolkitDirForTesting(MachineToolkit().string());
    // The launch calls take no report path, so the stub learns it from the environment it
    // inherits.
    setenv("VELMORA_STUB_REPORT", Report().c_str(), 1);
  }
  // Both settings belong to the whole process and would otherwise reach the tests that run after
  // this one.
  void TearDown() override {
    platform::SetMachineToolkitDirForTesting("");
    unsetenv("VELMORA_STUB_REPORT");
    TempDirTest::TearDown();
  }

  // These functions only build paths. A test has to create the toolkit folders itself, and some
  // tests rely on their absence.
  fs::path MachineToolkit() const { return root() / "usr-lib-velmora"; }
  fs::path UserToolkit() const { return home() / ".local" / "lib" / "velmora"; }
  fs::path Report() const { return root() / "stub-report.txt"; }

  // Creating the parent also makes the toolkit folder exist, which alone changes what
  // GetVelmoraToolkitDir returns. The owner needs execute permission for the launch to work.
  static void InstallStub(const fs::path& target) {
    fs::create_directories(target.parent_path());
    fs::copy_file(VELMORA_LAUNCH_STUB, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all);
  }

  // The stub's report, once it has written it (at most 10 seconds).
  std::map<std::string, std::string> WaitForReport() const {
    const auto deadline = std::chrono::steady_clock::now() + velmora_test::HangBound(10s);
    while (!fs::exists(Report()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return ReadReport(velmora_test::ReadFile(Report()));
  }

  // True once the process is gone, not even left as a zombie (at most 10 seconds).
  static bool WaitUntilReaped(const std::string& strPid) {
    const auto deadline = std::chrono::steady_clock::now() + velmora_test::HangBound(10s);
    while (std::chrono::steady_clock::now() < deadline) {
      // A zombie keeps its /proc entry until its parent has waited for it, so a missing entry
      // proves the reaping. An empty strPid tests "/proc/" itself, which stays there, and the call
      // ends in false.
      if (!fs::exists("/proc/" + strPid)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Runs the report helper from a link to this binary inside folder.
  std::map<std::string, std::string> RunHelperFrom(const fs::path& folder) {
    const char* szBinary = std::getenv("VELMORA_TEST_BINARY");
    const fs::path binary = szBinary != nullptr ? fs::path(szBinary) : fs::read_symlink("/proc/self/exe");
    // The link is made once per folder and used again by later calls, while each call starts a new
    // process.
    const fs::path copy = folder / "toolkit_probe";
    std::error_code ec;
    if (!fs::exists(copy)) {
      fs::create_directories(folder);
      // A hard link gives the program a path of its own in this folder, whereas /proc/self/exe
      // would resolve a symbolic link back to the original. Linking fails across file systems,
      // hence the copy.
      fs::create_hard_link(binary, copy, ec);
      if (ec) fs::copy_file(binary, copy);
    }
    int fds[2];
    // Both ends close by themselves when the helper is executed; only the duplicate on its
    // standard output, which does not inherit the flag, stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string strArg0 = copy.string();
    std::string strFilter = "--gtest_filter=VelmoraToolkitProgramsHelper.DISABLED_ReportPaths";
    // Without this flag the filter alone would not run a test whose name starts with DISABLED_.
    std::string strAlso = "--gtest_also_run_disabled_tests";
    char* argv[] = {strArg0.data(), strFilter.data(), strAlso.data(), nullptr};
    pid_t pid = -1;
    const int nSpawn = posix_spawn(&pid, strArg0.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or read would never report the end of the output.
    close(fds[1]);
    std::string strOut;
    char buffer[4096];
    // The output is read to its end before the wait, because a helper blocked on a full pipe could
    // not exit.
    ssize_t nRead = 0;
    while (nSpawn == 0 && (nRead = read(fds[0], buffer, sizeof(buffer))) > 0) strOut.append(buffer, nRead);
    close(fds[0]);
    // A failed spawn skips the wait, since pid does not name a child then.
    EXPECT_TRUE(nSpawn == 0 && velmora_test::WaitForSuccess(pid)) << strOut;
    return ReadReport(strOut);
  }

 private:
};

TEST_F(VelmoraToolkitProgramsTest, LaunchedGameGetsItsPortAndNoDescriptorAndIsReaped) {
  InstallStub(UserToolkit() / "velmora_game_client");
  // A listening socket without close-on-exec: a careless launch would hand it down.
  const int fdListen = socket(AF_INET, SOCK_STREAM, 0);
  // Descriptors 0 to 2 are the standard streams, which a program may rightly hold; one of those
  // would prove nothing here.
  ASSERT_GE(fdListen, 3);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialiser, so the system picks a free one and parallel runs
  // do not collide.
  ASSERT_EQ(0, bind(fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(fdListen, 1));

  velmora_test::LogCapture log;
  ASSERT_TRUE(CVelmoraToolkit::LaunchVelmoraGame(21900));
  std::map<std::string, std::string> report = WaitForReport();
  // Closed only after the report has arrived, so the socket was open throughout the launch.
  close(fdListen);

  const std::string strPath = (UserToolkit() / "velmora_game_client").string();
  EXPECT_EQ(strPath + "|21900", report["arg"]);
  // With no "fd" line in the report, operator[] yields the empty string expected here.
  EXPECT_EQ("", report["fd"]) << "descriptors inherited by the launched program";
  ASSERT_FALSE(report["pid"].empty());
  EXPECT_NE(std::to_string(CVelmoraToolkit::GetCurrentProcessID()), report["pid"]);
  EXPECT_EQ(getpid(), CVelmoraToolkit::GetCurrentProcessID());
  EXPECT_TRUE(WaitUntilReaped(report["pid"])) << "the launched program was left as a zombie";
  EXPECT_TRUE(log.Contains("Launching game client '" + strPath + "'"));
  EXPECT_TRUE(log.Contains("Parent process"));
}

// A lone program path without a bar shows that the stub received a single "arg" value.
TEST_F(VelmoraToolkitProgramsTest, LaunchedLibrarianGetsNoArgument) {
  InstallStub(UserToolkit() / "velmora_content_librarian");
  ASSERT_TRUE(CVelmoraToolkit::LaunchContentLibrarian());
  std::map<std::string, std::string> report = WaitForReport();
  EXPECT_EQ((UserToolkit() / "velmora_content_librarian").string(), report["arg"]);
  EXPECT_TRUE(WaitUntilReaped(report["pid"]));
}

TEST_F(VelmoraToolkitProgramsTest, ProgramThatCannotRunStillCountsAsStarted) {
  // Found, but not executable: the child's exec fails and it exits with 127.
  fs::create_directories(UserToolkit());
  std::ofstream(UserToolkit() / "velmora_content_librarian") << "not a program\n";
  fs::permissions(UserToolkit() / "velmora_content_librarian", fs::perms::owner_read | fs::perms::owner_write);
  int nError = 0;
  EXPECT_EQ(platform::LaunchResult::kExecFailed,
            platform::LaunchDetached((UserToolkit() / "velmora_content_librarian").string(), {}, nError));
  // The same file made LaunchDetached return kExecFailed, so true from the toolkit's call does not
  // mean that the program is running.
  EXPECT_TRUE(CVelmoraToolkit::LaunchContentLibrarian());
}

TEST_F(VelmoraToolkitProgramsTest, MissingProgramIsNotLaunched) {
  velmora_test::LogCapture log;
  EXPECT_FALSE(CVelmoraToolkit::LaunchVelmoraGame(21900));
  EXPECT_TRUE(log.ContainsSubstring("GetVelmoraToolkitDir(strToolkitDir)"));
  EXPECT_TRUE(log.Contains(
      "Failed to find the Velmora Game executable in either the executable directory or the toolkit directory."));
  EXPECT_TRUE(log.ContainsSubstring("GetVelmoraGameExePath(strGameClientExePath)"));
  // The stub writes this file when it runs, so its absence backs up the false result.
  EXPECT_FALSE(fs::exists(Report()));
}

// The folders appear one after the other: none is found at first, then the user's, and finally the
// machine's although the user's still exists.
TEST_F(VelmoraToolkitProgramsTest, MachineToolkitFolderBeforeUsers) {
  CBWString strDir;
  EXPECT_FALSE(CVelmoraToolkit::GetVelmoraToolkitDir(strDir));
  fs::create_directories(UserToolkit());
  ASSERT_TRUE(CVelmoraToolkit::GetVelmoraToolkitDir(strDir));
  EXPECT_EQ(UserToolkit().string(), strDir.GetUTF8());
  fs::create_directories(MachineToolkit());
  ASSERT_TRUE(CVelmoraToolkit::GetVelmoraToolkitDir(strDir));
  EXPECT_EQ(MachineToolkit().string(), strDir.GetUTF8());

  InstallStub(UserToolkit() / "velmora_content_librarian");
  InstallStub(MachineToolkit() / "velmora_content_librarian");
  // The test binary's own folder is searched before the toolkit folders, so it must not contain a
  // librarian for this to hold.
  ASSERT_TRUE(CVelmoraToolkit::GetContentLibrarianExePath(strDir));
  EXPECT_EQ((MachineToolkit() / "velmora_content_librarian").string(), strDir.GetUTF8());
}

TEST_F(VelmoraToolkitProgramsTest, CopyBesideTheProgramWinsAndCAFileSearchOrder) {
  const fs::path bin = root() / "bin";
  InstallStub(bin / "velmora_content_librarian");
  InstallStub(MachineToolkit() / "velmora_content_librarian");
  const fs::path userRoot = userAppSupport() / "Brackwater Software";
  const fs::path machineRoot = machineAppSupport() / "Brackwater Software";
  fs::create_directories(userRoot);
  fs::create_directories(machineRoot);

  struct Case {
    bool bUser, bMachine, bBeside;
    fs::path expected;  // empty: not found
  };
  // Each case removes the winner of the one before, which fixes the order as user, machine,
  // program folder. With only the last two files present, for example, the machine's is expected.
  const Case cases[] = {
      {true, true, true, userRoot / "ca-cert.pem"},
      {false, true, true, machineRoot / "ca-cert.pem"},
      {false, false, true, bin / "ca-cert.pem"},
      {false, false, false, {}},
  };
  for (const Case& c : cases) {
    // Files left by the previous case would otherwise win again.
    for (const fs::path& folder : {userRoot, machineRoot, bin}) fs::remove(folder / "ca-cert.pem");
    if (c.bUser) std::ofstream(userRoot / "ca-cert.pem") << "pem";
    if (c.bMachine) std::ofstream(machineRoot / "ca-cert.pem") << "pem";
    if (c.bBeside) std::ofstream(bin / "ca-cert.pem") << "pem";
    std::map<std::string, std::string> report = RunHelperFrom(bin);
    EXPECT_EQ(bin.string(), report["exedir"]);
    EXPECT_EQ((bin / "velmora_content_librarian").string(), report["librarian"]);
    // In the last case the empty path equals the empty string read for the missing "ca" key.
    EXPECT_EQ(c.expected.string(), report["ca"]) << c.bUser << c.bMachine << c.bBeside;
  }
}

TEST_F(VelmoraToolkitProgramsTest, CAFileInGivenContentFolder) {
  velmora_test::LogCapture log;
  CBWString strCA;
  // A folder that does not exist fails at once, without the executable folder.
  EXPECT_FALSE(CVelmoraToolkit::GetCAFilePath(strCA, CBWString((root() / "missing").c_str())));
  EXPECT_TRUE(log.ContainsSubstring("objContentLocator.AddContentDirectory(rStrContentDir)"));
  EXPECT_FALSE(log.ContainsSubstring("Looking for CA file at:"));

  // An existing folder without the file falls back to the executable folder.
  const fs::path content = root() / "content";
  fs::create_directories(content);
  // Drops the messages of the first call, so the checks below can only match the second.
  log.Clear();
  // This needs a test binary folder without a ca-cert.pem, because that file would be found by the
  // fallback.
  EXPECT_FALSE(CVelmoraToolkit::GetCAFilePath(strCA, CBWString(content.c_str())));
  CBWString strExeDir;
  ASSERT_TRUE(CVelmoraToolkit::GetExecutableDir(strExeDir));
  EXPECT_TRUE(log.Contains("Looking for CA file at: " + strExeDir.GetUTF8() + "/ca-cert.pem"));
  EXPECT_TRUE(log.Contains("Failed to find a CA file in either the content directory or the executable directory."));

  std::ofstream(content / "ca-cert.pem") << "pem";
  ASSERT_TRUE(CVelmoraToolkit::GetCAFilePath(strCA, CBWString(content.c_str())));
  EXPECT_EQ((content / "ca-cert.pem").string(), strCA.GetUTF8());
}

TEST_F(VelmoraToolkitProgramsTest, InitSystemContentDirMakesTheUserFolderAndStoresIt) {
  // Starting without even the parent folder shows that the call creates the whole path.
  fs::remove_all(userAppSupport());
  const fs::path prefs = root() / "prefs";
  fs::create_directories(prefs);
  CBWRegistryValue objValue(CBWString::StringList{CBWString(prefs.c_str())}, "Content", "ContentDir");
  velmora_test::LogCapture log;
  ASSERT_TRUE(CVelmoraToolkit::InitSystemContentDir(objValue));
  const fs::path expected = userAppSupport() / "Brackwater Software";
  EXPECT_TRUE(fs::is_directory(expected));
  CBWString strValue;
  ASSERT_TRUE(objValue.ReadValue(strValue));
  EXPECT_EQ(expected.string(), strValue.GetUTF8());
  EXPECT_TRUE(log.Contains("Setting system content directory to '" + expected.string() + "'"));
  // A second call finds the folder and stores it again.
  EXPECT_TRUE(CVelmoraToolkit::InitSystemContentDir(objValue));
}

}  // namespace
