// The game page end to end, as a test fixture: the plug-in in the page host downloads the
// pocket description and starts the game client program (the tests' own build, which keeps
// to the test's machine folder) through a wrapper that records each start; the game client
// secures the game at the real librarian service (the tests' own build, started by the
// fixture on the test's own librarian port) and runs a test game module from a product that the
// tests' warehouse published and the service installed into the test's home. What the page
// shows is read from its layer tree and its composited window.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "core/model/cw_product_ref.h"
#include "core/model/vl_version.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "core/warehouse/cw_connect_data.h"
#include "platform/render/shared_surface.h"
#include "platform/render/vl_image.h"
#include "tests/apps/plugin/plugin_host_fixture.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_port.h"
#include "tests/support/service_process.h"
#include "tests/support/test_modules/test_module_control.h"
#include "tests/support/test_warehouse.h"

namespace velmora_test {

using namespace std::chrono_literals;

inline constexpr const char* kGameLoadingText = "Loading game.  Please wait...";

// The page's layer tree as the host dumps it (null JSON without a window).
inline json::Value PageLayers(CPageHost& rHost, const std::string& strId) {
  const std::optional<std::string> strTree = rHost.DescribeLayers(strId);
  return strTree ? json::Value::parse(*strTree) : json::Value();
}
// The overlay's text, or nothing while no overlay is shown.
inline std::optional<std::string> PageOverlayText(CPageHost& rHost, const std::string& strId) {
  const json::Value tree = PageLayers(rHost, strId);
  if (!tree.is_object()) return std::nullopt;
  for (const json::Value& layer : tree["sublayers"])
    for (const json::Value& sub : layer["sublayers"])
      if (sub["kind"] == "text") return sub["text"].get<std::string>();
  return std::nullopt;
}
// The layer that shows the game's frames (null JSON before the first frame).
inline json::Value PageSurfaceLayer(CPageHost& rHost, const std::string& strId) {
  const json::Value tree = PageLayers(rHost, strId);
  if (!tree.is_object()) return json::Value();
  for (const json::Value& layer : tree["sublayers"])
    if (layer["kind"] == "surface") return layer;
  return json::Value();
}
// The game runs in the page: no overlay, and a frame shown.
inline bool PageShowsGame(CPageHost& rHost, const std::string& strId) {
  return !PageOverlayText(rHost, strId).has_value() && PageSurfaceLayer(rHost, strId)["has_surface"] == true;
}

class GamePageFixture : public PluginHostTest {
 protected:
  static constexpr const char* kProduct = "Page Game";

  // False in fixtures whose pages never reach a game: no service, warehouse or install.
  virtual bool WantsGame() const { return true; }

