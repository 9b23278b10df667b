// The game page end to end (see game_page_fixture.h): the road from the loading text to a
// running game message by message, input and resizes, starts that cannot play with their
// texts, games that cannot be built, a game whose content is being updated, the overlay's
// text laid out whole, page after page linking with their own game clients, the frame rate
// of a game drawing into the host's layer, the page host killed, and the host commands that
// show the page.
//
// Every start goes through the real librarian service but one: a blocked play that gives
// no reason, which the service never answers, is played against an in-process stand-in
// librarian on the librarian's port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/page_host/page_host_commands.h"
#include "core/plugin_gateway/game_client_gateway.h"
#include "platform/test_ports.h"
#include "tests/apps/plugin/game_page_fixture.h"
#include "tests/support/hang_bound.h"
#include "tests/support/helper_process.h"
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
  ASSERT_TRUE(m_pHost->RunUntil([&] { return JournalHas("VX2_StartClient"); }, HangBound(10s)));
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
  EXPECT_TRUE(m_pHost->RunUntil([&] { return AskLibrarianToQuit(); }, HangBound(8s))) << ServiceLog();
  EXPECT_TRUE(WaitForGameClientsToEnd(40s));
}

TEST_F(GamePageTest, InputAndResizeReachTheGameOnlyOnceItRuns) {
  ConfigureModule("server_status=0,0,1;client_status=0,1;frame=surface;paint=3366cc");
  OpenPage();
  // Before the game runs, input is taken and dropped.
  EXPECT_TRUE(m_pHost->InjectKey("g", CPageHost::KeyKind::kDown, 36, 65));
  ASSERT_TRUE(WaitForOverlay(std::string(kGameLoadingText), 5s));
  ASSERT_TRUE(WaitForOverlay(std::nullopt)) << Layers().dump() << ServiceLog();
  ASSERT_TRUE(m_pHost->RunUntil([&] { return JournalHas("VX2_StartClient"); }, HangBound(10s)));
  EXPECT_EQ(JournalCount("VX2_HandleInputEvent"), 0u);

  // Every kind of input becomes one message, without waiting for the game to speak.
  EXPECT_TRUE(m_pHost->InjectKey("g", CPageHost::KeyKind::kDown, 36, 65));
  EXPECT_TRUE(m_pHost->InjectKey("g", CPageHost::KeyKind::kUp, 36, 65));
  EXPECT_TRUE(m_pHost->InjectMouse("g", CPageHost::MouseKind::kDown, 10, 20, 0));
  EXPECT_TRUE(m_pHost->InjectMouse("g", CPageHost::MouseKind::kUp, 10, 20, 0));
  EXPECT_TRUE(m_pHost->InjectMouse("g", CPageHost::MouseKind::kMove, 11, 21));
  EXPECT_TRUE(m_pHost->InjectMouse("g", CPageHost::MouseKind::kScroll, 11, 21, 3));
  EXPECT_TRUE(m_pHost->RunUntil([&] { return JournalCount("VX2_HandleInputEvent") == 6; }, HangBound(10s)))
      << ReadFile(m_pathJournal);

  // A resize reaches the game, whose frames come in a new surface of the new size.
  ASSERT_TRUE(WaitForSurface()) << Layers().dump();
  const uint64_t uFirstId = SurfaceLayer()["surface_id"].get<uint64_t>();
  const size_t nBefore = JournalCount("VX2_SetClientResolution");
  EXPECT_TRUE(m_pHost->ResizeWindow("g", 400, 300));
  EXPECT_TRUE(m_pHost->RunUntil([&] { return JournalCount("VX2_SetClientResolution") > nBefore; }, HangBound(10s)));
  EXPECT_TRUE(m_pHost->RunUntil(
      [&] {
        const json::Value layer = SurfaceLayer();
        return layer["surface_id"] != uFirstId && layer["surface_size"] == json::Value::parse("[400,300]");
      },
      HangBound(10s)))
      << Layers().dump();
  ExpectCompositeShowsSurface(SurfaceLayer()["surface_id"].get<uint64_t>(), kPaintRGB);
  // The fullscreen wish goes to the game as well.
  EXPECT_EQ(Call("g", "setFullscreen", {FB::variant(true)}).convert_cast<bool>(), true);
  EXPECT_TRUE(m_pHost->RunUntil([&] { return JournalCount("VX2_SetClientResolution") > nBefore + 1; }, HangBound(10s)));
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
      // The game client names no warehouse: content that is not installed is missing.
      {"content never installed", "server_status=0,0,1;client_status=0,1", "Never Installed",
       "Game failed to start.\r\nThe game's content is not installed.  Install the game, then open this page "
       "again."},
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

TEST_F(GamePageTest, AGameThatCannotBeBuiltShowsItsFailureAndLetsGoOfItsContent) {
  // Each cause after which the game client cannot go on: the page shows the failure with
  // the code that fits, the game client ends, and a play petition it filed is forgotten at
  // once (not dropped by the service's time-out), so the product is free again.
  const std::string strOther = Vpd(kProduct, "1.0");
  const auto WithLocale = [&](const std::string& strLocale) {
    std::string strVpd = strOther;
    strVpd.replace(strVpd.find("locale=\"en\""), 11, "locale=\"" + strLocale + "\"");
    return strVpd;
  };
  // A description may end after its product; with no playable there is nothing to play.
  const std::string strNoPlayable = strOther.substr(0, strOther.find("<playable")) + "</pocket>";
  struct Case {
    const char* szName;
    std::string strVpd;
    const char* szModule;
    const char* szText;
    bool bPetition;  // a play petition is filed before the failure
  };
  const Case kCases[] = {
      {"the description does not parse", "<pocket><nonsense/></pocket>", "server_status=0,0,1;client_status=0,1",
       "Game failed to start.\r\nError 2 : PARSE_XML", false},
      {"no play petition can be filed (no playable)", strNoPlayable, "server_status=0,0,1;client_status=0,1",
       "Game failed to start.", false},
      {"a locale the release lacks", WithLocale("fr"), "server_status=0,0,1;client_status=0,1",
       "Game failed to start.\r\nError 3 : FILE_OPEN", true},
      {"a module outside the installed layers", strOther, "server_status=0,0,1;client_status=0,1",
       "Game failed to start.\r\nError 3 : FILE_OPEN", true},
      {"no render parent (no off-screen drawing)", strOther, "server_status=0,0,1;client_status=0,1;frame=absent",
       "Game failed to start.\r\nError 5 : OPENGL", true},
  };
  const fs::path pathModule = InstalledFile("game.so");
  ASSERT_FALSE(pathModule.empty());
  const fs::path pathOutside = m_dir->WriteFile("outside/game.so", "");
  fs::copy_file(pathModule, pathOutside, fs::copy_options::overwrite_existing);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    const std::string strCase(c.szName);
    if (strCase.rfind("a module outside", 0) == 0) {
      // The layer's module is a link to a copy outside every content root.
      fs::remove(pathModule);
      fs::create_symlink(pathOutside, pathModule);
    }
    if (strCase.rfind("no render parent", 0) == 0) setenv("VELMORA_TEST_NO_OFFSCREEN_GL", "1", 1);
    ConfigureModule(c.szModule);
    ASSERT_TRUE(StartService()) << ServiceLog();
    const size_t nPetitionsBefore = AddedPetitions().size();
    OpenPageAt(PageUrl("cannot-be-built", c.strVpd));
    // The loading text may be gone already: a game that fails at once replaces it within the
    // page's first turns.
    EXPECT_EQ(WaitForOverlayAfterLoading(), std::optional<std::string>(c.szText)) << ServiceLog();
    unsetenv("VELMORA_TEST_NO_OFFSCREEN_GL");
    const std::vector<int> vecAdded = AddedPetitions();
    if (c.bPetition) {
      // Gone at once: the service would drop a petition nobody polls only after 10 s.
      ASSERT_EQ(vecAdded.size(), nPetitionsBefore + 1) << ServiceLog();
      CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, HangBound(10s));
      ASSERT_TRUE(spUser);
      CChangePlanStatus objStatus;
      EXPECT_TRUE(m_pHost->RunUntil(
          [&] {
            return spUser->RequestPetitionStatus(vecAdded.back(), &objStatus) &&
                   objStatus.GetState() == CHANGE_STATE_ERROR;  // no such petition any more
          },
          HangBound(5s)))
          << ServiceLog();
    } else {
      EXPECT_EQ(vecAdded.size(), nPetitionsBefore) << ServiceLog();
    }
    EXPECT_TRUE(WaitForGameClientsToEnd(30s));
    EXPECT_EQ(JournalCount("VX2_StartClient"), 0u);
    if (fs::is_symlink(pathModule)) {
      fs::remove(pathModule);
      fs::copy_file(pathOutside, pathModule);
    }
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
  // The page shows no overlay before the overlay's first tick either: the game runs once a
  // frame is shown without one, and its client started before it told the page so.
  ASSERT_TRUE(m_pHost->RunUntil([&] { return PageShowsGame(*m_pHost, "g"); }, HangBound(60s)))
      << Layers().dump() << ServiceLog();
  ASSERT_TRUE(JournalHas("VX2_StartClient")) << ReadFile(m_pathJournal);
  bool bLayer = false;
  for (const std::string& strLine : Journal()) bLayer |= strLine.find(" parent=3,layer") != std::string::npos;
  EXPECT_TRUE(bLayer) << ReadFile(m_pathJournal);
  const auto PaintCount = [&] {
    const json::Value layer = SurfaceLayer();
    return layer.is_object() ? layer["paint_count"].get<uint64_t>() : uint64_t{0};
  };
  ASSERT_TRUE(m_pHost->RunUntil([&] { return PaintCount() > 0; }, HangBound(30s))) << Layers().dump();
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
  ASSERT_TRUE(m_pHost->RunUntil([&] { return JournalHas("paint loop stopped"); }, HangBound(10s)));
  size_t nDrawn = 0;
  for (const std::string& strLine : Journal())
    if (strLine.rfind("paint loop stopped frames=", 0) == 0) nDrawn = std::stoul(strLine.substr(26));
  // The module drew faster than the page was shown its frames.
  EXPECT_GT(nDrawn, static_cast<size_t>(PaintCount())) << ReadFile(m_pathJournal);
  // Frames still on their way are shown first.
  m_pHost->RunFor(HangBound(1s));
  const uint64_t nIdle = PaintCount();
  m_pHost->RunFor(2s);
  EXPECT_EQ(PaintCount(), nIdle);
}

