/*
 * Tests the plug-in module as a page sees it, through a page host that loads the built library
 * afresh for each test. A page is created under an id with a MIME type, and later calls reach its
 * scripting object through that id. The tests cover the module's own descriptions, the choice of
 * page object by MIME type, the version comparison and the refusal of malformed calls. Most are
 * tables of cases, with a trace naming the failing row.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/plugin/plugin_events.h"
#include "tests/apps/plugin/plugin_host_fixture.h"

using namespace velmora_test;

namespace {

class PluginModuleTest : public PluginHostTest {
 protected:
  // The base goes first because LoadPlugin builds the programs folder path from the temporary home
  // and the plug-in must find the test's own ports already set.
  void SetUp() override {
    PluginHostTest::SetUp();
    LoadPlugin();
  }
};

TEST_F(PluginModuleTest, IdentityAndMimeDescriptions) {
  const FB::PluginModule& rModule = m_pHost->Module();
  EXPECT_EQ(rModule.GetPluginName("text/html"), "Velmora Player");
  EXPECT_EQ(rModule.GetMIMEDescription(),
            "application/x-velmora-game:vpd:;application/x-velmora-update-playable:vud:;"
            "application/x-velmora-version-check:version:;");
  EXPECT_TRUE(rModule.GuiEnabled());
  struct Case {
    const char* szMime;
    const char* szDescription;
  };
  // Matching is exact: one trailing space is enough to turn the game type into an unknown one.
  const Case kCases[] = {
      {kMimeGame, ""},
      {kMimeUpdate, ""},
      {kMimeVersionCheck, ""},
      {"text/html", "Unknown Description"},
      {"", "Unknown Description"},
      {"application/x-velmora-game ", "Unknown Description"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szMime);
    EXPECT_EQ(rModule.GetPluginDescription(c.szMime), c.szDescription);
  }
}

TEST_F(PluginModuleTest, MimeTypesPickThePageObjectExactly) {
  // Each page object is known by the methods of its scripting object.
  struct Case {
    const char* szMime;
    const char* szOwnMethod;  // nullptr: the inert object, no methods at all
  };
  const Case kCases[] = {
      {kMimeGame, "makeFullscreen"},
      {kMimeUpdate, "startUpdating"},
      {kMimeVersionCheck, "getReleaseInstallState"},
      {"application/x-velmora-update-playable ", nullptr},
      {"Application/x-velmora-version-check", nullptr},
      {"text/html", nullptr},
      {"", nullptr},
  };
  // Gives each case its own page id, p0 to p6, since all the pages live in the same host.
  int nPage = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szMime);
    const std::string strId = "p" + std::to_string(nPage++);
    CreatePage(strId, c.szMime);
    // An unmatched type still yields a scripting object, so null is a failure even for the inert
    // cases.
    const FB::JSAPIPtr spScript = m_pHost->GetPage(strId)->getRootJSAPI();
    ASSERT_TRUE(spScript);
    if (c.szOwnMethod == nullptr) {
      EXPECT_TRUE(spScript->getMethodNames().empty());
      // The inert object handles no mouse or window event.
      EXPECT_FALSE(m_pHost->AttachWindow(strId, 100, 50));
      EXPECT_FALSE(m_pHost->InjectMouse(strId, CPageHost::MouseKind::kDown, 1, 1));
      EXPECT_FALSE(m_pHost->InjectMouse(strId, CPageHost::MouseKind::kUp, 1, 1));
      EXPECT_FALSE(m_pHost->InjectMouse(strId, CPageHost::MouseKind::kMove, 2, 2));
      EXPECT_FALSE(m_pHost->DetachWindow(strId));
      EXPECT_FALSE(m_pHost->GetPage(strId)->isWindowless());
    } else {
      EXPECT_TRUE(spScript->HasMethod(c.szOwnMethod));
      EXPECT_EQ(Call(strId, "getPlayerVersion"), FB::variant("2.7.49938.245"));
    }
  }
}

TEST_F(PluginModuleTest, PlayerVersionIsComparedAsADottedVersion) {
  CreatePage("update", kMimeUpdate);
  CreatePage("check", kMimeVersionCheck);
  struct Case {
    const char* szRequired;
    bool bSupported;
  };
  // Parts compare as numbers from the left against 2.7.49938.245. So "10" is refused because 10 is
  // above 2, though as text it would sort lower. When all shared parts are equal, the longer
  // version counts as newer, which refuses "2.7.49938.245.0". An empty requirement is met by any
  // player.
  const Case kCases[] = {
      {"2.7", true},  {"2.7.49938.245", true},    {"", true},
      {"2.8", false}, {"2.7.49938.246", false},   {"2.7.beta", true},
      {"10", false},  {"2.7.49938.245.0", false},
  };
  for (const char* szPage : {"update", "check"}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(szPage) + " " + c.szRequired);
      EXPECT_EQ(Call(szPage, "isPlayerVersionSupported", {c.szRequired}), FB::variant(c.bSupported));
    }
  }
}

TEST_F(PluginModuleTest, WrongArgumentCountsAndTypesAreScriptErrors) {
  CreatePage("update", kMimeUpdate);
  CreatePage("check", kMimeVersionCheck);
  struct Case {
    const char* szPage;
    const char* szMethod;
    FB::VariantList args;
  };
  const Case kCases[] = {
      {"update", "isPlayerVersionSupported", {}},
      {"update", "isPlayerVersionSupported", {"1", "2"}},
      {"update", "isPlayerVersionSupported", {FB::VariantList{}}},
      {"update", "getProgress", {1}},
      {"update", "startUpdating", {true}},
      {"check", "getPlayerVersion", {"x"}},
      {"check", "getPlayerSetupURL", {}},
      {"check", "getPlayerSetupURL", {FB::variant()}},
      {"check", "noSuchMethod", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.szPage) + "." + c.szMethod);
    // Goes to the host directly, because the fixture's Call would fail the test on the very script
    // error expected here.
    const CPageHost::CallResult objResult = m_pHost->Call(c.szPage, c.szMethod, c.args);
    EXPECT_FALSE(objResult.bOk);
    EXPECT_FALSE(objResult.strError.empty());
  }
  // The refused calls changed nothing: no update was asked for.
  EXPECT_EQ(Call("update", "isReady"), FB::variant(false));
}

}  // namespace
