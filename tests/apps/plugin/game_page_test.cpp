// The game page end to end (see game_page_fixture.h): the road from the loading text to a
// running game message by message, input and resizes, starts that cannot play with their
// texts, the frame rate of a game drawing into the host's layer, the page host killed, and
// the host commands that show the page.
//
// Every start goes through the real librarian service, except the blocked one: the service
// gives no blocked play to a game page on demand. Content that is not installed cannot be
// resolved without a warehouse, which the game client never names, so its play ends in an
// error (a failed start); and while an update rewrites the installed product, the play
// finds no installed release and fails as well. The blocked start is therefore played
// against an in-process stand-in librarian on the librarian's port that answers BLOCKED.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/page_host/page_host_commands.h"
#include "tests/apps/plugin/game_page_fixture.h"
#include "tests/support/librarian_engine_host.h"
#include "tests/support/librarian_test_server.h"

extern char** environ;

namespace fs = std::filesystem;

namespace velmora_test {
namespace {

const std::vector<uint8_t> kPaintRGB = {0x33, 0x66, 0xcc};

class GamePageTest : public GamePageFixture {};

// Pages that never reach a game need no service, warehouse or install.
class GamePageWithoutGameTest : public GamePageFixture {
 protected:
  bool WantsGame() const override { return false; }
};

// The game client's play petition answered by a stand-in librarian in this process on the
// test's librarian port, for the answers the service gives no game page on demand.
class GamePageStandInLibrarianTest : public GamePageFixture {
 protected:
  bool WantsGame() const override { return false; }
  void SetUp() override {
    GamePageFixture::SetUp();
    if (HasFatalFailure()) return;
    m_spLibrarian = CLibrarianEngineHost::Create();
    ASSERT_TRUE(m_server.Start(LibrarianHandler(m_spLibrarian), LibrarianEndpoint()))
        << "something else holds the test's librarian port";
    m_bServing = true;
  }
  void TearDown() override {
    m_pHost.reset();
    WaitForGameClientsToEnd();
    if (m_bServing) m_server.Stop();
    GamePageFixture::TearDown();
  }
  void ScriptState(ChangeState eState) {
    m_spLibrarian->SetStatusScript([eState](const FiledPetition&, int) {
      CChangePlanStatus objStatus;
      objStatus.SetState(eState);
      return objStatus;
    });
  }