// Where a helper page host finds the page and the programs (set by the test that starts it).
constexpr const char* kHelperUrlVar = "VELMORA_TEST_GAME_PAGE_URL";
constexpr const char* kHelperProgramsVar = "VELMORA_TEST_GAME_PROGRAMS";
// The test's own block of game ports, which every session searches from its start again.
constexpr const char* kHelperFirstGamePortVar = "VELMORA_TEST_FIRST_GAME_PORT";

// Run as a process of its own by the test below: a browser session that opens two game
// pages one after the other, each until its game runs, and closes each.
TEST(GamePageHelper, DISABLED_TwoPagesOneAfterTheOther) {
  const char* szUrl = std::getenv(kHelperUrlVar);
  const char* szPrograms = std::getenv(kHelperProgramsVar);
  ASSERT_TRUE(szUrl != nullptr && szPrograms != nullptr);
  CPageHost::Options objOptions;
  objOptions.strPluginPath = VELMORA_PLUGIN_LIBRARY;
  objOptions.strProgramDir = szPrograms;
  if (const char* szFirstGamePort = std::getenv(kHelperFirstGamePortVar))
    objOptions.nFirstGamePort = std::atoi(szFirstGamePort);
  std::string strError;
  std::unique_ptr<CPageHost> spHost = CPageHost::Create(objOptions, strError);
  ASSERT_TRUE(spHost) << strError;
  for (const std::string strId : {"g1", "g2"}) {
    ASSERT_TRUE(spHost->CreatePage(strId, kMimeGame, {{"data", FB::variant(std::string(szUrl))}}, strError))
        << strError;
    ASSERT_TRUE(spHost->AttachWindow(strId, 160, 120));
    ASSERT_TRUE(spHost->RunUntil([&] { return PageShowsGame(*spHost, strId); }, HangBound(60s)))
        << strId << ": " << PageLayers(*spHost, strId).dump();
    ASSERT_TRUE(spHost->DestroyPage(strId));
  }
}

