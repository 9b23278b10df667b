// The update page of the plug-in loaded into the page host, against the real librarian
// service (the tests' build, started by the page's own client from the folder the test
// gives the plug-in) and the tests' warehouse: the status and cost of an install, the
// update with its progress to the end, a descriptor that arrives after startUpdating, and
// a descriptor without an announced length, which files nothing; and a proxy that asks for
// credentials while the page closes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/librarian_user.h"
#include "tests/apps/plugin/plugin_host_fixture.h"
#include "tests/support/hang_bound.h"
#include "tests/support/helper_process.h"
#include "tests/support/librarian_port.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using namespace velmora_test;
using namespace std::chrono_literals;

namespace {

using velmora_test::AskLibrarianToQuit;
using velmora_test::LibrarianPortIsFree;

constexpr const char* kProduct = "Sky Game";
constexpr const char* kPointer = "sky-live";

class UpdatePlayableServiceTest : public PluginHostTest {
 protected:
  void SetUp() override {
    PluginHostTest::SetUp();
    for (const char* sz : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(sz);
    ASSERT_TRUE(LibrarianPortIsFree()) << "something else holds the test's librarian port";
    m_bPortChecked = true;
    m_spWarehouse = std::make_unique<TestWarehouse>(root() / "tw");
    ASSERT_TRUE(m_spWarehouse->Start());
    const fs::path contentRoot = userAppSupport() / "Brackwater Software";
    fs::create_directories(contentRoot);
    fs::copy_file(m_spWarehouse->CAFile(), contentRoot / "ca-cert.pem");
    m_dir->WriteFile("src/Base/game.bin", std::string(200000, 'g'));
    m_dir->WriteFile("src/Levels/one.txt", "level one\n");
    ASSERT_TRUE(m_spWarehouse->Build(root() / "src", kProduct, "1.0", "main", kPointer).is_object());

    // The page's client starts the librarian from the folder given to the plug-in.
    CPageHost::Options objOptions;
    objOptions.strPluginPath = VELMORA_PLUGIN_LIBRARY;
    objOptions.strProgramDir = fs::path(VELMORA_CONTENT_LIBRARIAN).parent_path().string();
    std::string strError;
    m_pHost = CPageHost::Create(objOptions, strError);
    ASSERT_TRUE(m_pHost) << strError;
  }
  void TearDown() override {
    m_pHost.reset();  // the pages forget their petitions, so the service agrees to quit
    if (m_bPortChecked) {
      EXPECT_TRUE(EndService());
    }
    m_spWarehouse.reset();
    PluginHostTest::TearDown();
  }

  // The running processes of the tests' build of the librarian that serve this test: started
  // with its librarian port (other tests of this build run theirs at the same time).
  static std::vector<pid_t> OurServices() {
    std::vector<pid_t> vecPids;
    std::error_code ec;
    const fs::path program = fs::canonical(VELMORA_CONTENT_LIBRARIAN, ec);
    const std::string strOurPort = std::string(kLibrarianPortVar) + "=" + std::to_string(LibrarianPort());
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
      const std::string strName = entry.path().filename().string();
      if (strName.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ecLink;
      if (fs::read_symlink(entry.path() / "exe", ecLink) != program) continue;
      std::istringstream environment(ReadFile(entry.path() / "environ"));
      for (std::string strVariable; std::getline(environment, strVariable, '\0');)
        if (strVariable == strOurPort) vecPids.push_back(std::stoi(strName));
    }
    return vecPids;
  }
  // Asks our service to quit until it has ended (while it runs, it is the one on the port; a
  // petition nobody forgot is dropped after the petition time-out); true once it has.
  static bool EndService() {
    const auto end = std::chrono::steady_clock::now() + HangBound(60s);
    while (std::chrono::steady_clock::now() < end) {
      if (OurServices().empty()) return true;
      AskLibrarianToQuit();
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Notes whether this build's librarian has run since the test started.
  void NoteOurService() {
    if (!m_bSawOurService) m_bSawOurService = !OurServices().empty();
  }
  // The first answer a page gets comes from our librarian, which the page's client starts
  // since nothing answers on the test's port, and which then serves until the test ends.
  bool OurServiceAnswered() {
    NoteOurService();
    return m_bSawOurService;
  }

  std::string VUD() const {
    return "<?xml version=\"1.0\"?>\n<update>\n  <product name=\"" + std::string(kProduct) +
           "\"/>\n  <playable type=\"standard\" name=\"main\"/>\n  <content_warehouse server=\"127.0.0.1\" port=\"" +
           std::to_string(m_spWarehouse->WarehousePort()) + "\"/>\n  <pointer value=\"" + kPointer +
           "\"/>\n</update>\n";
  }
  void CreateUpdatePage(const std::string& strId, const CPageHost::StreamOptions& rOptions) {
    const fs::path file = m_dir->WriteFile(strId + ".vud", VUD());
    const std::string strURL = "file://" + file.string();
    m_pHost->SetStreamOptions(strURL, rOptions);
    CreatePage(strId, kMimeUpdate, {{"data", FB::variant(strURL)}});
  }
  bool WaitFor(const std::string& strId, const char* szMethod, const FB::variant& expected,
               std::chrono::milliseconds tdTimeout = 90s) {
    return m_pHost->RunUntil(
        [&] {
          NoteOurService();
          return Call(strId, szMethod) == expected;
        },
        tdTimeout);
  }
  // Starts the update and turns the run loop until it has finished; what the page showed.
  UpdateShown UpdateToTheEnd(const std::string& strId) {
    EXPECT_EQ(Call(strId, "startUpdating"), FB::variant(true));
    const UpdateShown objShown = WatchUpdateToItsEnd(strId, 120s, [&] { NoteOurService(); });
    EXPECT_TRUE(objShown.bEnded);
    return objShown;
  }
  // The installed product folder holds the published files.
  bool IsInstalled() const {
    const fs::path contentRoot = userAppSupport() / "Brackwater Software";
    bool bBase = false;
    bool bLevel = false;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(contentRoot)) {
      if (!entry.is_regular_file()) continue;
      if (entry.path().filename() == "game.bin" && fs::file_size(entry.path()) == 200000) bBase = true;
      if (entry.path().filename() == "one.txt" && ReadFile(entry.path()) == "level one\n") bLevel = true;
    }
    return bBase && bLevel;
  }

  std::unique_ptr<TestWarehouse> m_spWarehouse;
  bool m_bPortChecked = false;
  bool m_bSawOurService = false;
};

TEST_F(UpdatePlayableServiceTest, StatusCostThenUpdatingWithProgressToTheEnd) {
  CPageHost::StreamOptions objOptions;
  objOptions.nPieceSize = 16;
  CreateUpdatePage("u", objOptions);
  EXPECT_EQ(Call("u", "isReady"), FB::variant(false));
  ASSERT_TRUE(m_pHost->AttachWindow("u", 300, 20));

  // The status petition: the cost of the install, nothing done yet.
  ASSERT_TRUE(WaitFor("u", "isReady", true));
  EXPECT_TRUE(OurServiceAnswered());
  EXPECT_EQ(Call("u", "hasErrors"), FB::variant(false));
  EXPECT_EQ(Call("u", "shouldUpdate"), FB::variant(true));
  // The archives travel compressed; installed, the files take their full size.
  EXPECT_GT(Call("u", "getBytesToDownload").convert_cast<int64_t>(), 0);
  EXPECT_GE(Call("u", "getBytesToInstall").convert_cast<int64_t>(), 200000);
  EXPECT_EQ(Call("u", "getProgress"), FB::variant(0));
  EXPECT_EQ(Call("u", "hasFinished"), FB::variant(false));
  EXPECT_FALSE(IsInstalled());

  const UpdateShown objShown = UpdateToTheEnd("u");
  EXPECT_EQ(Call("u", "hasErrors"), FB::variant(false));
  EXPECT_EQ(Call("u", "hasFinished"), FB::variant(true));
  EXPECT_EQ(Call("u", "getProgress"), FB::variant(100));
  EXPECT_EQ(Call("u", "shouldUpdate"), FB::variant(false));
  for (int64_t nProgress : objShown.vecProgress) {
    EXPECT_GE(nProgress, 0);
    EXPECT_LE(nProgress, 100);
  }
  EXPECT_TRUE(IsInstalled());

  // A later page for the installed product finds nothing to do.
  CreateUpdatePage("again", {});
  ASSERT_TRUE(m_pHost->AttachWindow("again", 300, 20));
  ASSERT_TRUE(WaitFor("again", "isReady", true));
  EXPECT_TRUE(m_pHost->RunUntil([&] { return Call("again", "shouldUpdate") == FB::variant(false); }, HangBound(20s)));
  EXPECT_EQ(Call("again", "hasErrors"), FB::variant(false));
  EXPECT_EQ(Call("again", "hasFinished"), FB::variant(true));
  EXPECT_EQ(Call("again", "getProgress"), FB::variant(100));
}

// Every archive's first download is bad and thrown away after its check: the progress the
// page shows never passes 100 nor goes back, and ends at 100; the bytes shown never pass the
// bytes to download.
TEST_F(UpdatePlayableServiceTest, ProgressStaysWithinAHundredAndNeverGoesBackWhenArchivesAreFetchedAgain) {
  // Content that does not compress, one chunk a file, so that each archive is as large as
  // what it installs.
  std::mt19937 rng(7);
  for (int i = 0; i < 6; ++i) {
    std::string strNoise(140 * 1024, '\0');
    for (char& c : strNoise) c = static_cast<char>(rng());
    m_dir->WriteFile("src/Art/a" + std::to_string(i) + ".bin", strNoise);
  }
  ASSERT_TRUE(m_spWarehouse->Build(root() / "src", kProduct, "1.0", "main", kPointer).is_object());
  // Slow replies, so that the page sees the install along the way.
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"corrupt_archives", "first_try"}, {"delay", 0.3}}));
  CreateUpdatePage("u", {});
  ASSERT_TRUE(m_pHost->AttachWindow("u", 300, 20));
  ASSERT_TRUE(WaitFor("u", "isReady", true));
  const UpdateShown objShown = UpdateToTheEnd("u");
  const std::vector<int64_t>& vecShown = objShown.vecProgress;
  EXPECT_EQ(Call("u", "hasErrors"), FB::variant(false));
  ASSERT_FALSE(vecShown.empty());
  EXPECT_EQ(100, vecShown.back());
  std::ostringstream shown;
  for (int64_t n : vecShown) shown << n << " ";
  EXPECT_TRUE(std::is_sorted(vecShown.begin(), vecShown.end())) << shown.str();
  EXPECT_LE(*std::max_element(vecShown.begin(), vecShown.end()), 100) << shown.str();
  EXPECT_GT(vecShown.size(), 2u) << "no progress seen along the way: " << shown.str();
  EXPECT_EQ(0, objShown.nMostBytesPastCost);
  EXPECT_TRUE(IsInstalled());
}

