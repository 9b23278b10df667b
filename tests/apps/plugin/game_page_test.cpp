// The game page end to end: the plug-in in the page host downloads the pocket description
// and starts the game client program (the tests' own build, which keeps to the test's
// machine folder) through a wrapper that records each start; the game client secures the
// game at a stand-in librarian on the librarian's port and runs a test game module from
// content installed in the test's home. What the page shows is read from its layer tree and
// its composited window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/page_host/page_host_commands.h"
#include "common/json/json.h"
#include "core/velmora_lib.h"
#include "platform/render/shared_surface.h"
#include "platform/render/vl_image.h"
#include "tests/apps/plugin/plugin_host_fixture.h"
#include "tests/support/librarian_engine_host.h"
#include "tests/support/librarian_test_server.h"
#include "tests/support/test_modules/test_module_control.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora_test {
namespace {

constexpr const char* kLoadingText = "Loading game.  Please wait...";

class GamePageTest : public PluginHostTest {
 protected:
  void SetUp() override {
    PluginHostTest::SetUp();
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    m_spLibrarian = CLibrarianEngineHost::Create();
    if (!m_server.Start(LibrarianHandler(m_spLibrarian), "tcp://127.0.0.1:11112"))
      GTEST_SKIP() << "something else holds the librarian's port";
    m_bServing = true;
    InstallGame();
    // The plug-in starts the game client through a wrapper that records its arguments and
    // process id, then becomes the program.
    m_pathLaunches = root() / "launches.txt";
    m_dir->WriteFile("programs/velmora_game_client", "#!/bin/sh\necho \"$$ $#:$*\" >> '" + m_pathLaunches.string() +
                                                         "'\nexec '" VELMORA_GAME_CLIENT_PROGRAM "' \"$@\"\n");
    chmod((root() / "programs" / "velmora_game_client").c_str(), 0755);
    m_pathJournal = root() / "journal.txt";
    m_strVpd = "<pocket id=\"pocket-1\"><product file=\"" + m_strProduct + "/product.xml\" name=\"" + m_strProduct +
               "\" release=\"1.0\"/><playable owner=\"o\" type=\"standard\" name=\"main\" version=\"1\"/>"
               "<options locale=\"en\"/><server/><client user-id=\"u1\" width=\"100\" height=\"100\" "
               "fullscreen=\"false\"/></pocket>";
    m_dir->WriteFile("page/game.vpd", m_strVpd);
    m_strUrl = "file://" + (root() / "page" / "game.vpd").string();
  }
  void TearDown() override {
    m_pHost.reset();
    WaitForGameClientsToEnd();
    if (m_bServing) m_server.Stop();
    unsetenv("VELMORA_TEST_MODULE_CONFIG");
    PluginHostTest::TearDown();
  }