  std::shared_ptr<CLibrarianEngineHost> m_spLibrarian;
  CLibrarianTestServer m_server;
  bool m_bServing = false;
};

TEST_F(GamePageTest, TheRoadFromLoadingTextToARunningGame) {
  // The module draws its frames into surfaces of its own, announced through the game client.
  ConfigureModule("server_status=0,0,1;client_status=0,1;frame=surface;paint=3366cc");
  OpenPage();
  // The first overlay tick shows the loading text, centred, on white over the whole area.
  ASSERT_TRUE(WaitForOverlay(std::string(kGameLoadingText), 5s));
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

  // The game starts from the installed content: the overlay goes and the game has the
  // page's size.
  ASSERT_TRUE(WaitForOverlay(std::nullopt)) << Layers().dump() << ServiceLog();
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
  // The game's play petition for the description's playable holds the service while the
  // game runs.
  EXPECT_NE(ServiceLog().find("PLAYABLE_NAME: 'Page Game' '1.0' 'main'"), std::string::npos) << ServiceLog();
  EXPECT_FALSE(AskLibrarianToQuit());

  // The frames show: one steady surface, composited pixel for pixel with its rows reversed
  // and white where it does not reach.
  ASSERT_TRUE(WaitForSurface()) << Layers().dump();
  const uint64_t uSurfaceId = SurfaceLayer()["surface_id"].get<uint64_t>();
  m_pHost->RunFor(300ms);
  EXPECT_EQ(SurfaceLayer()["surface_id"].get<uint64_t>(), uSurfaceId);
  ExpectCompositeShowsSurface(uSurfaceId, kPaintRGB);

  // A snapshot of the running page: the window's size as a PNG file.
  std::string strError;
  ASSERT_TRUE(m_pHost->SaveSnapshot("g", (root() / "shot.png").string(), strError)) << strError;
  EXPECT_GT(fs::file_size(root() / "shot.png"), 0u);

  // Closing the page tells the game client to quit: it lets go of its petition at once (the
  // service would drop an unpolled petition only after 10 s) and ends once the module has
  // reported its client and server stopped.
  const pid_t pidClient = LaunchedPids()[0];
  EXPECT_TRUE(ProcessAlive(pidClient));
  ASSERT_TRUE(m_pHost->DestroyPage("g"));
  EXPECT_TRUE(m_pHost->RunUntil([&] { return AskLibrarianToQuit(); }, 8s)) << ServiceLog();
  EXPECT_TRUE(WaitForGameClientsToEnd(40s));
}

TEST_F(GamePageTest, InputAndResizeReachTheGameOnlyOnceItRuns) {
  ConfigureModule("server_status=0,0,1;client_status=0,1;frame=surface;paint=3366cc");
  OpenPage();
  // Before the game runs, input is taken and dropped.
  EXPECT_TRUE(m_pHost->InjectKey("g", CPageHost::KeyKind::kDown, 36, 65));
  ASSERT_TRUE(WaitForOverlay(std::string(kGameLoadingText), 5s));
  ASSERT_TRUE(WaitForOverlay(std::nullopt)) << Layers().dump() << ServiceLog();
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
  ASSERT_TRUE(WaitForSurface()) << Layers().dump();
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
  ExpectCompositeShowsSurface(SurfaceLayer()["surface_id"].get<uint64_t>(), kPaintRGB);
  // The fullscreen wish goes to the game as well.
  EXPECT_EQ(Call("g", "setFullscreen", {FB::variant(true)}).convert_cast<bool>(), true);
  EXPECT_TRUE(m_pHost->RunUntil([&] { return JournalCount("VX2_SetClientResolution") > nBefore + 1; }, 10s));
  // The page layer follows the window.
  EXPECT_EQ(Layers()["frame"], json::Value::parse("[0,0,400,300]"));
}

TEST_F(GamePageTest, FailedStartsShowTheirTexts) {
  struct Case {
    const char* szName;
    const char* szModule;
    const char* szProduct;
    const char* szText;
  };
  const Case kCases[] = {
      {"client fails", "server_status=0,0,1;client_status=0,4", kProduct, "Game failed to start."},
      {"client fails with a code", "server_status=0,0,1;client_status=0,4;client_fail_code=14", kProduct,
       "Game failed to start.\r\nError 14 : INIT_CLIENT_MODULE"},
      {"a code without a name", "server_status=0,0,1;client_status=0,4;client_fail_code=18", kProduct,
       "Game failed to start.\r\nError 18 : Unspecified"},
      // The service cannot resolve a product that was never installed without a warehouse.
      {"content never installed", "server_status=0,0,1;client_status=0,1", "Never Installed", "Game failed to start."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    ConfigureModule(c.szModule);
    OpenPageAt(PageUrl(c.szName, Vpd(c.szProduct, "1.0")));
    ASSERT_TRUE(WaitForOverlay(std::string(kGameLoadingText), 5s));
    EXPECT_EQ(WaitForOverlayAfterLoading(), std::optional<std::string>(c.szText)) << ServiceLog();
    // The game client ends by itself after a failed start.
    EXPECT_TRUE(WaitForGameClientsToEnd(30s));
    m_pHost.reset();
    ForgetLaunches();
  }
}

TEST_F(GamePageTest, AGameDrawingIntoTheHostsLayerIsShownAtMostSixtyTimesASecondAndNotWhenIdle) {
  // The module draws into the game client's layer (kind 3) as fast as it can while the flag
  // file exists; the game client's render passes announce the changed layer to the page.
  const fs::path pathPainting = m_dir->WriteFile("painting", "");
  ConfigureModule("server_status=0,0,1;client_status=0,1;frame=absent;paint=3366cc;paint_while=" +
                  pathPainting.string());
  OpenPage();
  ASSERT_TRUE(WaitForOverlay(std::nullopt)) << Layers().dump() << ServiceLog();
  ASSERT_TRUE(m_pHost->RunUntil([&] { return JournalHas("VX2_StartClient"); }, 10s));
  bool bLayer = false;
  for (const std::string& strLine : Journal()) bLayer |= strLine.find(" parent=3,layer") != std::string::npos;
  EXPECT_TRUE(bLayer) << ReadFile(m_pathJournal);
  const auto PaintCount = [&] {
    const json::Value layer = SurfaceLayer();
    return layer.is_object() ? layer["paint_count"].get<uint64_t>() : uint64_t{0};
  };
  ASSERT_TRUE(m_pHost->RunUntil([&] { return PaintCount() > 0; }, 30s)) << Layers().dump();
  ExpectCompositeShowsSurface(SurfaceLayer()["surface_id"].get<uint64_t>(), kPaintRGB);

  // Frames flow, but no more than sixty a second reach the page (the slack covers frames
  // sent before the window that arrive in it).
  const uint64_t nFirst = PaintCount();
  const auto tpFirst = std::chrono::steady_clock::now();
  m_pHost->RunFor(4s);
  const uint64_t nFrames = PaintCount() - nFirst;
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tpFirst).count();
  EXPECT_GE(nFrames, 2u);
  EXPECT_LE(static_cast<double>(nFrames), 60 * dSeconds + 15) << dSeconds << " s";

  // The module stops drawing: once the last change is shown, no frame comes any more.
  fs::remove(pathPainting);
  ASSERT_TRUE(m_pHost->RunUntil([&] { return JournalHas("paint loop stopped"); }, 10s));
  size_t nDrawn = 0;
  for (const std::string& strLine : Journal())
    if (strLine.rfind("paint loop stopped frames=", 0) == 0) nDrawn = std::stoul(strLine.substr(26));
  // The module drew faster than the page was shown its frames.
  EXPECT_GT(nDrawn, static_cast<size_t>(PaintCount())) << ReadFile(m_pathJournal);
  m_pHost->RunFor(1s);
  const uint64_t nIdle = PaintCount();
  m_pHost->RunFor(2s);
  EXPECT_EQ(PaintCount(), nIdle);
}

TEST_F(GamePageStandInLibrarianTest, ABlockedStartShowsItsText) {
  ScriptState(CHANGE_STATE_BLOCKED);
  OpenPage();
  ASSERT_TRUE(WaitForOverlay(std::string(kGameLoadingText), 5s));
  EXPECT_EQ(WaitForOverlayAfterLoading(), std::optional<std::string>("Game content is currently being updated."));
  // The game client ends by itself after a blocked start, which never loads the game.
  EXPECT_TRUE(WaitForGameClientsToEnd(30s));
  EXPECT_FALSE(fs::exists(m_pathJournal));
}

TEST_F(GamePageTest, TheGameClientEndsByItselfWhenThePageHostIsKilled) {
  ConfigureModule("server_status=0,0,1;client_status=0,1");
  m_dir->WriteFile("host/commands.txt",
                   R"({"cmd":"create","id":"g","mime":"application/x-velmora-game","params":{"data":")" + m_strUrl +
                       "\"}}\n" + R"({"cmd":"attach","id":"g","width":100,"height":80})" + "\n" +
                       R"({"cmd":"run","ms":120000})" + "\n");
  const pid_t pidHost = SpawnPageHostProgram(root() / "host" / "commands.txt");
  ASSERT_GT(pidHost, 0);

