// The whole game road for the game benchmarks, with real processes: the release librarian
// service on its own port (127.0.0.1:11112) answers the play petitions, the plug-in library
// runs the game page in the page host's code in this process, and the page starts the release
// game client, which runs the benchmarks' copy of the test game module (journalling to a file
// of the scratch folder, see tests/support/test_modules/test_module.h).
//
// The content is installed as the game page tests install it: the product's folders and
// product.xml written into the user content root of a scratch folder, which HOME,
// XDG_DATA_HOME and XDG_RUNTIME_DIR point at; the plug-in's machine folder is a scratch one
// too. Everything started is ended and the scratch folder removed when the road goes.
//
// Benchmark thread only (the page host's "main thread").
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/page_host/page_host.h"
#include "bench/bench_environment.h"
#include "bench/librarian_service.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"

namespace velmora_bench {

inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto nIndex = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(nIndex, values.size() - 1)];
}

// A positive whole number from the environment, else the default.
inline int EnvNumber(const char* szName, int nDefault) {
  const char* szValue = std::getenv(szName);
  const int nValue = szValue != nullptr ? std::atoi(szValue) : 0;
  return nValue > 0 ? nValue : nDefault;
}

class CGameRoad {
 public:
  ~CGameRoad() { Close(); }

  // The open page's id (each page has its own: the host keeps a closed page's script object).
  const std::string& PageId() const { return m_strPageId; }

