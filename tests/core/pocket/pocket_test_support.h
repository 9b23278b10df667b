// Installed content for pocket tests: one process-wide temporary home whose user content
// root holds a product per test, with a "Bin" layer carrying a copy of a test game module
// and a "Data" layer. The system content locator is made once per process, so every test
// of the binary shares the home and installs a product of its own name.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/content_files/pocket_desc.h"
#include "platform/app_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_modules/test_module_control.h"

namespace velmora_test {

class InstalledGameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new TempDir();
    const std::filesystem::path pathHome = s_pDir->path() / "home";
    std::filesystem::create_directories(pathHome / ".local" / "share" / "Brackwater Software");
    std::filesystem::create_directories(s_pDir->path() / "machine");
    std::filesystem::create_directories(s_pDir->path() / "run");
    std::filesystem::permissions(s_pDir->path() / "run", std::filesystem::perms::owner_all);
    setenv("HOME", pathHome.c_str(), 1);
    setenv("XDG_DATA_HOME", (pathHome / ".local" / "share").c_str(), 1);
    platform::SetMachineAppSupportDirForTesting((s_pDir->path() / "machine").string());
    setenv("XDG_RUNTIME_DIR", (s_pDir->path() / "run").c_str(), 1);
  }
  static void TearDownTestSuite() {
    platform::SetMachineAppSupportDirForTesting("");
    delete s_pDir;
    s_pDir = nullptr;
  }

  static std::filesystem::path ContentRoot() {
    return s_pDir->path() / "home" / ".local" / "share" / "Brackwater Software";
  }
  static std::filesystem::path Outside() { return s_pDir->path() / "outside"; }

  // Installs a product whose playable "main" runs the test module; the module file is copied
  // (or, with bLink, linked) into the Bin layer. Returns the product's name.
  std::string Install(const std::string& strModule, bool bLink = false,
                      const std::string& strExtensionPath = "game.so") {
    InstallModuleFile(std::filesystem::path(VELMORA_TEST_MODULE_DIR) / (strModule + ".so"), bLink, strExtensionPath);
    m_spModule =
        std::make_unique<TestModule>(bLink ? (Outside() / (m_strProduct + ".so")).string() : m_pathModule.string());
    return m_strProduct;
  }

  // The same with any built module file, which the test does not control.
  std::string InstallModuleFile(const std::filesystem::path& pathBuilt, bool bLink = false,
                                const std::string& strExtensionPath = "game.so") {
    m_strProduct = "Game" + std::to_string(++s_nProducts);
    m_pathProduct = ContentRoot() / m_strProduct;
    m_pathBin = m_pathProduct / std::string(32, 'b');
    m_pathData = m_pathProduct / std::string(32, 'd');
    std::filesystem::create_directories(m_pathBin);
    std::filesystem::create_directories(m_pathData);
    m_pathModule = m_pathBin / "game.so";
    if (bLink) {
      std::filesystem::create_directories(Outside());
      const std::filesystem::path pathTarget = Outside() / (m_strProduct + ".so");
      std::filesystem::copy_file(pathBuilt, pathTarget);
      std::filesystem::create_symlink(pathTarget, m_pathModule);
    } else {
      std::filesystem::copy_file(pathBuilt, m_pathModule);
    }
    std::ofstream(m_pathProduct / "product.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<product name=\""
        << m_strProduct
        << "\">\n"
           " <release version=\"1.0\">\n"
           "  <extension-path>"
        << strExtensionPath
        << "</extension-path>\n"
           "  <layer hash=\""
        << std::string(64, 'b') << "\" size=\"1\" name=\"Bin\"/>\n  <layer hash=\"" << std::string(64, 'd')
        << "\" size=\"1\" name=\"Data\"/>\n"
           "  <playable owner=\"o\" type=\"standard\" name=\"main\" version=\"1\">\n"
           "   <parameters>-level 1</parameters>\n"
           "   <layer name=\"Bin\"/>\n"
           "   <layer name=\"Data\"/>\n"
           "  </playable>\n"
           "  <locale name=\"en\" value=\"English\"/>\n"
           " </release>\n"
           "</product>\n";
    return m_strProduct;
  }

  // A description of the installed product's playable "main" with locale "en".
  CPocketDescPtr MakeDesc(bool bServer, bool bClient, const std::string& strServerAddress = "", int nServerPort = -1,
                          const std::string& strListenAddress = "") const {
    CPocketDescPtr spDesc = CPocketDesc::Create();
    EXPECT_TRUE(spDesc->SetRelease("", CBWString(m_strProduct.data(), m_strProduct.size()), "1.0"));
    EXPECT_TRUE(spDesc->SetPlayableRef("o", PLAYABLE_TYPE_STANDARD, "main", "1"));
    spDesc->SetOptions("en", CBWString(strServerAddress.data(), strServerAddress.size()), nServerPort,
                       CBWString(strListenAddress.data(), strListenAddress.size()), nServerPort);
    if (bServer) {
      EXPECT_TRUE(spDesc->InitServerDesc());
    }
    if (bClient) {
      EXPECT_TRUE(spDesc->InitClientDesc("u1", 640, 480, false, 0, nullptr));
    }
    spDesc->SetPocketID("pocket-1");
    return spDesc;
  }

  static inline TempDir* s_pDir = nullptr;
  static inline std::atomic<int> s_nProducts{0};
  std::string m_strProduct;
  std::filesystem::path m_pathProduct;
  std::filesystem::path m_pathBin;
  std::filesystem::path m_pathData;
  std::filesystem::path m_pathModule;
  std::unique_ptr<TestModule> m_spModule;
};

}  // namespace velmora_test