TEST_F(GamePageTest, PageAfterPageEveryGameClientLinksWithItsOwnPage) {
  // Each session's pages take the game ports from the first one again, while the game
  // clients of the session before may still be ending (this module's client never reports
  // that it stopped, so they wait out their bound for it): a page must link with the game
  // client it started, never with one of an earlier page.
  ConfigureModule("server_status=0,0,1;client_status=0,1;frame=surface;paint=3366cc");
  setenv(kHelperUrlVar, m_strUrl.c_str(), 1);
  setenv(kHelperProgramsVar, (root() / "programs").c_str(), 1);
  setenv(kHelperFirstGamePortVar, std::to_string(platform::FirstGamePortForTesting().value_or(0)).c_str(), 1);
  constexpr int kSessions = 3;
  for (int nSession = 0; nSession < kSessions; ++nSession) {
    SCOPED_TRACE("session " + std::to_string(nSession));
    const fs::path pathLog = root() / ("session_" + std::to_string(nSession) + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, pathLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    ASSERT_EQ(SpawnHelperTest("GamePageHelper.DISABLED_TwoPagesOneAfterTheOther", &actions, pid), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(WaitForSuccess(pid)) << ReadFile(pathLog);
  }
  EXPECT_EQ(Launches().size(), 2u * kSessions);
  unsetenv(kHelperUrlVar);
  unsetenv(kHelperProgramsVar);
  unsetenv(kHelperFirstGamePortVar);
}

TEST_F(GamePageTest, AGameWhoseContentIsBeingUpdatedSaysSoAndPlaysOnceTheUpdateIsDone) {
  ConfigureModule("server_status=0,0,1;client_status=0,1;frame=surface;paint=3366cc");
  ASSERT_TRUE(Publish("2.0", "level two\n"));
  // The update's chunk downloads are held, so it keeps the layers it rewrites locked while
  // the page of the new release opens.
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"hold", "chunks"}}));
  CLibrarianUserPtr spUpdater = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, HangBound(10s));
  ASSERT_TRUE(spUpdater);
  int nUpdate = -1;
  ASSERT_TRUE(
      spUpdater->PetitionAuthorizeInstallCWProductRef(&nUpdate, ReleaseRef("2.0"), WarehouseConnection(), false));
  // The update page asks after its petition all along, or the service would drop it.
  CChangePlanStatus objUpdate;
  const auto PollUpdate = [&] { return spUpdater->RequestPetitionStatus(nUpdate, &objUpdate); };
  const auto ChunkRequests = [&] {
    size_t nChunks = 0;
    for (const nlohmann::json& request : m_spWarehouse->Requests()) nChunks += request["server"] == "chunks";
    return nChunks;
  };
  const size_t nInstallChunks = ChunkRequests();  // those of the first install
  const auto Downloading = [&] { return ChunkRequests() > nInstallChunks; };
  const auto tpEnd = std::chrono::steady_clock::now() + HangBound(60s);
  while (PollUpdate() && !Downloading() && std::chrono::steady_clock::now() < tpEnd) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(Downloading()) << ServiceLog();
  ASSERT_EQ(objUpdate.GetState(), CHANGE_STATE_IN_PROGRESS);

  const std::string strUrl = PageUrl("new-release", Vpd(kProduct, "2.0"));
  OpenPageAt(strUrl);
  const std::optional<std::string> strUpdating("Game content is currently being updated.");
  EXPECT_TRUE(m_pHost->RunUntil([&] { return PollUpdate() && OverlayText() == strUpdating; }, HangBound(60s)))
      << Layers().dump() << ServiceLog();
  // Its game client ends and holds nothing back; the page keeps saying why.
  EXPECT_TRUE(m_pHost->RunUntil(
      [&] {
        PollUpdate();
        for (pid_t pid : LaunchedPids())
          if (ProcessAlive(pid)) return false;
        return true;
      },
      HangBound(30s)));
  EXPECT_EQ(OverlayText(), strUpdating);
  EXPECT_EQ(JournalCount("VX2_StartClient"), 0u);

  // The downloads go through and the update finishes.
  ASSERT_TRUE(m_spWarehouse->SetKnobs(nlohmann::json::object()));
  ASSERT_TRUE(m_pHost->RunUntil(
      [&] {
        return !PollUpdate() || objUpdate.GetState() == CHANGE_STATE_FINISHED ||
               objUpdate.GetState() == CHANGE_STATE_ERROR;
      },
      HangBound(120s)));
  ASSERT_EQ(objUpdate.GetState(), CHANGE_STATE_FINISHED) << ServiceLog();
  spUpdater->RequestPetitionForget(nUpdate);
  spUpdater.reset();

  // The page opened again (as a user reloads it) plays the updated game. The service lets
  // go of the update's locks only in its steps after the petition was forgotten, so a page
  // opened at once may still be told that the content is being updated: it is reloaded.
  std::optional<std::string> strShown = strUpdating;
  for (int nOpen = 0; nOpen < 5 && strShown != std::nullopt; ++nOpen) {
    m_pHost.reset();
    EXPECT_TRUE(WaitForGameClientsToEnd(30s));
    ForgetLaunches();
    OpenPageAt(strUrl);
    ASSERT_TRUE(WaitForOverlay(std::string(kGameLoadingText), 5s));
    m_pHost->RunUntil([&] { return OverlayText() != std::optional<std::string>(kGameLoadingText); }, HangBound(60s));
    strShown = OverlayText();
    if (strShown != std::nullopt) {
      ASSERT_EQ(strShown, strUpdating) << ServiceLog();
    }
  }
  ASSERT_EQ(strShown, std::nullopt) << Layers().dump() << ServiceLog();
  EXPECT_TRUE(m_pHost->RunUntil([&] { return JournalHas("VX2_StartClient"); }, HangBound(10s)));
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