  void SetUp() override {
    PluginHostTest::SetUp();
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    // The plug-in starts the game client through a wrapper that records its arguments and
    // process id, then becomes the program.
    m_pathLaunches = root() / "launches.txt";
    WriteGameClientWrapper("exec '" VELMORA_GAME_CLIENT_PROGRAM "' \"$@\"");
    m_pathJournal = root() / "journal.txt";
    m_strVpd = Vpd(kProduct, "1.0");
    m_strUrl = PageUrl("game", m_strVpd);
    if (!WantsGame()) return;

    for (const char* sz : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(sz);
    ASSERT_FALSE(SomethingListensOn(LibrarianPort())) << "something else holds the test's librarian port";
    m_bOwnPort = true;
    // The service takes the user's content root only when it exists as it starts.
    const std::filesystem::path pathContent = userAppSupport() / "Brackwater Software";
    std::filesystem::create_directories(pathContent);
    m_spWarehouse = std::make_unique<TestWarehouse>(root() / "tw");
    ASSERT_TRUE(m_spWarehouse->Start());
    std::filesystem::copy_file(m_spWarehouse->CAFile(), pathContent / "ca-cert.pem");
    ASSERT_TRUE(Publish("1.0", "level one\n"));
    // Started once the release is published, as its first petition comes right after: a
    // service left waiting meanwhile would end after its idle time on a slow machine.
    ASSERT_TRUE(StartService()) << ServiceLog();
    ASSERT_EQ(Install("1.0"), CHANGE_STATE_FINISHED) << ServiceLog();
  }
  void TearDown() override {
    m_pHost.reset();
    WaitForGameClientsToEnd();
    // The service must not outlive the test: it ends once no petition holds it.
    if (m_bOwnPort) {
      EXPECT_TRUE(EndService()) << ServiceLog();
    }
    m_spService.reset();
    m_spWarehouse.reset();
    unsetenv("VELMORA_TEST_MODULE_CONFIG");
    PluginHostTest::TearDown();
  }

  // The program the plug-in starts as the game client: a shell script that records its
  // process id and arguments, then runs the lines given (normally: becomes the program).
  void WriteGameClientWrapper(const std::string& strLines) {
    m_dir->WriteFile("programs/velmora_game_client",
                     "#!/bin/sh\necho \"$$ $#:$*\" >> '" + m_pathLaunches.string() + "'\n" + strLines + "\n");
    chmod((root() / "programs" / "velmora_game_client").c_str(), 0755);
  }

  // ---- The librarian service and the content ----

  // Starts the service (again, when it ended by itself after an idle spell) and waits until
  // it answers.
  bool StartService() {
    if (m_spService && m_spService->Started() && !m_spService->WaitForExit(0ms)) return true;
    m_nServiceRuns++;
    m_spService = ServiceProcess::Serving(
        VELMORA_CONTENT_LIBRARIAN, root() / ("service_" + std::to_string(m_nServiceRuns) + ".log"), LibrarianPort());
    return m_spService->Started();
  }
  std::string ServiceLog() const { return m_spService ? m_spService->Log() : std::string(); }
  // Asks the service to quit until it has ended (a petition nobody forgot is dropped after
  // the petition time-out); true once it has.
  bool EndService() {
    const auto tpEnd = std::chrono::steady_clock::now() + HangBound(60s);
    while (std::chrono::steady_clock::now() < tpEnd) {
      if (!m_spService || m_spService->WaitForExit(0ms)) return true;
      AskLibrarianToQuit();
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Publishes a release of the product at the warehouse: the "Bin" layer holds the test
  // module as the release's game, the "Data" layer one text file; its locale is "en".
  bool Publish(const std::string& strRelease, const std::string& strLevel) {
    const std::filesystem::path pathSource = root() / ("src-" + strRelease);
    std::filesystem::create_directories(pathSource / "Bin");
    std::error_code ec;
    std::filesystem::copy_file(std::filesystem::path(VELMORA_TEST_MODULE_DIR) / "test_module_v2.so",
                               pathSource / "Bin" / "game.so", std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
    m_dir->WriteFile("src-" + strRelease + "/Data/level.txt", strLevel);
    return m_spWarehouse->Build(pathSource, kProduct, strRelease, "main", "", "game.so", {"en=English"}).is_object();
  }
  CCWConnectData WarehouseConnection() const {
    return CCWConnectData(CBWString("127.0.0.1"), m_spWarehouse->WarehousePort(), CProxyCredentials());
  }
  static CCWProductRef ReleaseRef(const std::string& strRelease) {
    return CCWProductRef::CreateForRelease(CBWString(kProduct),
                                           CVLVersion(CBWString(strRelease.data(), strRelease.size())));
  }
  // The tokens of the petitions the service took, in filing order.
  std::vector<int> AddedPetitions() const {
    std::vector<int> vecTokens;
    const std::string strLog = ServiceLog();
    const std::regex added(R"(Petition \((\d+)\) 0x[0-9A-Fa-f]+ added)");
    for (auto it = std::sregex_iterator(strLog.begin(), strLog.end(), added); it != std::sregex_iterator(); ++it)
      vecTokens.push_back(std::stoi((*it)[1].str()));
    return vecTokens;
  }
  // The installed file of the product's layers with that name (empty when there is none).
  std::filesystem::path InstalledFile(const std::string& strName) const {
    const std::filesystem::path pathProduct = userAppSupport() / "Brackwater Software" / kProduct;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(pathProduct, ec))
      if (entry.path().filename() == strName) return entry.path();
    return {};
  }

  // Installs the release through the service as an update page would: the petition's
  // last state (FINISHED once installed).
  ChangeState Install(const std::string& strRelease) {
    CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, HangBound(10s));
    int nToken = -1;
    if (!spUser ||
        !spUser->PetitionAuthorizeInstallCWProductRef(&nToken, ReleaseRef(strRelease), WarehouseConnection(), false))
      return CHANGE_STATE_ERROR;
    CChangePlanStatus objStatus;
    const auto tpEnd = std::chrono::steady_clock::now() + HangBound(120s);
    while (std::chrono::steady_clock::now() < tpEnd) {
      if (!spUser->RequestPetitionStatus(nToken, &objStatus)) break;
      if (objStatus.GetState() == CHANGE_STATE_FINISHED || objStatus.GetState() == CHANGE_STATE_ERROR) break;
      std::this_thread::sleep_for(100ms);
    }
    spUser->RequestPetitionForget(nToken);
    return objStatus.GetState();
  }

  // ---- The page ----

  // A pocket description of the product's playable "main" for user u1.
  static std::string Vpd(const std::string& strProduct, const std::string& strRelease) {
    return "<pocket id=\"pocket-1\"><product file=\"" + strProduct + "/product.xml\" name=\"" + strProduct +
           "\" release=\"" + strRelease +
           "\"/><playable owner=\"brackwater\" type=\"standard\" name=\"main\" version=\"1.0\"/>"
           "<options locale=\"en\"/><server/><client user-id=\"u1\" width=\"100\" height=\"100\" "
           "fullscreen=\"false\"/></pocket>";
  }
  // Serves the description from a file of the test; its URL.
  std::string PageUrl(const std::string& strName, const std::string& strVpd) {
    m_dir->WriteFile("page/" + strName + ".vpd", strVpd);
    return "file://" + (root() / "page" / (strName + ".vpd")).string();
  }

  // The game module in the game client's process runs with these settings and journals to
  // the test's file.
  void ConfigureModule(const std::string& strSettings) {
    setenv("VELMORA_TEST_MODULE_CONFIG", (strSettings + ";journal=" + m_pathJournal.string()).c_str(), 1);
  }

  void OpenPage(int nWidth = 320, int nHeight = 240) { OpenPageAt(m_strUrl, nWidth, nHeight); }
  void OpenPageAt(const std::string& strUrl, int nWidth = 320, int nHeight = 240) {
    // A service that ended after an idle spell between two pages is started again.
    if (m_bOwnPort) {
      ASSERT_TRUE(StartService()) << ServiceLog();
    }
    if (!m_pHost) LoadPlugin();
    CreatePage("g", kMimeGame, {{"data", FB::variant(strUrl)}});
    EXPECT_TRUE(m_pHost->AttachWindow("g", nWidth, nHeight));
  }

  json::Value Layers() { return PageLayers(*m_pHost, "g"); }
  // The overlay's text, or nothing while no overlay is shown.
  std::optional<std::string> OverlayText() { return PageOverlayText(*m_pHost, "g"); }
  bool WaitForOverlay(const std::optional<std::string>& expected, std::chrono::milliseconds tdLimit = 60s) {
    return m_pHost->RunUntil([&] { return OverlayText() == expected; }, HangBound(tdLimit));
  }
  // The overlay's text once it shows anything but the loading text (nothing after the wait).
  std::optional<std::string> WaitForOverlayAfterLoading(std::chrono::milliseconds tdLimit = 60s) {
    m_pHost->RunUntil(
        [&] {
          const std::optional<std::string> strText = OverlayText();
          return strText && *strText != kGameLoadingText;
        },
        HangBound(tdLimit));
    return OverlayText();
  }

  // The layer that shows the game's frames (null JSON before the first frame).
  json::Value SurfaceLayer() { return PageSurfaceLayer(*m_pHost, "g"); }
  bool WaitForSurface(std::chrono::milliseconds tdLimit = 30s) {
    return m_pHost->RunUntil([&] { return SurfaceLayer()["has_surface"] == true; }, HangBound(tdLimit));
  }

  // The page's composite against the surface itself: the surface's last row at the top,
  // unscaled from the top-left corner, white elsewhere; the module painted the colour.
  void ExpectCompositeShowsSurface(uint64_t uId, const std::vector<uint8_t>& vecRGB) {
    int nError = 0;
    const std::unique_ptr<platform::SharedSurface> spSurface =
        platform::SharedSurface::Lookup(static_cast<uint32_t>(uId), nError);
    ASSERT_TRUE(spSurface) << nError;
    vl::CImage image;
    std::string strError;
    ASSERT_TRUE(m_pHost->ComposeWindow("g", image, strError)) << strError;
    int nMismatches = 0;
    for (int y = 0; y < image.nHeight; ++y) {
      for (int x = 0; x < image.nWidth; ++x) {
        const uint8_t* p = image.Pixel(x, y);
        uint8_t aExpected[4] = {255, 255, 255, 255};
        if (x < spSurface->GetWidth() && y < spSurface->GetHeight()) {
          const uint8_t* s = spSurface->GetBaseAddress() +
                             static_cast<size_t>(spSurface->GetHeight() - 1 - y) * spSurface->GetBytesPerRow() +
                             static_cast<size_t>(x) * 4;
          aExpected[0] = s[2];
          aExpected[1] = s[1];
          aExpected[2] = s[0];
        }
        if (p[0] != aExpected[0] || p[1] != aExpected[1] || p[2] != aExpected[2] || p[3] != aExpected[3]) ++nMismatches;
      }
    }
    EXPECT_EQ(nMismatches, 0);
    EXPECT_EQ(std::vector<uint8_t>(image.Pixel(0, 0), image.Pixel(0, 0) + 3), vecRGB);
    // A display reads the same picture in the window's own pixels, in the surface's order.
    int nShownMismatches = -1;
    ASSERT_TRUE(m_pHost->ShowWindow(
        "g",
        [&](const vl::PixelTarget& rPixels) {
          nShownMismatches = rPixels.nWidth == image.nWidth && rPixels.nHeight == image.nHeight ? 0 : -2;
          for (int y = 0; nShownMismatches >= 0 && y < rPixels.nHeight; ++y) {
            for (int x = 0; x < rPixels.nWidth; ++x) {
              const uint8_t* pShown = rPixels.Row(y) + static_cast<size_t>(x) * 4;
              const uint8_t* pImage = image.Pixel(x, y);
              if (pShown[0] != pImage[2] || pShown[1] != pImage[1] || pShown[2] != pImage[0] || pShown[3] != pImage[3])
                ++nShownMismatches;
            }
          }
        },
        strError))
        << strError;
    EXPECT_EQ(nShownMismatches, 0);
  }

  // ---- The game client and the module ----

  std::vector<std::string> Launches() const {
    return TestModule::SplitLines(std::filesystem::exists(m_pathLaunches) ? ReadFile(m_pathLaunches) : "");
  }
  std::vector<std::string> Journal() const {
    return TestModule::SplitLines(std::filesystem::exists(m_pathJournal) ? ReadFile(m_pathJournal) : "");
  }
  size_t JournalCount(const std::string& strCall) const { return TestModule::CountIn(Journal(), strCall); }
  bool JournalHas(const std::string& strPrefix) const {
    for (const std::string& strLine : Journal())
      if (strLine.rfind(strPrefix, 0) == 0) return true;
    return false;
  }

  static bool ProcessAlive(pid_t pid) { return kill(pid, 0) == 0; }
  std::vector<pid_t> LaunchedPids() const {
    std::vector<pid_t> vecPids;
    for (const std::string& strLine : Launches()) vecPids.push_back(std::atoi(strLine.c_str()));
    return vecPids;
  }
  // True when every game client started for the test has ended within the bound (one
  // still running then is killed).
  bool WaitForGameClientsToEnd(std::chrono::milliseconds tdLimit = 20s) {
    const auto tpEnd = std::chrono::steady_clock::now() + HangBound(tdLimit);
    bool bAllEnded = true;
    for (pid_t pid : LaunchedPids()) {
      while (ProcessAlive(pid) && std::chrono::steady_clock::now() < tpEnd) std::this_thread::sleep_for(20ms);
      if (ProcessAlive(pid)) {
        kill(pid, SIGKILL);
        bAllEnded = false;
      }
    }
    return bAllEnded;
  }
  // Forgets the game clients started so far (once they have ended).
  void ForgetLaunches() { std::filesystem::remove(m_pathLaunches); }

  std::unique_ptr<ServiceProcess> m_spService;
  int m_nServiceRuns = 0;
  bool m_bOwnPort = false;  // the fixture runs the service on the test's port
  std::unique_ptr<TestWarehouse> m_spWarehouse;
  std::string m_strVpd;
  std::string m_strUrl;
  std::filesystem::path m_pathLaunches;
  std::filesystem::path m_pathJournal;
};

}  // namespace velmora_test