  // The game runs; then the host dies without a word to the game client.
  const auto tpEnd = std::chrono::steady_clock::now() + 60s;
  while (!JournalHas("VX2_StartClient") && std::chrono::steady_clock::now() < tpEnd) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(JournalHas("VX2_StartClient")) << ServiceLog();
  ASSERT_EQ(LaunchedPids().size(), 1u);
  kill(pidHost, SIGKILL);
  waitpid(pidHost, nullptr, 0);
  // No pong comes any more: the game client gives up after its 8-second reply time-out.
  EXPECT_TRUE(ProcessAlive(LaunchedPids()[0]));
  EXPECT_TRUE(WaitForGameClientsToEnd(45s));
}

TEST_F(GamePageWithoutGameTest, ThePagesLoadingTextStaysWhileTheDescriptionCannotBeHad) {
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

TEST_F(GamePageWithoutGameTest, HostCommandsDumpTheLayersAndSnapshotThePage) {
  LoadPlugin();
  // The description never comes, so the loading text stays.
  CPageHost::StreamOptions objOptions;
  objOptions.bFailOpen = true;
  m_pHost->SetStreamOptions(m_strUrl, objOptions);
  CPageHostCommands objCommands(*m_pHost);
  const auto Run = [&](const std::string& strLine) { return json::Value::parse(objCommands.Execute(strLine)); };
  EXPECT_EQ(Run(R"({"cmd":"create","id":"g","mime":"application/x-velmora-game","params":{"data":")" + m_strUrl +
                R"("}})")["ok"],
            true);
  EXPECT_TRUE(Run(R"({"cmd":"layers","id":"g"})").contains("error"));  // no window yet
  EXPECT_EQ(Run(R"({"cmd":"attach","id":"g","width":64,"height":48})")["handled"], true);
  ASSERT_TRUE(WaitForOverlay(std::string(kGameLoadingText), 5s));
  const json::Value layers = Run(R"({"cmd":"layers","id":"g"})");
  EXPECT_EQ(layers["layers"]["kind"], "layer");
  EXPECT_EQ(layers["layers"]["sublayers"][0]["sublayers"][0]["text"], kGameLoadingText);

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