TEST_F(GamePageTest, AGameClientIsGivenTimeToStartAndThenItsSilenceCounts) {
  ConfigureModule("server_status=0,0,1;client_status=0,1;frame=surface;paint=3366cc");
  // A slow start (10 s, longer than the silence the page allows a running game client)
  // still plays: the silence counts from the game client's first word.
  WriteGameClientWrapper("sleep 10\nexec '" VELMORA_GAME_CLIENT_PROGRAM "' \"$@\"");
  OpenPage();
  ASSERT_TRUE(WaitForOverlay(std::string(kGameLoadingText), 5s));
  ASSERT_TRUE(WaitForOverlay(std::nullopt)) << Layers().dump() << ServiceLog();
  EXPECT_TRUE(m_pHost->RunUntil([&] { return JournalHas("VX2_StartClient"); }, HangBound(10s)));
  m_pHost.reset();
  EXPECT_TRUE(WaitForGameClientsToEnd(40s));
  ForgetLaunches();

  // One that never says a word fails once its launch has had its time.
  WriteGameClientWrapper("exec sleep 120");
  OpenPage();
  ASSERT_TRUE(WaitForOverlay(std::string(kGameLoadingText), 5s));
  ASSERT_TRUE(m_pHost->RunUntil([&] { return !Launches().empty(); }, HangBound(10s)));
  const auto tpLaunched = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForOverlayAfterLoading(40s),
            std::optional<std::string>("Game failed to start.\r\nError 6 : CONNECT_TO_SERVER"));
  EXPECT_GE(std::chrono::steady_clock::now() - tpLaunched, CGameClientGateway::kLaunchTimeout - 1s);
  for (pid_t pid : LaunchedPids()) kill(pid, SIGKILL);
}

