/*
 * Asks a plug-in page object about installed releases and playables through script calls and
 * compares the text it answers. Before each test the fixture writes one product document under the
 * user content root, then loads the plug-in, then creates the page named "check" that the calls go
 * to. Answers come from that document, while the folder names under the two content roots show
 * whether a query created anything on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/apps/plugin/plugin_host_fixture.h"

namespace fs = std::filesystem;
using namespace velmora_test;

namespace {

// The releases share no playable name: "old" is only in 2.7.0 and "main" only in 3.1, so an answer
// shows which release was searched.
const char* const kProductDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<product name=\"Game\">\n"
    "\t<release version=\"2.7.0\">\n"
    "\t\t<playable owner=\"o\" type=\"standard\" name=\"old\" version=\"1\"/>\n"
    "\t</release>\n"
    "\t<release version=\"3.1\">\n"
    "\t\t<playable owner=\"o\" type=\"standard\" name=\"main\" version=\"1\"/>\n"
    "\t\t<playable owner=\"o\" type=\"demo\" name=\"main\" version=\"2\"/>\n"
    "\t</release>\n"
    "</product>\n";

class VersionCheckTest : public PluginHostTest {
 protected:
  void SetUp() override {
    PluginHostTest::SetUp();
    // Both content roots exist before the plug-in first looks at them.
    fs::create_directories(MachineRoot());
    m_dir->WriteFile(fs::relative(UserRoot() / "Game" / "product.xml", root()).string(), kProductDocument);
    LoadPlugin();
    CreatePage("check", kMimeVersionCheck);
  }
  fs::path UserRoot() const { return userAppSupport() / "Brackwater Software"; }
  fs::path MachineRoot() const { return machineAppSupport() / "Brackwater Software"; }
  // Merges both roots into one set, so a name present in both counts once and the result doesn't
  // tell which root holds it. The iterator throws when a root doesn't exist, so SetUp must have
  // run.
  std::set<std::string> FoldersUnderRoots() const {
    std::set<std::string> setNames;
    for (const fs::path& rootDir : {UserRoot(), MachineRoot()})
      for (const auto& entry : fs::directory_iterator(rootDir)) setNames.insert(entry.path().filename().string());
    return setNames;
  }
};

TEST_F(VersionCheckTest, ReleaseAndPlayableInstallStates) {
  struct Case {
    const char* szMethod;
    FB::VariantList args;
    const char* szAnswer;
  };
  // An empty version means different things to the two methods. For a playable it selects 3.1, so
  // "main" is found and "old" is not; for a release it matches nothing and gives MISSING.
  const Case kCases[] = {
      {"getReleaseInstallState", {"Game", "2.7.0"}, "INSTALLED"},
      {"getReleaseInstallState", {"Game", "3.1"}, "INSTALLED"},
      {"getReleaseInstallState", {"Game", "2.7"}, "MISSING"},  // 2.7 and 2.7.0 are different releases
      {"getReleaseInstallState", {"Game", ""}, "MISSING"},
      {"getPlayableInstallState", {"Game", "3.1", "main"}, "INSTALLED"},
      {"getPlayableInstallState", {"Game", "", "main"}, "INSTALLED"},  // the newest release
      {"getPlayableInstallState", {"Game", "", "old"}, "MISSING"},     // only in an older release
      {"getPlayableInstallState", {"Game", "2.7.0", "old"}, "INSTALLED"},
      {"getPlayableInstallState", {"Game", "3.1", "none"}, "MISSING"},
      // Wrong counts are answered by the method, not refused as script errors.
      {"getReleaseInstallState", {"Game"}, "FAILED"},
      {"getReleaseInstallState", {"Game", "3.1", "main"}, "FAILED"},
      {"getPlayableInstallState", {"Game", "3.1"}, "FAILED"},
      {"getPlayableInstallState", {}, "FAILED"},
      // An argument without a text form.
      {"getReleaseInstallState", {"Game", FB::variant()}, "FAILED"},
      {"getPlayableInstallState", {"Game", "3.1", FB::VariantList{}}, "FAILED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.szMethod) + FB::variant(c.args).ToDisplayText());
    EXPECT_EQ(Call("check", c.szMethod, c.args), FB::variant(c.szAnswer));
  }
  // Queries that end in MISSING or FAILED for a known product must not add a folder either.
  EXPECT_EQ(FoldersUnderRoots(), std::set<std::string>{"Game"});
}

TEST_F(VersionCheckTest, ProductNamesThatAreNotOnePlainFolderNameFailAndCreateNothing) {
  // The last name is built with an explicit length of 3. As a plain literal it would end at the
  // zero byte and become "a", an acceptable folder name.
  const std::string kRefused[] = {"", ".", "..", "a/b", "../Game", "/tmp", "a\\b", std::string("a\0b", 3)};
  for (const std::string& strName : kRefused) {
    SCOPED_TRACE(FB::variant(strName).ToDisplayText());
    // Version and playable exist for "Game", so only the product name can cause the failure.
    EXPECT_EQ(Call("check", "getReleaseInstallState", {strName, "3.1"}), FB::variant("FAILED"));
    EXPECT_EQ(Call("check", "getPlayableInstallState", {strName, "3.1", "main"}), FB::variant("FAILED"));
  }
  EXPECT_EQ(FoldersUnderRoots(), std::set<std::string>{"Game"});
  // The set above covers just the direct entries of the two roots, so a "tmp" folder at the top of
  // the test's tree needs its own check.
  EXPECT_FALSE(fs::exists(root() / "tmp"));
}

TEST_F(VersionCheckTest, AProductNeverInstalledIsMissingAndLeavesAnEmptyFolder) {
  EXPECT_EQ(Call("check", "getReleaseInstallState", {"Other", "1.0"}), FB::variant("MISSING"));
  EXPECT_EQ(Call("check", "getPlayableInstallState", {"Other", "", "main"}), FB::variant("MISSING"));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(FoldersUnderRoots(), (std::set<std::string>{"Game", "Other"}));
  // An unreadable product file is tolerated the same way.
  m_dir->WriteFile(fs::relative(UserRoot() / "Broken" / "product.xml", root()).string(), "<product");
  EXPECT_EQ(Call("check", "getReleaseInstallState", {"Broken", "1.0"}), FB::variant("MISSING"));
}

TEST_F(VersionCheckTest, SetupURLTakesTheVersionUnchanged) {
  EXPECT_EQ(
      Call("check", "getPlayerSetupURL", {"2.7.49938.245"}),
      FB::variant("http://download.brackwatersoftware.com/Velmora-Player/VelmoraPlayerSetup-Win32-2.7.49938.245.exe"));
  // The space and slash arrive without percent-encoding.
  EXPECT_EQ(Call("check", "getPlayerSetupURL", {"a b/c"}),
            FB::variant("http://download.brackwatersoftware.com/Velmora-Player/VelmoraPlayerSetup-Win32-a b/c.exe"));
}

}  // namespace
