// The game page under faults, with the real librarian service (the tests' build, started by
// the test on its own librarian port) and the tests' game client program, started by the
// plug-in through a wrapper that records each start: the game client killed while it plays,
// the page host killed under a running game, and a game module that crashes in a slot. The
// times each side takes to notice are printed as "figure:" lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "core/plugin_gateway/game_client_gateway.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "platform/render/shared_surface.h"
#include "tests/apps/plugin/plugin_host_fixture.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_port.h"
#include "tests/support/plugin_side_peer.h"
#include "tests/support/service_process.h"
#include "tests/support/test_modules/test_module_control.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace velmora_test {
namespace {

constexpr const char* kLostText = "Game failed to start.\r\nError 8 : COMMUNICATE_TIMEOUT";
constexpr const char* kModuleSettings = "server_status=0,0,1;client_status=0,1;frame=surface;paint=3366cc";

double Seconds(Clock::duration td) { return std::chrono::duration<double>(td).count(); }

void Figure(const std::string& strWhat, Clock::duration td) {
  std::printf("figure: %s: %.1f s\n", strWhat.c_str(), Seconds(td));
  std::fflush(stdout);
}

bool WaitUntil(const std::function<bool()>& fnDone, std::chrono::milliseconds tdLimit) {
  const auto tpEnd = Clock::now() + HangBound(tdLimit);
  while (!fnDone()) {
    if (Clock::now() > tpEnd) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool ProcessAlive(pid_t pid) { return kill(pid, 0) == 0; }

// The names in /dev/shm of this user's shared surfaces that the process created (read from
// each surface's header), so that surfaces of other programs on the machine do not count.
std::set<std::string> SurfacesOf(pid_t pid) {
  std::set<std::string> setNames;
  const std::string strPrefix = "velmora-surface-" + std::to_string(geteuid()) + "-";
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/dev/shm", ec)) {
    const std::string strName = entry.path().filename().string();
    if (strName.rfind(strPrefix, 0) != 0) continue;
    platform::SharedSurface::Header header{};
    std::ifstream file(entry.path(), std::ios::binary);
    if (!file.read(reinterpret_cast<char*>(&header), sizeof(header))) continue;
    if (header.uMagic == platform::SharedSurface::kMagic && header.nCreatorPid == pid) setNames.insert(strName);
  }
  return setNames;
}

std::set<std::string> StillThere(const std::set<std::string>& setNames) {
  std::set<std::string> setLeft;
  for (const std::string& strName : setNames)
    if (fs::exists(fs::path("/dev/shm") / strName)) setLeft.insert(strName);
  return setLeft;
}

class GamePageFaultTest : public PluginHostTest {
 protected:
  void SetUp() override {
    PluginHostTest::SetUp();
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    for (const char* sz : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(sz);
    // A crashing game client must leave no core file behind.
    const rlimit objNoCore{0, 0};
    setrlimit(RLIMIT_CORE, &objNoCore);
    ASSERT_FALSE(SomethingListensOn(LibrarianPort())) << "something else holds the test's librarian port";
    InstallGame();
    m_pathLaunches = root() / "launches.txt";
    m_pathExits = root() / "exits.txt";
    m_pathJournal = root() / "journal.txt";
    WriteGameClientWrapper(true);
    m_dir->WriteFile("page/game.vpd", PocketDescriptionFor(m_strProduct));
    m_strUrl = "file://" + (root() / "page" / "game.vpd").string();

    // The service runs before the first game client asks, which finds it on the port.
    m_spService = ServiceProcess::Serving(VELMORA_CONTENT_LIBRARIAN, root() / "librarian.log", LibrarianPort());
    ASSERT_TRUE(m_spService->Started()) << m_spService->Error() << "\n" << m_spService->Log();
  }
  void TearDown() override {
    m_pHost.reset();
    EXPECT_TRUE(WaitForGameClientsToEnd(40s));
    if (m_spService) {
      EndService();
      m_spService.reset();
    }
    unsetenv("VELMORA_TEST_MODULE_CONFIG");
    PluginHostTest::TearDown();
  }

  // Asks the service to quit until it has ended (it agrees once no petition is left).
  void EndService() {
    const auto tpEnd = Clock::now() + HangBound(40s);
    while (!m_spService->WaitForExit(200ms) && Clock::now() < tpEnd) {
      AskLibrarianToQuit();
    }
    EXPECT_TRUE(m_spService->WaitForExit(0ms).has_value()) << "the librarian did not agree to quit";
  }

  void InstallGame() {
    m_strProduct = "FaultGame";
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

  // The plug-in starts the game client through a wrapper that records its process id. With
  // bExec the wrapper becomes the program (the recorded id is the game client's); without, it
  // waits for the program and records its exit status ("<pid> <status>", 128 + signal for a
  // program killed by a signal).
  void WriteGameClientWrapper(bool bExec) {
    std::string strScript = "#!/bin/sh\necho \"$$\" >> '" + m_pathLaunches.string() + "'\n";
    if (bExec) {
      strScript += "exec '" VELMORA_GAME_CLIENT_PROGRAM "' \"$@\"\n";
    } else {
      strScript += "'" VELMORA_GAME_CLIENT_PROGRAM "' \"$@\"\necho \"$$ $?\" >> '" + m_pathExits.string() + "'\n";
    }
    m_dir->WriteFile("programs/velmora_game_client", strScript);
    chmod((root() / "programs" / "velmora_game_client").c_str(), 0755);
  }

  void ConfigureModule(const std::string& strSettings) {
    setenv("VELMORA_TEST_MODULE_CONFIG", (strSettings + ";journal=" + m_pathJournal.string()).c_str(), 1);
  }

  void OpenPage(const std::string& strId) {
    if (!m_pHost) LoadPlugin();
    CreatePage(strId, kMimeGame, {{"data", FB::variant(m_strUrl)}});
    EXPECT_TRUE(m_pHost->AttachWindow(strId, 160, 120));
  }

  json::Value Layers(const std::string& strId) {
    const std::optional<std::string> strTree = m_pHost->DescribeLayers(strId);
    return strTree ? json::Value::parse(*strTree) : json::Value();
  }
  std::optional<std::string> OverlayText(const std::string& strId) {
    const json::Value tree = Layers(strId);
    if (!tree.is_object()) return std::nullopt;
    for (const json::Value& layer : tree["sublayers"])
      for (const json::Value& sub : layer["sublayers"])
        if (sub["kind"] == "text") return sub["text"].get<std::string>();
    return std::nullopt;
  }
  bool HasFrame(const std::string& strId) {
    const json::Value tree = Layers(strId);
    if (!tree.is_object()) return false;
    for (const json::Value& layer : tree["sublayers"])
      if (layer["kind"] == "surface" && layer["has_surface"] == true) return true;
    return false;
  }
  // Turns the page host's loop until the game runs in the page: no overlay, a frame shown.
  bool WaitForGame(const std::string& strId) {
    return m_pHost->RunUntil([&] { return !OverlayText(strId).has_value() && HasFrame(strId); }, HangBound(60s));
  }

  std::vector<pid_t> Pids(const fs::path& path) const {
    std::vector<pid_t> vecPids;
    for (const std::string& strLine : TestModule::SplitLines(fs::exists(path) ? ReadFile(path) : ""))
      vecPids.push_back(std::atoi(strLine.c_str()));
    return vecPids;
  }
  std::vector<pid_t> LaunchedPids() const { return Pids(m_pathLaunches); }
  std::vector<std::string> Journal() const {
    return TestModule::SplitLines(fs::exists(m_pathJournal) ? ReadFile(m_pathJournal) : "");
  }
  size_t JournalCount(const std::string& strCall) const { return TestModule::CountIn(Journal(), strCall); }

  bool WaitForGameClientsToEnd(std::chrono::milliseconds tdLimit) {
    const auto tpEnd = Clock::now() + HangBound(tdLimit);
    bool bAllEnded = true;
    for (pid_t pid : LaunchedPids()) {
      while (ProcessAlive(pid) && Clock::now() < tpEnd) std::this_thread::sleep_for(20ms);
      if (ProcessAlive(pid)) {
        kill(pid, SIGKILL);
        bAllEnded = false;
      }
    }
    return bAllEnded;
  }

  // The token of the service's first petition, from its log.
  std::optional<int> FirstPetitionToken() const {
    std::smatch match;
    const std::string strLog = m_spService->Log();
    if (!std::regex_search(strLog, match, std::regex(R"(Petition \((\d+)\) 0x[0-9A-Fa-f]+ added)")))
      return std::nullopt;
    return std::stoi(match[1].str());
  }
  bool PetitionDropped(int nToken) const {
    return std::regex_search(m_spService->Log(),
                             std::regex("Petition \\(" + std::to_string(nToken) + "\\) 0x[0-9A-Fa-f]+ timed out"));
  }

  std::unique_ptr<ServiceProcess> m_spService;
  std::string m_strProduct;
  std::string m_strUrl;
  fs::path m_pathLaunches;
  fs::path m_pathExits;
  fs::path m_pathJournal;
};

TEST_F(GamePageFaultTest, AGameClientKilledWhilePlayingShowsTheFailureAndANewPagePlaysAgain) {
  ConfigureModule(kModuleSettings);
  OpenPage("g");
  ASSERT_TRUE(WaitForGame("g")) << Layers("g").dump() << m_spService->Log();
  ASSERT_EQ(LaunchedPids().size(), 1u);
  const pid_t pidClient = LaunchedPids()[0];
  const std::optional<int> nToken = FirstPetitionToken();
  ASSERT_TRUE(nToken.has_value()) << m_spService->Log();
  const std::set<std::string> setSurfaces = SurfacesOf(pidClient);
  EXPECT_FALSE(setSurfaces.empty());

  const auto tpKilled = Clock::now();
  ASSERT_EQ(kill(pidClient, SIGKILL), 0);
  // The page hears nothing more from its game client: after the gateway's time-out it
  // shows the failure over the last frame.
  ASSERT_TRUE(
      m_pHost->RunUntil([&] { return OverlayText("g") == std::optional<std::string>(kLostText); }, HangBound(30s)))
      << Layers("g").dump();
  const auto tdPage = Clock::now() - tpKilled;
  EXPECT_GE(tdPage, 7s);
  Figure("game client killed -> page shows the failure", tdPage);

  // Nobody asks after the play petition any more: the service drops it after its 10-second
  // time-out, which runs from the game client's last poll (it polls every second), so from
  // up to a second before the kill.
  ASSERT_TRUE(m_pHost->RunUntil([&] { return PetitionDropped(*nToken); }, HangBound(40s))) << m_spService->Log();
  const auto tdPetition = Clock::now() - tpKilled;
  EXPECT_GE(tdPetition, 9s);
  Figure("game client killed -> librarian drops the play petition", tdPetition);
  CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, HangBound(10s));
  ASSERT_TRUE(spUser);
  CChangePlanStatus objStatus;
  ASSERT_TRUE(spUser->RequestPetitionStatus(*nToken, &objStatus));
  EXPECT_EQ(objStatus.GetState(), CHANGE_STATE_ERROR);
  spUser.reset();

  // A new game page plays again with a new game client, which also clears away the
  // surfaces the killed one could not remove.
  ASSERT_TRUE(m_pHost->DestroyPage("g"));
  const auto tpReopened = Clock::now();
  OpenPage("g2");
  ASSERT_TRUE(WaitForGame("g2")) << Layers("g2").dump() << m_spService->Log();
  Figure("new game page -> game running", Clock::now() - tpReopened);
  ASSERT_EQ(LaunchedPids().size(), 2u);
  EXPECT_TRUE(ProcessAlive(LaunchedPids()[1]));
  EXPECT_EQ(JournalCount("VX2_StartClient"), 2u);
  EXPECT_TRUE(StillThere(setSurfaces).empty());
  EXPECT_FALSE(m_spService->WaitForExit(0ms).has_value());
}

TEST_F(GamePageFaultTest, AKilledPageHostLeavesNeitherGameClientNorLibrarianNorSurfaces) {
  ConfigureModule(kModuleSettings);
  m_dir->WriteFile("host/commands.txt",
                   R"({"cmd":"create","id":"g","mime":"application/x-velmora-game","params":{"data":")" + m_strUrl +
                       "\"}}\n" + R"({"cmd":"attach","id":"g","width":100,"height":80})" + "\n" +
                       R"({"cmd":"run","ms":)" + std::to_string(HangBound(120000ms).count()) + "}\n");
  const pid_t pidHost = SpawnPageHostProgram(root() / "host" / "commands.txt");
  ASSERT_GT(pidHost, 0);

  // The game runs and shows its frames in surfaces of the game client.
  std::set<std::string> setSurfaces;
  const bool bPlaying = WaitUntil(
      [&] {
        if (LaunchedPids().size() != 1 || JournalCount("VX2_StartClient") == 0) return false;
        setSurfaces = SurfacesOf(LaunchedPids()[0]);
        return !setSurfaces.empty();
      },
      60s);
  if (!bPlaying) kill(pidHost, SIGKILL);
  ASSERT_TRUE(bPlaying) << m_spService->Log();
  const pid_t pidClient = LaunchedPids()[0];

  // The host dies without a word to anyone.
  const auto tpKilled = Clock::now();
  kill(pidHost, SIGKILL);
  waitpid(pidHost, nullptr, 0);
  // No pong comes any more: the game client gives up after its reply time-out, stops the
  // game, lets go of its petition and removes its surfaces.
  EXPECT_TRUE(ProcessAlive(pidClient));
  ASSERT_TRUE(WaitUntil([&] { return !ProcessAlive(pidClient); }, 45s));
  const auto tdClient = Clock::now() - tpKilled;
  EXPECT_GE(tdClient, 7s);
  Figure("page host killed -> game client ended", tdClient);
  EXPECT_EQ(StillThere(setSurfaces), std::set<std::string>());

  // Nothing speaks to the service any more: it ends after its idle time.
  const std::optional<int> nStatus = m_spService->WaitForExit(90s);
  ASSERT_TRUE(nStatus.has_value()) << m_spService->Log();
  EXPECT_EQ(*nStatus, 0);
  const auto tdService = Clock::now() - tpKilled;
  Figure("page host killed -> librarian ended", tdService);
  // The game client spoke to it until its own time-out, so the idle time runs from then.
  EXPECT_GE(tdService, 30s);
  EXPECT_NE(m_spService->Log().find("Librarian timed out"), std::string::npos);
}

TEST_F(GamePageFaultTest, AModuleThatCrashesInASlotTakesDownOnlyTheGameClient) {
  // The module dies by SIGSEGV when the game gets its first input.
  WriteGameClientWrapper(false);
  ConfigureModule(std::string(kModuleSettings) + ";crash=VX2_HandleInputEvent");
  OpenPage("g");
  ASSERT_TRUE(WaitForGame("g")) << Layers("g").dump() << m_spService->Log();
  const std::optional<int> nToken = FirstPetitionToken();
  ASSERT_TRUE(nToken.has_value());

  const auto tpCrash = Clock::now();
  EXPECT_TRUE(m_pHost->InjectKey("g", CPageHost::KeyKind::kDown, 36, 65));
  ASSERT_TRUE(m_pHost->RunUntil([&] { return !Pids(m_pathExits).empty(); }, HangBound(20s)));
  EXPECT_EQ(JournalCount("VX2_HandleInputEvent"), 1u);
  const std::vector<std::string> vecExits = TestModule::SplitLines(ReadFile(m_pathExits));
  ASSERT_EQ(vecExits.size(), 1u);
  EXPECT_EQ(vecExits[0].substr(vecExits[0].find(' ') + 1), std::to_string(128 + SIGSEGV));

  // The page and its host stay and report the failure; the service goes on and drops the
  // orphaned petition after its time-out.
  ASSERT_TRUE(
      m_pHost->RunUntil([&] { return OverlayText("g") == std::optional<std::string>(kLostText); }, HangBound(30s)))
      << Layers("g").dump();
  Figure("module crash -> page shows the failure", Clock::now() - tpCrash);
  EXPECT_EQ(Call("g", "getPlayerVersion").convert_cast<std::string>().empty(), false);
  ASSERT_TRUE(m_pHost->RunUntil([&] { return PetitionDropped(*nToken); }, HangBound(40s))) << m_spService->Log();
  Figure("module crash -> librarian drops the play petition", Clock::now() - tpCrash);
  EXPECT_FALSE(m_spService->WaitForExit(0ms).has_value());
}

}  // namespace
}  // namespace velmora_test