TEST_F(GamePageTest, TheGameClientEndsByItselfWhenThePageHostIsKilled) {
  ConfigureModule("server_status=0,0,1;client_status=0,1");
  m_dir->WriteFile("host/commands.txt",
                   R"({"cmd":"create","id":"g","mime":"application/x-velmora-game","params":{"data":")" + m_strUrl +
                       "\"}}\n" + R"({"cmd":"attach","id":"g","width":100,"height":80})" + "\n" +
                       R"({"cmd":"run","ms":)" + std::to_string(HangBound(120000ms).count()) + "}\n");
  const pid_t pidHost = SpawnPageHostProgram(root() / "host" / "commands.txt");
  ASSERT_GT(pidHost, 0);

  // The game runs; then the host dies without a word to the game client.
  const auto tpEnd = std::chrono::steady_clock::now() + HangBound(60s);
  while (!JournalHas("VX2_StartClient") && std::chrono::steady_clock::now() < tpEnd) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(JournalHas("VX2_StartClient")) << ServiceLog();
  ASSERT_EQ(LaunchedPids().size(), 1u);
  kill(pidHost, SIGKILL);
  waitpid(pidHost, nullptr, 0);
  // No pong comes any more: the game client gives up after its 8-second reply time-out.
  EXPECT_TRUE(ProcessAlive(LaunchedPids()[0]));
  EXPECT_TRUE(WaitForGameClientsToEnd(45s));
}

