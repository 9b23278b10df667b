/*
 * Checks where the maker's folder lies for the user and for the machine, when it is created and
 * what a failure reports. Each test alters the temporary folders or the environment prepared by
 * the fixture and then asks the platform functions again. The two domains differ: a user's folder
 * is created with its parents, a machine's only inside a folder that already exists.
 */
#include "platform/app_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class AppSupportTest : public velmora_test::TempDirTest {};

TEST_F(AppSupportTest, UserMakerFolderIsCreatedWithItsParents) {
  fs::remove_all(home());
  std::string strFolder;
  std::string strCause;
  EXPECT_EQ(platform::EMakerFolder::kReady,
            platform::EnsureMakerFolder(platform::EAppSupportDomain::kUser, strFolder, strCause));
  EXPECT_EQ((userAppSupport() / "Brackwater Software").string(), strFolder);
  EXPECT_TRUE(fs::is_directory(strFolder));
}

TEST_F(AppSupportTest, MachineMakerFolderOnlyInsideAnExistingMachineFolder) {
  std::string strFolder;
  std::string strCause;
  EXPECT_EQ(platform::EMakerFolder::kReady,
            platform::EnsureMakerFolder(platform::EAppSupportDomain::kMachine, strFolder, strCause));
  EXPECT_TRUE(fs::is_directory(machineAppSupport() / "Brackwater Software"));

  fs::remove_all(machineAppSupport());
  EXPECT_EQ(platform::EMakerFolder::kNoAppSupportFolder,
            platform::EnsureMakerFolder(platform::EAppSupportDomain::kMachine, strFolder, strCause));
  // The refusal must also leave nothing behind, so the missing parent was not created on the way.
  EXPECT_FALSE(fs::exists(machineAppSupport()));
}

TEST_F(AppSupportTest, AFailedCreationTellsTheSystemsReason) {
  // A file where the folder should be.
  std::ofstream(userAppSupport() / "Brackwater Software") << "x";
  std::string strFolder;
  std::string strCause;
  EXPECT_EQ(platform::EMakerFolder::kCannotCreate,
            platform::EnsureMakerFolder(platform::EAppSupportDomain::kUser, strFolder, strCause));
  // The path is filled in even on failure, so a caller can name the folder together with the
  // cause.
  EXPECT_EQ((userAppSupport() / "Brackwater Software").string(), strFolder);
  EXPECT_FALSE(strCause.empty());
}

TEST_F(AppSupportTest, NoUserFolderWithoutHome) {
  unsetenv("XDG_DATA_HOME");
  // A relative HOME does not count as a home folder. HomeDir may still find one in the password
  // database, and the case cannot be tested then.
  setenv("HOME", "relative/home", 1);
  if (platform::HomeDir()) GTEST_SKIP() << "the password database names a home folder";
  std::string strFolder;
  std::string strCause;
  EXPECT_EQ(platform::EMakerFolder::kNoAppSupportFolder,
            platform::EnsureMakerFolder(platform::EAppSupportDomain::kUser, strFolder, strCause));
  EXPECT_FALSE(platform::MakerFolderPath(platform::EAppSupportDomain::kUser));
}

// The machine-wide folder moves only through the test hook: the environment of a shipped
// program cannot point it elsewhere.
TEST_F(AppSupportTest, MachineFolderIgnoresTheEnvironment) {
  setenv("VELMORA_MACHINE_APP_SUPPORT", root().c_str(), 1);
  setenv("VELMORA_TEST_MACHINE_APP_SUPPORT", root().c_str(), 1);
  EXPECT_EQ(machineAppSupport().string(), platform::MachineAppSupportDir());
  // The check above ran with the hook in force. Taking its path away while both variables are
  // still set shows that they do not affect the default either.
  platform::SetMachineAppSupportDirForTesting("");
  EXPECT_EQ("/var/lib", platform::MachineAppSupportDir());
  unsetenv("VELMORA_MACHINE_APP_SUPPORT");
  unsetenv("VELMORA_TEST_MACHINE_APP_SUPPORT");
}

}  // namespace
