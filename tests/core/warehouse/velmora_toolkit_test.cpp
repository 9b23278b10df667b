#include "core/warehouse/velmora_toolkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/model/product.h"
#include "platform/app_support.h"
#include "tests/support/helper_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The system locator is built once per process, so each case runs in a fresh helper
// process that reports on its standard output, one "key=value" line per fact.
TEST(VelmoraToolkitHelper, DISABLED_ReportSystemLocator) {
  velmora_test::LogCapture log;
  const CContentLocator& rLocator = CVelmoraToolkit::GetSystemContentLocator();
  std::string strOut;
  for (const CBWString& strRoot : rLocator.GetContentDirectories()) strOut += "root=" + strRoot.GetUTF8() + "\n";
  for (const velmora_test::CapturedLine& line : log.Lines()) strOut += "log=" + line.message + "\n";

  // Roots made after the first call are not picked up.
  fs::create_directories(fs::path(platform::MachineAppSupportDir()) / "Brackwater Software");
  if (&CVelmoraToolkit::GetSystemContentLocator() == &rLocator)
    strOut += "count=" + std::to_string(rLocator.GetContentDirectories().size()) + "\n";

  CBWString strFile;
  if (CProduct::GetSystemProductFile("Game", strFile)) strOut += "file=" + strFile.GetUTF8() + "\n";
  ASSERT_EQ(static_cast<ssize_t>(strOut.size()), write(STDOUT_FILENO, strOut.data(), strOut.size()));
}

class VelmoraToolkitTest : public velmora_test::TempDirTest {
 protected:
  fs::path MachineRoot() const { return machineAppSupport() / "Brackwater Software"; }
  fs::path UserRoot() const { return userAppSupport() / "Brackwater Software"; }

  // Runs the helper and returns what it printed.
  std::string RunHelper() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int nSpawn =
        velmora_test::SpawnHelperTest("VelmoraToolkitHelper.DISABLED_ReportSystemLocator", &actions, pid);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string strOut;
    char buffer[4096];
    ssize_t nRead = 0;
    while (nSpawn == 0 && (nRead = read(fds[0], buffer, sizeof(buffer))) > 0) strOut.append(buffer, nRead);
    close(fds[0]);
    EXPECT_TRUE(nSpawn == 0 && velmora_test::WaitForSuccess(pid));
    return strOut;
  }
  static bool Has(const std::string& strOut, const std::string& strLine) {
    return strOut.find(strLine + "\n") != std::string::npos;
  }
};

TEST_F(VelmoraToolkitTest, BothRootsTheUsersLast) {
  fs::create_directories(MachineRoot());
  fs::create_directories(UserRoot());
  const std::string strOut = RunHelper();
  EXPECT_TRUE(Has(strOut, "root=" + MachineRoot().string() + "\nroot=" + UserRoot().string())) << strOut;
  EXPECT_TRUE(Has(strOut, "count=2")) << strOut;
  // A new product folder is made under the machine's root.
  EXPECT_TRUE(Has(strOut, "file=" + (MachineRoot() / "Game" / "product.xml").string())) << strOut;
  EXPECT_TRUE(fs::is_directory(MachineRoot() / "Game"));

  // An existing one under the user's root wins.
  fs::create_directories(UserRoot() / "Game");
  EXPECT_TRUE(Has(RunHelper(), "file=" + (UserRoot() / "Game" / "product.xml").string()));
}

TEST_F(VelmoraToolkitTest, MissingRootsAreLeftOutForTheProcess) {
  const std::string strOut = RunHelper();
  EXPECT_EQ(std::string::npos, strOut.find("root=")) << strOut;
  EXPECT_TRUE(Has(strOut, "log=Unable to AddContentDirectory(" + MachineRoot().string() + ").")) << strOut;
  EXPECT_TRUE(Has(strOut, "log=Call objContentLocator.AddContentDirectory(strUser) failed")) << strOut;
  // The machine's root made after the first call is not added.
  EXPECT_TRUE(Has(strOut, "count=0")) << strOut;
  EXPECT_EQ(std::string::npos, strOut.find("file=")) << strOut;

  // Only the user's root.
  fs::remove_all(MachineRoot());
  fs::create_directories(UserRoot());
  const std::string strUserOnly = RunHelper();
  EXPECT_TRUE(Has(strUserOnly, "root=" + UserRoot().string())) << strUserOnly;
  EXPECT_TRUE(Has(strUserOnly, "file=" + (UserRoot() / "Game" / "product.xml").string())) << strUserOnly;
}

// A folder name that is no valid text is refused, never cut short at the bad byte: the
// cut name would be another folder (here an existing one).
TEST_F(VelmoraToolkitTest, UserFolderWithInvalidTextIsRefusedNotShortened) {
  const fs::path badData = root() / "da\xfft" / "share";
  const fs::path shortened = root() / "da";
  fs::create_directories(badData / "Brackwater Software");
  fs::create_directories(shortened / "Brackwater Software");
  setenv("XDG_DATA_HOME", badData.c_str(), 1);
  velmora_test::LogCapture capture;
  const CBWString::StringList vecRoots = CVelmoraToolkit::GetSystemContentRoots();
  for (const CBWString& strRoot : vecRoots) EXPECT_NE(strRoot.GetUTF8(), (shortened / "Brackwater Software").string());
  ASSERT_EQ(vecRoots.size(), 1u);
  EXPECT_EQ(vecRoots[0].GetUTF8(), MachineRoot().string());
  EXPECT_TRUE(capture.ContainsSubstring("Path is not valid UTF-8 text, refusing it: "));
  EXPECT_TRUE(capture.ContainsSubstring("/da\\xFFt/share"));

  // The products' data folder is refused alike, and nothing is made in the shorter folder.
  fs::remove_all(shortened);
  CBWString strData;
  EXPECT_FALSE(CProduct::GetAppDataDir(strData));
  EXPECT_TRUE(strData.empty());
  EXPECT_FALSE(fs::exists(shortened));
}

}  // namespace