TEST_F(GamePageWithoutGameTest, AGameClientThatCannotBeStartedShowsTheFailure) {
  fs::remove(root() / "programs" / "velmora_game_client");
  LoadPlugin();
  CreatePage("g", kMimeGame, {{"data", FB::variant(m_strUrl)}});
  EXPECT_TRUE(m_pHost->AttachWindow("g", 320, 240));
  EXPECT_EQ(WaitForOverlayAfterLoading(10s),
            std::optional<std::string>("Game failed to start.\r\nError 6 : CONNECT_TO_SERVER"));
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

// The blank-separated words of a text ("\r\n" and "\n" separate too).
std::vector<std::string> WordsOf(const std::string& strText) {
  std::vector<std::string> vecWords;
  std::string strWord;
  for (char ch : strText + " ") {
    if (ch != ' ' && ch != '\r' && ch != '\n') {
      strWord += ch;
    } else if (!strWord.empty()) {
      vecWords.push_back(strWord);
      strWord.clear();
    }
  }
  return vecWords;
}

TEST_F(GamePageWithoutGameTest, TheOverlayShowsEveryWordOfItsTextInThePage) {
  struct Case {
    const char* szName;
    const char* szLoadingText;  // null: the default
    int nWidth;
    int nHeight;
  };
  const Case kCases[] = {
      {"default text, narrow page", nullptr, 320, 240},
      {"default text, the main job's page", nullptr, 480, 360},
      {"the page's own text, narrow page",
       "Bitte warten Sie einen Augenblick: das Spiel wird geladen und gleich gestartet...", 320, 240},
      {"a word longer than the page is wide", "Supercalifragilisticexpialidocious loading", 320, 240},
  };
  LoadPlugin();
  // The description never comes, so the loading text stays.
  CPageHost::StreamOptions objOptions;
  objOptions.bFailOpen = true;
  m_pHost->SetStreamOptions(m_strUrl, objOptions);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    FB::VariantMap mapParams{{"data", FB::variant(m_strUrl)}};
    if (c.szLoadingText != nullptr) mapParams["loading_text"] = FB::variant(std::string(c.szLoadingText));
    const std::string strText = c.szLoadingText != nullptr ? c.szLoadingText : kGameLoadingText;
    // A page of its own per case: the host keeps a closed page's objects.
    const std::string strId = "g" + std::to_string(&c - kCases);
    CreatePage(strId, kMimeGame, mapParams);
    ASSERT_TRUE(m_pHost->AttachWindow(strId, c.nWidth, c.nHeight));
    ASSERT_TRUE(m_pHost->RunUntil([&] { return PageOverlayText(*m_pHost, strId) == strText; }, HangBound(5s)));

    const json::Value text = PageLayers(*m_pHost, strId)["sublayers"][0]["sublayers"][0];
    std::string strLines;
    for (const json::Value& line : text["lines"]) strLines += line.get<std::string>() + "\n";
    EXPECT_EQ(WordsOf(strLines), WordsOf(strText)) << strLines;
    // The lines lie inside the page, centred down it, each one font size high.
    const double dFont = text["font_size"].get<double>();
    const std::vector<double> frame = text["frame"].get<std::vector<double>>();
    const size_t nLines = text["lines"].size();
    EXPECT_EQ(frame[3], dFont * static_cast<double>(nLines));
    EXPECT_GE(frame[1], 0);
    EXPECT_LE(frame[1] + frame[3], c.nHeight);
    EXPECT_NEAR(frame[1], (c.nHeight - frame[3]) / 2, 0.5);

    // In the snapshot, ink in every line's band, none above or below the text.
    vl::CImage image;
    std::string strError;
    ASSERT_TRUE(m_pHost->ComposeWindow(strId, image, strError)) << strError;
    const auto InkInRows = [&](int nTop, int nBottom) {
      int nInk = 0;
      for (int y = std::max(0, nTop); y < std::min(nBottom, image.nHeight); ++y)
        for (int x = 0; x < image.nWidth; ++x) nInk += image.Pixel(x, y)[0] < 128 ? 1 : 0;
      return nInk;
    };
    const int nTop = static_cast<int>(frame[1]);
    for (size_t i = 0; i < nLines; ++i) {
      const int nLineTop = nTop + static_cast<int>(dFont * static_cast<double>(i));
      EXPECT_GT(InkInRows(nLineTop, nLineTop + static_cast<int>(dFont)), 0) << "line " << i;
    }
    EXPECT_EQ(InkInRows(0, nTop), 0);
    EXPECT_EQ(InkInRows(nTop + static_cast<int>(frame[3]), image.nHeight), 0);
    ASSERT_TRUE(m_pHost->DestroyPage(strId));
  }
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