  void InstallGame() {
    m_strProduct = "PageGame";
    const fs::path pathProduct = userAppSupport() / "Brackwater Software" / m_strProduct;
    fs::create_directories(pathProduct / std::string(32, 'b'));
    fs::create_directories(pathProduct / std::string(32, 'd'));
    fs::copy_file(fs::path(VELMORA_TEST_MODULE_DIR) / "test_module_v2.so",
                  pathProduct / std::string(32, 'b') / "game.so");
    std::ofstream(pathProduct / "product.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product name=\"" << m_strProduct
        << "\">\n <release version=\"1.0\">\n  <extension-path>game.so</extension-path>\n  <layer hash=\""
        << std::string(64, 'b') << "\" size=\"1\" name=\"Bin\"/>\n  <layer hash=\"" << std::string(64, 'd')
        << "\" size=\"1\" name=\"Data\"/>\n  <playable owner=\"o\" type=\"standard\" name=\"main\" version=\"1\">\n"
           "   <layer name=\"Bin\"/>\n   <layer name=\"Data\"/>\n  </playable>\n"
           "  <locale name=\"en\" value=\"English\"/>\n </release>\n</product>\n";
  }

  // The game module in the game client's process runs with these settings and journals to
  // the test's file.
  void ConfigureModule(const std::string& strSettings) {
    setenv("VELMORA_TEST_MODULE_CONFIG", (strSettings + ";journal=" + m_pathJournal.string()).c_str(), 1);
  }
  void ScriptState(ChangeState eState) {
    m_spLibrarian->SetStatusScript([eState](const FiledPetition&, int) {
      CChangePlanStatus objStatus;
      objStatus.SetState(eState);
      return objStatus;
    });
  }

  void OpenPage(int nWidth = 320, int nHeight = 240) {
    LoadPlugin();
    CreatePage("g", kMimeGame, {{"data", FB::variant(m_strUrl)}});
    EXPECT_TRUE(m_pHost->AttachWindow("g", nWidth, nHeight));
  }

  json::Value Layers() {
    const std::optional<std::string> strTree = m_pHost->DescribeLayers("g");
    return strTree ? json::Value::parse(*strTree) : json::Value();
  }
  // The overlay's text, or nothing while no overlay is shown.
  std::optional<std::string> OverlayText() {
    const json::Value tree = Layers();
    if (!tree.is_object()) return std::nullopt;
    for (const json::Value& layer : tree["sublayers"])
      for (const json::Value& sub : layer["sublayers"])
        if (sub["kind"] == "text") return sub["text"].get<std::string>();
    return std::nullopt;
  }
  bool WaitForOverlay(const std::optional<std::string>& expected, std::chrono::milliseconds tdLimit = 30s) {
    return m_pHost->RunUntil([&] { return OverlayText() == expected; }, tdLimit);
  }

  // The game client's play petition at the stand-in librarian.
  std::optional<FiledPetition> PlayPetition() const {
    for (const FiledPetition& petition : m_spLibrarian->GetPetitions())
      if (petition.strOperation == "PetitionPlayCWProductRef") return petition;
    return std::nullopt;
  }

  // The layer that shows the game's frames (null JSON before the first frame).
  json::Value SurfaceLayer() {
    const json::Value tree = Layers();
    if (!tree.is_object()) return json::Value();
    for (const json::Value& layer : tree["sublayers"])
      if (layer["kind"] == "surface") return layer;
    return json::Value();
  }

  // The page's composite against the surface itself: the surface's last row at the top,
  // unscaled from the top-left corner, white elsewhere.
  void ExpectCompositeShowsSurface(uint64_t uId) {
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
    // The module painted its colour.
    EXPECT_EQ(std::vector<uint8_t>(image.Pixel(0, 0), image.Pixel(0, 0) + 3), (std::vector<uint8_t>{0x33, 0x66, 0xcc}));
  }

  std::vector<std::string> Launches() const {
    return TestModule::SplitLines(fs::exists(m_pathLaunches) ? ReadFile(m_pathLaunches) : "");
  }
  std::vector<std::string> Journal() const {
    return TestModule::SplitLines(fs::exists(m_pathJournal) ? ReadFile(m_pathJournal) : "");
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
  // True when every game client started for the test has ended within the bound.
  bool WaitForGameClientsToEnd(std::chrono::milliseconds tdLimit = 20s) {
    const auto tpEnd = std::chrono::steady_clock::now() + tdLimit;
    for (pid_t pid : LaunchedPids()) {
      while (ProcessAlive(pid) && std::chrono::steady_clock::now() < tpEnd) std::this_thread::sleep_for(20ms);
      if (ProcessAlive(pid)) {
        kill(pid, SIGKILL);
        return false;
      }
    }
    return true;
  }

  std::shared_ptr<CLibrarianEngineHost> m_spLibrarian;
  CLibrarianTestServer m_server;
  bool m_bServing = false;
  std::string m_strProduct;
  std::string m_strVpd;
  std::string m_strUrl;
  fs::path m_pathLaunches;
  fs::path m_pathJournal;
};

TEST_F(GamePageTest, TheRoadFromLoadingTextToARunningGame) {
  // The module draws its frames into surfaces of its own, announced through the game client.
  ConfigureModule("server_status=0,0,1;client_status=0,1;frame=surface;paint=3366cc");
  ScriptState(CHANGE_STATE_IN_PROGRESS);
  OpenPage();
  // The first overlay tick shows the loading text, centred, on white over the whole area.
  ASSERT_TRUE(WaitForOverlay(std::string(kLoadingText), 5s));
  {
    const json::Value tree = Layers();
    ASSERT_EQ(tree["sublayers"].size(), 1u);
    const json::Value& overlay = tree["sublayers"][0];
    EXPECT_EQ(overlay["frame"], json::Value::parse("[0,0,320,240]"));
    EXPECT_EQ(overlay["background"], json::Value::parse("[1,1,1,1]"));
    const json::Value& text = overlay["sublayers"][0];
    EXPECT_EQ(text["alignment"], "center");
    EXPECT_EQ(text["wrapped"], true);
    EXPECT_EQ(text["foreground"], json::Value::parse("[0,0,0,1]"));
  }

  // The game starts: the overlay goes and the game has the page's size.
  ASSERT_TRUE(WaitForOverlay(std::nullopt)) << Layers().dump();
  ASSERT_TRUE(m_pHost->RunUntil([&] { return JournalHas("VX2_StartClient"); }, 10s));
  bool bSized = false;
  for (const std::string& strLine : Journal())
    bSized |= strLine.find(" pocket=pocket-1 user=u1 size=320x240 ") != std::string::npos;
  EXPECT_TRUE(bSized) << ReadFile(m_pathJournal);

  // One GET of the description, one game client started with one argument (its port).
  size_t nOpened = 0;
  for (const std::string& strEvent : m_pHost->StreamEvents()) nOpened += strEvent == m_strUrl + " opened -> true";
  EXPECT_EQ(nOpened, 1u);
  const std::vector<std::string> vecLaunches = Launches();
  ASSERT_EQ(vecLaunches.size(), 1u);
  const std::string strArgs = vecLaunches[0].substr(vecLaunches[0].find(' ') + 1);
  ASSERT_EQ(strArgs.rfind("1:", 0), 0u) << strArgs;
  const int nPort = std::atoi(strArgs.c_str() + 2);
  EXPECT_GE(nPort, 21900);
  EXPECT_LE(nPort, 21999);
  // The play petition for the description's product.
  ASSERT_TRUE(PlayPetition().has_value());

  // The frames show: one steady surface, composited pixel for pixel with its rows reversed
  // and white where it does not reach.
  ASSERT_TRUE(m_pHost->RunUntil([&] { return SurfaceLayer()["has_surface"] == true; }, 10s)) << Layers().dump();
  const uint64_t uSurfaceId = SurfaceLayer()["surface_id"].get<uint64_t>();
  m_pHost->RunFor(300ms);
  EXPECT_EQ(SurfaceLayer()["surface_id"].get<uint64_t>(), uSurfaceId);
  ExpectCompositeShowsSurface(uSurfaceId);

  // A snapshot of the running page: the window's size as a PNG file.
  CPageHost* pHost = m_pHost.get();
  std::string strError;
  ASSERT_TRUE(pHost->SaveSnapshot("g", (root() / "shot.png").string(), strError)) << strError;
  EXPECT_GT(fs::file_size(root() / "shot.png"), 0u);

  // Closing the page tells the game client to quit: it lets go of its petition at once and
  // ends (the test module's client never reports stopped, so the game client waits out its
  // bound for that first).
  const pid_t pidClient = LaunchedPids()[0];
  EXPECT_TRUE(ProcessAlive(pidClient));
  ASSERT_TRUE(m_pHost->DestroyPage("g"));
  EXPECT_TRUE(m_pHost->RunUntil([&] { return PlayPetition() && PlayPetition()->bForgotten; }, 10s));
  EXPECT_TRUE(WaitForGameClientsToEnd(40s));
}

TEST_F(GamePageTest, TheGameClientEndsByItselfWhenThePageHostIsKilled) {
  ConfigureModule("server_status=0,0,1;client_status=0,1");
  ScriptState(CHANGE_STATE_IN_PROGRESS);
  m_dir->WriteFile("host/commands.txt",
                   R"({"cmd":"create","id":"g","mime":"application/x-velmora-game","params":{"data":")" + m_strUrl +
                       "\"}}\n" + R"({"cmd":"attach","id":"g","width":100,"height":80})" + "\n" +
                       R"({"cmd":"run","ms":120000})" + "\n");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (root() / "host" / "commands.txt").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string strProgram = VELMORA_PAGE_HOST;
  std::string strPlugin = VELMORA_PLUGIN_LIBRARY;
  std::string strPrograms = (root() / "programs").string();
  std::string strMachine = machineAppSupport().string();
  std::string aArgs[] = {"--plugin", "--program-dir", "--machine-folder"};
  char* argv[] = {strProgram.data(),  aArgs[0].data(), strPlugin.data(),  aArgs[1].data(),
                  strPrograms.data(), aArgs[2].data(), strMachine.data(), nullptr};
  pid_t pidHost = -1;
  ASSERT_EQ(posix_spawn(&pidHost, strProgram.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The game runs; then the host dies without a word to the game client.
  const auto tpEnd = std::chrono::steady_clock::now() + 30s;
  while (!JournalHas("VX2_StartClient") && std::chrono::steady_clock::now() < tpEnd) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(JournalHas("VX2_StartClient"));
  ASSERT_EQ(LaunchedPids().size(), 1u);
  kill(pidHost, SIGKILL);
  waitpid(pidHost, nullptr, 0);
  // No pong comes any more: the game client gives up after its 8-second reply time-out.
  EXPECT_TRUE(ProcessAlive(LaunchedPids()[0]));
  EXPECT_TRUE(WaitForGameClientsToEnd(45s));
}

TEST_F(GamePageTest, InputAndResizeReachTheGameOnlyOnceItRuns) {
  ConfigureModule("server_status=0,0,1;client_status=0,1;frame=surface;paint=3366cc");
  ScriptState(CHANGE_STATE_IN_PROGRESS);
  OpenPage();
  // Before the game runs, input is taken and dropped.
  EXPECT_TRUE(m_pHost->InjectKey("g", CPageHost::KeyKind::kDown, 36, 65));
  ASSERT_TRUE(WaitForOverlay(std::string(kLoadingText), 5s));
  ASSERT_TRUE(WaitForOverlay(std::nullopt)) << Layers().dump();
  ASSERT_TRUE(m_pHost->RunUntil([&] { return JournalHas("VX2_StartClient"); }, 10s));
  EXPECT_EQ(JournalCount("VX2_HandleInputEvent"), 0u);

  // Every kind of input becomes one message, without waiting for the game to speak.
  EXPECT_TRUE(m_pHost->InjectKey("g", CPageHost::KeyKind::kDown, 36, 65));
  EXPECT_TRUE(m_pHost->InjectKey("g", CPageHost::KeyKind::kUp, 36, 65));
  EXPECT_TRUE(m_pHost->InjectMouse("g", CPageHost::MouseKind::kDown, 10, 20, 0));
  EXPECT_TRUE(m_pHost->InjectMouse("g", CPageHost::MouseKind::kUp, 10, 20, 0));
  EXPECT_TRUE(m_pHost->InjectMouse("g", CPageHost::MouseKind::kMove, 11, 21));
  EXPECT_TRUE(m_pHost->InjectMouse("g", CPageHost::MouseKind::kScroll, 11, 21, 3));
  EXPECT_TRUE(m_pHost->RunUntil([&] { return JournalCount("VX2_HandleInputEvent") == 6; }, 10s))
      << ReadFile(m_pathJournal);

  // A resize reaches the game, whose frames come in a new surface of the new size.
  ASSERT_TRUE(m_pHost->RunUntil([&] { return SurfaceLayer()["has_surface"] == true; }, 10s)) << Layers().dump();
  const uint64_t uFirstId = SurfaceLayer()["surface_id"].get<uint64_t>();
  const size_t nBefore = JournalCount("VX2_SetClientResolution");
  EXPECT_TRUE(m_pHost->ResizeWindow("g", 400, 300));
  EXPECT_TRUE(m_pHost->RunUntil([&] { return JournalCount("VX2_SetClientResolution") > nBefore; }, 10s));
  EXPECT_TRUE(m_pHost->RunUntil(
      [&] {
        const json::Value layer = SurfaceLayer();
        return layer["surface_id"] != uFirstId && layer["surface_size"] == json::Value::parse("[400,300]");
      },
      10s))
      << Layers().dump();
  ExpectCompositeShowsSurface(SurfaceLayer()["surface_id"].get<uint64_t>());
  // The fullscreen wish goes to the game as well.
  EXPECT_EQ(Call("g", "setFullscreen", {FB::variant(true)}).convert_cast<bool>(), true);
  EXPECT_TRUE(m_pHost->RunUntil([&] { return JournalCount("VX2_SetClientResolution") > nBefore + 1; }, 10s));
  // The page layer follows the window.
  EXPECT_EQ(Layers()["frame"], json::Value::parse("[0,0,400,300]"));
}

TEST_F(GamePageTest, BlockedAndFailedStartsShowTheirTexts) {
  struct Case {
    const char* szName;
    const char* szModule;
    ChangeState eState;
    const char* szText;
  };
  const Case kCases[] = {
      {"blocked", "", CHANGE_STATE_BLOCKED, "Game content is currently being updated."},
      {"client fails", "server_status=0,0,1;client_status=0,4", CHANGE_STATE_IN_PROGRESS, "Game failed to start."},
      {"client fails with a code", "server_status=0,0,1;client_status=0,4;client_fail_code=14",
       CHANGE_STATE_IN_PROGRESS, "Game failed to start.\r\nError 14 : INIT_CLIENT_MODULE"},
      {"a code without a name", "server_status=0,0,1;client_status=0,4;client_fail_code=18", CHANGE_STATE_IN_PROGRESS,
       "Game failed to start.\r\nError 18 : Unspecified"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    ConfigureModule(c.szModule);
    ScriptState(c.eState);
    OpenPage();
    ASSERT_TRUE(WaitForOverlay(std::string(kLoadingText), 5s));
    ASSERT_TRUE(m_pHost->RunUntil([&] { return OverlayText() != std::optional<std::string>(kLoadingText); }, 30s));
    const std::optional<std::string> strText = OverlayText();
    ASSERT_TRUE(strText.has_value());
    EXPECT_EQ(*strText, c.szText);
    // The game client ends by itself after a blocked or failed start.
    EXPECT_TRUE(WaitForGameClientsToEnd(15s));
    m_pHost.reset();
    fs::remove(m_pathLaunches);
  }
}

TEST_F(GamePageTest, ThePagesLoadingTextStaysWhileTheDescriptionCannotBeHad) {
  LoadPlugin();
  CPageHost::StreamOptions objOptions;
  objOptions.bFailOpen = true;
  m_pHost->SetStreamOptions(m_strUrl, objOptions);
  CreatePage("g", kMimeGame, {{"data", FB::variant(m_strUrl)}, {"loading_text", FB::variant("Un moment...")}});
  EXPECT_TRUE(m_pHost->AttachWindow("g", 200, 100));
  ASSERT_TRUE(WaitForOverlay(std::string("Un moment..."), 5s));
  m_pHost->RunFor(500ms);
  EXPECT_EQ(OverlayText(), std::optional<std::string>("Un moment..."));
  EXPECT_TRUE(Launches().empty());
  // A second attachment after a detachment requests nothing and is not handled.
  EXPECT_FALSE(m_pHost->DetachWindow("g"));
  EXPECT_FALSE(m_pHost->AttachWindow("g", 200, 100));
  EXPECT_FALSE(OverlayText().has_value());
}

TEST_F(GamePageTest, HostCommandsDumpTheLayersAndSnapshotThePage) {
  ConfigureModule("server_status=0,0,1;client_status=0,1");
  ScriptState(CHANGE_STATE_BLOCKED);
  LoadPlugin();
  CPageHostCommands objCommands(*m_pHost);
  const auto Run = [&](const std::string& strLine) { return json::Value::parse(objCommands.Execute(strLine)); };
  EXPECT_EQ(Run(R"({"cmd":"create","id":"g","mime":"application/x-velmora-game","params":{"data":")" + m_strUrl +
                R"("}})")["ok"],
            true);
  EXPECT_TRUE(Run(R"({"cmd":"layers","id":"g"})").contains("error"));  // no window yet
  EXPECT_EQ(Run(R"({"cmd":"attach","id":"g","width":64,"height":48})")["handled"], true);
  ASSERT_TRUE(WaitForOverlay(std::string(kLoadingText), 5s));
  const json::Value layers = Run(R"({"cmd":"layers","id":"g"})");
  EXPECT_EQ(layers["layers"]["kind"], "layer");
  EXPECT_EQ(layers["layers"]["sublayers"][0]["sublayers"][0]["text"], kLoadingText);

  const std::string strPath = (root() / "page.png").string();
  const json::Value shot = Run(R"({"cmd":"snapshot","id":"g","path":")" + strPath + R"("})");
  EXPECT_EQ(shot["ok"], true) << shot.dump();
  vl::CImage image;
  std::string strError;
  ASSERT_TRUE(m_pHost->ComposeWindow("g", image, strError)) << strError;
  ASSERT_EQ(image.nWidth, 64);
  ASSERT_EQ(image.nHeight, 48);
  // The overlay is opaque white where no text is drawn.
  EXPECT_EQ(std::vector<uint8_t>(image.Pixel(0, 0), image.Pixel(0, 0) + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
  EXPECT_TRUE(fs::exists(strPath));
  EXPECT_TRUE(Run(R"({"cmd":"snapshot","id":"g"})").contains("error"));
  EXPECT_TRUE(Run(R"({"cmd":"snapshot","id":"nope","path":"x.png"})").contains("error"));
}

}  // namespace
}  // namespace velmora_test