TEST_F(UpdatePlayableServiceTest, StartUpdatingBeforeTheDescriptorArrivesInstallsOnceItDoes) {
  CPageHost::StreamOptions objOptions;
  objOptions.nDelayMs = 1500;
  CreateUpdatePage("u", objOptions);
  ASSERT_TRUE(m_pHost->AttachWindow("u", 300, 20));
  EXPECT_EQ(Call("u", "startUpdating"), FB::variant(true));
  EXPECT_EQ(Call("u", "isReady"), FB::variant(false));
  ASSERT_TRUE(WaitFor("u", "isReady", true));
  EXPECT_TRUE(OurServiceAnswered());
  ASSERT_TRUE(m_pHost->RunUntil(
      [&] { return Call("u", "hasFinished") == FB::variant(true) || Call("u", "hasErrors") == FB::variant(true); },
      HangBound(120s)));
  EXPECT_EQ(Call("u", "hasErrors"), FB::variant(false));
  EXPECT_EQ(Call("u", "getProgress"), FB::variant(100));
  EXPECT_TRUE(IsInstalled());
}

TEST_F(UpdatePlayableServiceTest, WithoutAnAnnouncedLengthNothingIsFiled) {
  CPageHost::StreamOptions objOptions;
  objOptions.bAnnounceLength = false;
  objOptions.nPieceSize = 20;
  CreateUpdatePage("u", objOptions);
  ASSERT_TRUE(m_pHost->AttachWindow("u", 10, 10));
  ASSERT_TRUE(m_pHost->RunUntil(
      [&] {
        for (const std::string& strEvent : m_pHost->StreamEvents())
          if (strEvent.find(" detached -> ") != std::string::npos) return true;
        return false;
      },
      HangBound(20s)));
  m_pHost->RunFor(2000ms);
  EXPECT_EQ(Call("u", "isReady"), FB::variant(false));
  EXPECT_EQ(Call("u", "hasErrors"), FB::variant(false));
  EXPECT_EQ(Call("u", "getProgress"), FB::variant(0));
  // No petition: the page's client never started the librarian, no librarian asked the
  // warehouse anything, and nothing was installed.
  EXPECT_TRUE(OurServices().empty());
  EXPECT_TRUE(m_spWarehouse->Requests().empty());
  EXPECT_FALSE(IsInstalled());
}

