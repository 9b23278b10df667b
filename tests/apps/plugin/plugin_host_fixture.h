// A test fixture with a temporary home and the plug-in library loaded into a page host,
// as a browser would load it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "apps/page_host/page_host.h"
#include "tests/support/temp_dir.h"

namespace velmora_test {

class PluginHostTest : public TempDirTest {
 protected:
  // Loads the plug-in; the programs it starts are looked for in strProgramDir (an empty
  // folder of the test by default, so nothing real is ever started).
  void LoadPlugin() {
    CPageHost::Options objOptions;
    objOptions.strPluginPath = VELMORA_PLUGIN_LIBRARY;
    objOptions.strProgramDir = (root() / "programs").string();
    std::string strError;
    m_pHost = CPageHost::Create(objOptions, strError);
    ASSERT_TRUE(m_pHost) << strError;
  }
  void TearDown() override {
    m_pHost.reset();
    TempDirTest::TearDown();
  }

  void CreatePage(const std::string& strId, const std::string& strMime, const FB::VariantMap& mapParams = {}) {
    std::string strError;
    ASSERT_TRUE(m_pHost->CreatePage(strId, strMime, mapParams, strError)) << strError;
  }
  // The method's result; a script error fails the test.
  FB::variant Call(const std::string& strId, const std::string& strMethod, const FB::VariantList& args = {}) {
    const CPageHost::CallResult objResult = m_pHost->Call(strId, strMethod, args);
    EXPECT_TRUE(objResult.bOk) << strMethod << ": " << objResult.strError;
    return objResult.value;
  }

  std::unique_ptr<CPageHost> m_pHost;
};

inline constexpr const char* kMimeGame = "application/x-velmora-game";
inline constexpr const char* kMimeUpdate = "application/x-velmora-update-playable";
inline constexpr const char* kMimeVersionCheck = "application/x-velmora-version-check";

}  // namespace velmora_test