  // Makes the scratch folder, installs the game and starts the librarian service; false
  // (with the reason printed) when the road cannot be laid.
  bool Open() {
    std::string strTemplate = (std::filesystem::temp_directory_path() / "velmora_game_road_XXXXXX").string();
    if (mkdtemp(strTemplate.data()) == nullptr) return Fail("cannot make a scratch folder");
    m_scratch = strTemplate;
    // The programs' log lines (the plug-in's, the game clients') go to a file of the scratch
    // folder, not between the figures.
    const int nLog = open((m_scratch / "road.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nErr = dup(STDERR_FILENO);
    if (nLog >= 0 && nErr >= 0) {
      m_pErr = fdopen(nErr, "w");
      dup2(nLog, STDERR_FILENO);
    }
    if (nLog >= 0) close(nLog);
    const std::filesystem::path home = m_scratch / "home";
    std::filesystem::create_directories(home / ".local" / "share" / "Brackwater Software");
    std::filesystem::create_directories(m_scratch / "run");
    std::filesystem::permissions(m_scratch / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(m_scratch / "machine");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (m_scratch / "run").c_str(), 1);
    UnsetProxyVariables();
    if (std::filesystem::exists(kMachineContentRoot)) {
      // Built in place: GCC 12 (-O2 and up) warns that moving a temporary string built with +
      // reads past the temporary's short-string buffer.
      std::string strWhy("the machine's content root ");
      strWhy.append(kMachineContentRoot).append(" exists; the librarian would use it rather than the scratch folder");
      return Fail(strWhy);
    }
    if (!CVelmoraLib::InitLibrary()) return Fail("cannot set the core library up");
    InstallGame(home / ".local" / "share" / "Brackwater Software");
    if (!StartLibrarian()) return false;
    WritePocketDescription(1280, 720);
    return true;
  }

  // Opens the game page at the size with the module's settings and waits until the game
  // runs (the overlay gone); journal: the module's journal file for this page.
  bool OpenPage(int nWidth, int nHeight, const std::string& strModuleSettings, const std::string& strJournalName) {
    m_journal = m_scratch / strJournalName;
    setenv("VELMORA_TEST_MODULE_CONFIG",
           ("server_status=0,0,1;client_status=0,1;journal_clock=1;journal=" + m_journal.string() + ";" +
            strModuleSettings)
               .c_str(),
           1);
    if (!m_pHost) {
      CPageHost::Options objOptions;
      objOptions.strPluginPath = VELMORA_PLUGIN_LIBRARY;
      objOptions.strProgramDir = std::filesystem::path(VELMORA_GAME_CLIENT_PROGRAM).parent_path().string();
      objOptions.strMachineAppSupportDir = (m_scratch / "machine").string();
      std::string strError;
      m_pHost = CPageHost::Create(objOptions, strError);
      if (!m_pHost) return Fail("cannot load the plug-in: " + strError);
    }
    std::string strError;
    m_strPageId = "g" + std::to_string(++m_nPages);
    const FB::VariantMap mapParams{{"data", FB::variant("file://" + (m_scratch / "game.vpd").string())}};
    if (!m_pHost->CreatePage(m_strPageId, "application/x-velmora-game", mapParams, strError))
      return Fail("cannot make the game page: " + strError);
    m_bPageOpen = true;
    m_pHost->AttachWindow(m_strPageId, nWidth, nHeight);
    if (!m_pHost->RunUntil([&] { return JournalCount("VX2_SetFrameRenderedCallbackV7") > 0; },
                           std::chrono::seconds(60)))
      return Fail("the game did not start within a minute (journal: " + ReadJournal() + ")");
    return true;
  }

  // Closing the page tells the game client to quit; it ends by itself later.
  void ClosePage() {
    if (m_pHost && m_bPageOpen) m_pHost->DestroyPage(m_strPageId);
    m_bPageOpen = false;
  }

  CPageHost& Host() { return *m_pHost; }

  std::string ReadJournal() const {
    std::ifstream stream(m_journal);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
  }
  // The times (steady clock, ns) of the journal's lines of this call, in order.
  std::vector<int64_t> JournalTimes(const std::string& strCall) const {
    std::vector<int64_t> vecTimes;
    std::istringstream stream(ReadJournal());
    for (std::string strLine; std::getline(stream, strLine);) {
      if (strLine.rfind(strCall + " ", 0) != 0) continue;
      const size_t nAt = strLine.rfind(" t=");
      if (nAt != std::string::npos) vecTimes.push_back(std::atoll(strLine.c_str() + nAt + 3));
    }
    return vecTimes;
  }
  size_t JournalCount(const std::string& strCall) const { return JournalTimes(strCall).size(); }

  void Close() {
    ClosePage();
    m_pHost.reset();
    StopLibrarian();
    // The game clients of closed pages (not this program's children) end by themselves once
    // their module's client stopped.
    if (!m_scratch.empty()) {
      std::error_code ec;
      if (m_bFailed) {
        std::fprintf(Err(), "game road: the logs stay in %s\n", m_scratch.c_str());
      } else {
        // A game client still ending writes its last lines into the folder: try again
        // until it has gone.
        const auto tpGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
          std::filesystem::remove_all(m_scratch, ec);
          if (!std::filesystem::exists(m_scratch) || std::chrono::steady_clock::now() >= tpGiveUp) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
      }
      m_scratch.clear();
    }
    if (std::filesystem::exists(kMachineContentRoot))
      std::fprintf(Err(), "game road: warning: %s exists after the run\n", kMachineContentRoot);
  }

  // Reports a failure; the scratch folder with the logs is kept.
  bool Fail(const std::string& strMessage) {
    m_bFailed = true;
    std::fprintf(Err(), "game road: %s\n", strMessage.c_str());
    return false;
  }

 private:
  static constexpr const char* kMachineContentRoot = "/var/lib/Brackwater Software";
  static constexpr const char* kProduct = "RoadGame";

  FILE* Err() const { return m_pErr != nullptr ? m_pErr : stderr; }

  // The product as the game page tests lay it out: a Bin layer with the module, a Data layer.
  static void InstallGame(const std::filesystem::path& contentRoot) {
    const std::filesystem::path product = contentRoot / kProduct;
    std::filesystem::create_directories(product / std::string(32, 'b'));
    std::filesystem::create_directories(product / std::string(32, 'd'));
    std::filesystem::copy_file(VELMORA_BENCH_GAME_MODULE, product / std::string(32, 'b') / "game.so");
    std::ofstream(product / "product.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product name=\"" << kProduct
        << "\">\n <release version=\"1.0\">\n  <extension-path>game.so</extension-path>\n  <layer hash=\""
        << std::string(64, 'b') << "\" size=\"1\" name=\"Bin\"/>\n  <layer hash=\"" << std::string(64, 'd')
        << "\" size=\"1\" name=\"Data\"/>\n  <playable owner=\"o\" type=\"standard\" name=\"main\" version=\"1\">\n"
           "   <layer name=\"Bin\"/>\n   <layer name=\"Data\"/>\n  </playable>\n"
           "  <locale name=\"en\" value=\"English\"/>\n </release>\n</product>\n";
  }

  void WritePocketDescription(int nWidth, int nHeight) const {
    std::ofstream(m_scratch / "game.vpd")
        << "<pocket id=\"pocket-1\"><product file=\"" << kProduct << "/product.xml\" name=\"" << kProduct
        << "\" release=\"1.0\"/><playable owner=\"o\" type=\"standard\" "
           "name=\"main\" version=\"1\"/><options locale=\"en\"/><server/>"
           "<client user-id=\"u1\" width=\""
        << nWidth << "\" height=\"" << nHeight << "\" fullscreen=\"false\"/></pocket>";
  }

  bool StartLibrarian() {
    std::string strError;
    return m_librarian.Start(m_scratch / "librarian.log", strError) || Fail(strError);
  }

  void StopLibrarian() { m_librarian.Stop(); }

  std::filesystem::path m_scratch;
  std::filesystem::path m_journal;
  std::unique_ptr<CPageHost> m_pHost;
  bool m_bPageOpen = false;
  std::string m_strPageId;
  int m_nPages = 0;
  FILE* m_pErr = nullptr;  // the standard error this program was given
  bool m_bFailed = false;
  LibrarianService m_librarian{VELMORA_CONTENT_LIBRARIAN};
};

}  // namespace velmora_bench