// A proxy on the way to the warehouse asks for credentials. The prompt (a stand-in beside the
// plug-in) is answered Cancel once, and the page ends in an error; startUpdating asks again,
// and this prompt stays open until it is ended. Closing the page then returns at once and
// leaves no prompt behind.
TEST_F(UpdatePlayableServiceTest, ClosingThePageEndsItsOpenCredentialPrompt) {
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"proxy_mode", "all"}, {"proxy_user", "alice"}, {"proxy_password", "pw"}}));
  const std::string strProxy = "http://127.0.0.1:" + std::to_string(m_spWarehouse->ProxyPort());
  for (const char* sz : {"http_proxy", "https_proxy"}) setenv(sz, strProxy.c_str(), 1);
  // No keychain of the user's is read: the prompt is asked.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  // The plug-in's programs: the librarian, and the stand-in prompt, which notes its process
  // id beside itself (prompt-N.pid for the N-th prompt) before it answers Cancel or stays open.
  const fs::path programs = root() / "programs";
  fs::create_directories(programs);
  fs::create_symlink(VELMORA_CONTENT_LIBRARIAN, programs / "velmora_content_librarian");
  const fs::path prompt = m_dir->WriteFile("programs/velmora_proxy_prompt", R"(#!/bin/sh
cat >/dev/null
dir=$(dirname "$0")
if [ ! -e "$dir/prompt-0.pid" ]; then echo $$ > "$dir/prompt-0.pid"; printf 'CANCEL\000'; exit 0; fi
echo $$ > "$dir/prompt-1.tmp" && mv "$dir/prompt-1.tmp" "$dir/prompt-1.pid"
exec sleep 60
)");
  fs::permissions(prompt, fs::perms::owner_all);
  m_pHost.reset();
  CPageHost::Options objOptions;
  objOptions.strPluginPath = VELMORA_PLUGIN_LIBRARY;
  objOptions.strProgramDir = programs.string();
  std::string strError;
  m_pHost = CPageHost::Create(objOptions, strError);
  ASSERT_TRUE(m_pHost) << strError;

  CreateUpdatePage("u", {});
  ASSERT_TRUE(m_pHost->AttachWindow("u", 300, 20));
  ASSERT_TRUE(WaitFor("u", "hasErrors", true));
  EXPECT_TRUE(fs::exists(programs / "prompt-0.pid"));
  EXPECT_EQ(Call("u", "startUpdating"), FB::variant(true));
  ASSERT_TRUE(m_pHost->RunUntil([&] { return fs::exists(programs / "prompt-1.pid"); }, HangBound(90s)));
  const pid_t nPrompt = std::stoi(ReadFile(programs / "prompt-1.pid"));

  const auto tpStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(m_pHost->DestroyPage("u"));
  EXPECT_LT(std::chrono::steady_clock::now() - tpStart, HangBound(10s));  // the prompt would sleep 60 s
  // Ended and collected: not even a zombie is left.
  const int nKill = kill(nPrompt, 0);
  const int nError = errno;
  EXPECT_EQ(-1, nKill);
  EXPECT_EQ(ESRCH, nError) << std::strerror(nError);
  for (const char* sz : {"http_proxy", "https_proxy"}) unsetenv(sz);
}

}  // namespace
