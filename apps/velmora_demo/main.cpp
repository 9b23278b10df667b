// velmora_demo: shows the system doing its job on this machine, all on loopback, with every
// folder it uses in a scratch folder (nothing of the user's is touched) and no input needed.
//
// The whole road (the default): the sample product with the sample game in its "Bin" layer
// (staged by the build) is published with the tests' content builder and served by the
// tests' warehouse; the page host, standing in for a browser, loads the plug-in; the
// update page installs the product through the real librarian service, printing its
// progress; the installed files are checked against the published ones; the game page
// starts the real game client, which secures the game at the librarian and plays it; keys
// go to the page, and PNG snapshots of it (the loading overlay, game frames before and
// after a key press) go to the output folder, named at the end. Then everything is ended
// (game client, librarian service, warehouse) and checked gone, shared surfaces included.
//
// The librarian road (--librarian-only, or with --source or --host): the client side of an
// install and a play petition without a page, against the sample product, a folder of
// yours, or another warehouse.
//
//   velmora_demo [--out FOLDER] [--timeout SECONDS] [--keep] [--window]
//
// --window also shows the game page in a window on the screen (X11) and hands it the mouse
// and keys; after the automatic steps the game goes on until the window is closed.
//   velmora_demo --librarian-only [--source FOLDER] [--host H --port P --product NAME --release V]
//                [--playable NAME] [--ca FILE] [--proxy-user NAME] [--timeout SECONDS] [--keep]
//
// --proxy-user names the user for a proxy that asks for credentials on the way to another
// warehouse (--host); the password comes from VELMORA_PROXY_PASSWORD, else from a line of
// standard input, never from the command line. Without it the system's credentials are
// used, as on the update page: the keychain, then the prompt.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/velmora_demo/demo_support.h"
#include "apps/velmora_demo/librarian_steps.h"
#include "apps/velmora_demo/page_road.h"
#include "apps/velmora_demo/sample_warehouse.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "platform/app_support.h"
#include "platform/process_list.h"
#include "platform/render/shared_surface.h"
#include "platform/scratch_folder.h"
#include "platform/secret_input.h"
#include "platform/standard_error.h"
#include "platform/user_environment.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  bool bLibrarianOnly = false;
  std::string strHost;
  int nPort = -1;
  std::string strProduct = "Velmora Sample";
  std::string strRelease = "1.0";
  std::string strPlayable = "Sample Game";
  fs::path source;  // empty: the sample
  int nTimeoutSeconds = 120;
  bool bKeep = false;
  fs::path outDir;  // empty: a new folder in the temporary folder
  bool bWindow = false;
  fs::path caFile;           // trusted for HTTPS chunk servers of another warehouse
  std::string strProxyUser;  // empty: the system's proxy credentials
};

// Where the demo takes the proxy password from before it reads standard input.
constexpr const char* kProxyPasswordVar = "VELMORA_PROXY_PASSWORD";

int Usage(const std::string& strWhy) {
  demo::Fail(strWhy);
  std::fprintf(stderr,
               "usage: velmora_demo [--out FOLDER] [--timeout SECONDS] [--keep] [--window]\n"
               "       velmora_demo --librarian-only [--source FOLDER] [--host H --port P] [--product NAME]\n"
               "                    [--release V] [--playable NAME] [--ca FILE] [--proxy-user NAME]\n"
               "                    [--timeout SECONDS] [--keep]\n"
               "--proxy-user: the password comes from %s, else from a line of standard input.\n",
               kProxyPasswordVar);
  return 2;
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string& strError) {
  Options objOptions;
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    auto next = [&](std::string& rOut) {
      if (i + 1 >= argc) return false;
      rOut = argv[++i];
      return true;
    };
    std::string strValue;
    if (strArg == "--keep") {
      objOptions.bKeep = true;
    } else if (strArg == "--window") {
      objOptions.bWindow = true;
    } else if (strArg == "--librarian-only") {
      objOptions.bLibrarianOnly = true;
    } else if (strArg == "--out" && next(strValue)) {
      objOptions.outDir = fs::absolute(strValue);
    } else if (strArg == "--host" && next(strValue)) {
      objOptions.strHost = strValue;
      objOptions.bLibrarianOnly = true;
    } else if (strArg == "--port" && next(strValue)) {
      objOptions.nPort = std::atoi(strValue.c_str());
    } else if (strArg == "--product" && next(strValue)) {
      objOptions.strProduct = strValue;
    } else if (strArg == "--release" && next(strValue)) {
      objOptions.strRelease = strValue;
    } else if (strArg == "--playable" && next(strValue)) {
      objOptions.strPlayable = strValue;
    } else if (strArg == "--source" && next(strValue)) {
      objOptions.source = fs::absolute(strValue);
      objOptions.bLibrarianOnly = true;
    } else if (strArg == "--ca" && next(strValue)) {
      objOptions.caFile = fs::absolute(strValue);
    } else if (strArg == "--proxy-user" && next(strValue)) {
      objOptions.strProxyUser = strValue;
    } else if (strArg == "--timeout" && next(strValue)) {
      objOptions.nTimeoutSeconds = std::atoi(strValue.c_str());
    } else {
      strError = "unknown or incomplete argument: " + strArg;
      return std::nullopt;
    }
  }
  if (objOptions.strHost.empty() != (objOptions.nPort < 0)) {
    strError = "--host and --port go together";
    return std::nullopt;
  }
  if (!objOptions.strProxyUser.empty() && objOptions.strHost.empty()) {
    strError = "--proxy-user is for a warehouse reached through a proxy (--host); the demo's own is reached directly";
    return std::nullopt;
  }
  if (objOptions.nTimeoutSeconds <= 0) {
    strError = "--timeout takes a number of seconds above 0";
    return std::nullopt;
  }
  return objOptions;
}

// The password of --proxy-user, read before anything else uses standard input or standard
// error; nothing when none is given.
std::optional<std::string> ReadProxyPassword(const Options& rOptions) {
  if (rOptions.strProxyUser.empty()) return std::string();
  if (const char* szPassword = std::getenv(kProxyPasswordVar)) return std::string(szPassword);
  std::string strPassword;
  if (!platform::ReadSecretLine("Password of the proxy user " + rOptions.strProxyUser + ": ", strPassword))
    return std::nullopt;
  return strPassword;
}

class Demo {
 public:
  Demo(Options objOptions, std::string strProxyPassword)
      : m_options(std::move(objOptions)), m_strProxyPassword(std::move(strProxyPassword)) {}
  ~Demo() {
    m_pWarehouse.reset();
    if (!m_options.bKeep && !m_scratch.empty()) {
      std::error_code ec;
      fs::remove_all(m_scratch, ec);
    }
  }

  int Run() {
    if (!MakeFolders() || !StartWarehouse() || !PrepareContentRoots() || !CheckNoServiceRuns()) return 1;
    const bool bOk = m_options.bLibrarianOnly ? RunLibrarianRoad() : RunPageRoad();
    const bool bEnded = EndEverything();
    if (!bOk) {
      demo::ShowLogTail(m_log, "log of the plug-in and the programs it started");
      if (m_pWarehouse) demo::ShowLogTail(m_pWarehouse->Log(), "warehouse log", 10);
    }
    if (bOk && bEnded && !m_options.bLibrarianOnly) {
      std::printf("\nThe whole road ran. Snapshots of the page are in %s\n", m_options.outDir.c_str());
    }
    return bOk && bEnded ? 0 : 1;
  }

 private:
  bool MakeFolders() {
    const std::optional<std::string> scratch = platform::MakeScratchFolder("velmora-demo-");
    if (!scratch) {
      demo::Fail("cannot make a scratch folder");
      return false;
    }
    m_scratch = *scratch;
    std::printf("Scratch folder: %s%s\n", m_scratch.c_str(), m_options.bKeep ? " (kept)" : " (removed at the end)");
    if (!m_options.bLibrarianOnly && m_options.outDir.empty()) {
      const std::optional<std::string> out = platform::MakeScratchFolder("velmora-demo-snapshots-");
      if (!out) {
        demo::Fail("cannot make the output folder");
        return false;
      }
      m_options.outDir = *out;
    }
    return true;
  }

  fs::path Source() const {
    if (!m_options.source.empty()) return m_options.source;
    return m_options.bLibrarianOnly ? fs::path(VELMORA_DEMO_SAMPLE_DIR) : fs::path(VELMORA_DEMO_SAMPLE_GAME_DIR);
  }

  bool StartWarehouse() {
    if (!m_options.strHost.empty()) {
      std::printf("Warehouse: %s:%d\n", m_options.strHost.c_str(), m_options.nPort);
      return true;
    }
    CSampleWarehouse::Product objProduct;
    objProduct.strName = m_options.strProduct;
    objProduct.strRelease = m_options.strRelease;
    objProduct.strPlayable = m_options.strPlayable;
    if (!m_options.bLibrarianOnly) {
      objProduct.strPointer = kPointer;
      objProduct.strExtensionPath = VELMORA_DEMO_SAMPLE_GAME_MODULE;
      objProduct.strLocale = "en=English";  // the page plays in the release's locale
    }
    std::printf("Publishing %s as product \"%s\" %s, playable \"%s\"%s\n", Source().c_str(),
                m_options.strProduct.c_str(), m_options.strRelease.c_str(), m_options.strPlayable.c_str(),
                objProduct.strExtensionPath.empty() ? "" : (", game module " + objProduct.strExtensionPath).c_str());
    m_pWarehouse = std::make_unique<CSampleWarehouse>(VELMORA_DEMO_WAREHOUSE_SCRIPT, m_scratch / "tw");
    if (!m_pWarehouse->Publish(Source(), objProduct)) {
      demo::Fail("publishing the product failed (see " + m_pWarehouse->Log().string() + ")");
      return false;
    }
    const nlohmann::json built = nlohmann::json::parse(demo::ReadText(m_pWarehouse->BuildReport()), nullptr, false);
    if (built.is_object()) {
      for (const auto& layer : built.value("layers", nlohmann::json::array()))
        std::printf("  layer %-10s %s\n", layer.value("name", "").c_str(), layer.value("hash", "").c_str());
      std::printf("  playable     %s\n", built.value("playable_hash", "").c_str());
    }
    if (!m_pWarehouse->Serve()) {
      demo::Fail("the test warehouse did not start (see " + m_pWarehouse->Log().string() + ")");
      return false;
    }
    m_options.strHost = "127.0.0.1";
    m_options.nPort = m_pWarehouse->Port();
    std::printf("Serving it on http://127.0.0.1:%d with an HTTPS chunk server (CA made just now)\n", m_options.nPort);
    return true;
  }

  // This process and every program it starts (librarian service, game client) use the
  // scratch folder's content roots, runtime folder and CA file; their log lines go to a file
  // there, not between ours.
  bool PrepareContentRoots() {
    const fs::path home = m_scratch / "home";
    m_contentRoot = home / ".local" / "share" / platform::kMakerFolderName;
    std::error_code ec;
    fs::create_directories(m_contentRoot, ec);
    fs::create_directories(m_scratch / "runtime", ec);
    fs::permissions(m_scratch / "runtime", fs::perms::owner_all, ec);
    platform::UseUserFolders(home.string(), (m_scratch / "runtime").string());
    const fs::path caFile = m_pWarehouse ? m_pWarehouse->CAFile() : m_options.caFile;
    if (!caFile.empty()) {
      fs::copy_file(caFile, m_contentRoot / "ca-cert.pem", ec);
      if (ec) {
        demo::Fail("cannot copy the CA file: " + ec.message());
        return false;
      }
    }
    if (m_pWarehouse) platform::BypassProxiesForLoopback();
    std::printf("Content root: %s\n", m_contentRoot.c_str());
    m_log = m_scratch / "velmora.log";
    FILE* pErr = platform::DivertStandardError(m_log.string());
    if (pErr == nullptr) {
      demo::Fail("cannot open the log " + m_log.string());
      return false;
    }
    demo::SetErrorStream(pErr);
    std::printf("Log of the plug-in, the librarian service and the game client: %s\n", m_log.c_str());
    return true;
  }

  bool CheckNoServiceRuns() {
    CLibrarianUserPtr spProbe = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 2s);
    if (!spProbe || spProbe->IsContentLibrarianRunning()) {
      demo::Fail("a librarian service already runs on port 11112; it would not use the scratch folder. Stop it first.");
      return false;
    }
    const std::optional<std::string> machineRoot = platform::MakerFolderPath(platform::EAppSupportDomain::kMachine);
    if (machineRoot && fs::exists(*machineRoot)) {
      demo::Fail("the machine's content root " + *machineRoot +
                 " exists; the service would install there rather than in the scratch folder.");
      return false;
    }
    m_bServiceOurs = true;
    return true;
  }

  bool RunLibrarianRoad() {
    LibrarianStepsInput objInput;
    objInput.strProduct = m_options.strProduct;
    objInput.strRelease = m_options.strRelease;
    objInput.strHost = m_options.strHost;
    objInput.nPort = m_options.nPort;
    objInput.contentRoot = m_contentRoot;
    if (!m_options.source.empty() || m_pWarehouse) objInput.source = Source();
    objInput.tdBound = std::chrono::seconds(m_options.nTimeoutSeconds);
    if (!m_options.strProxyUser.empty())
      objInput.objProxyLogin =
          CProxyCredentials(CBWString(m_options.strProxyUser.data(), m_options.strProxyUser.size()),
                            CBWString(m_strProxyPassword.data(), m_strProxyPassword.size()));
    return RunLibrarianSteps(objInput);
  }

  bool RunPageRoad() {
    PageRoadInput objInput;
    objInput.strPluginPath = VELMORA_DEMO_PLUGIN;
    objInput.strProgramDir = fs::path(VELMORA_DEMO_GAME_CLIENT).parent_path().string();
    objInput.pageDir = m_scratch / "page";
    objInput.outDir = m_options.outDir;
    objInput.strProduct = m_options.strProduct;
    objInput.strRelease = m_options.strRelease;
    objInput.strPlayable = m_options.strPlayable;
    objInput.strPlayableOwner = "brackwater";  // as the content builder publishes it
    objInput.strPlayableVersion = "1.0";
    objInput.strPointer = kPointer;
    objInput.nWarehousePort = m_options.nPort;
    objInput.contentRoot = m_contentRoot;
    objInput.source = Source();
    objInput.tdBound = std::chrono::seconds(m_options.nTimeoutSeconds);
    objInput.bLiveWindow = m_options.bWindow;
    CPageRoad objRoad(std::move(objInput));
    const bool bOk = objRoad.Run();
    m_setSurfaceIds = objRoad.SurfaceIds();
    return bOk;
  }

  // The game client quits when its page goes; the service agrees to quit once no petition
  // is held (a forgotten one may take a tick); the warehouse ends when its input closes.
  bool EndEverything() {
    std::printf("\nEnding everything\n");
    bool bOk = WaitForGameClients() && EndService();
    if (m_pWarehouse) {
      const bool bWarehouseEnded = m_pWarehouse->Stop();
      std::printf("  the warehouse has %s\n", bWarehouseEnded ? "ended" : "been stopped");
      bOk = bOk && bWarehouseEnded;
    }
    RemoveMachineRootIfMade();
    int nLeft = 0;
    for (uint32_t uId : m_setSurfaceIds) {
      int nError = 0;
      if (platform::SharedSurface::Lookup(uId, nError)) ++nLeft;
    }
    if (nLeft > 0) {
      demo::Fail(std::to_string(nLeft) + " shared surface(s) of the game are left behind");
      bOk = false;
    } else if (!m_setSurfaceIds.empty()) {
      std::printf("  the game's %zu shared surface(s) are gone\n", m_setSurfaceIds.size());
    }
    return bOk;
  }

  // The game client reads its preferences from the machine's folder too and, run by root,
  // makes the machine's content root on the way. It did not exist when the demo started:
  // left empty, it goes again, so the machine is as it was.
  void RemoveMachineRootIfMade() {
    const std::optional<std::string> machineRoot = platform::MakerFolderPath(platform::EAppSupportDomain::kMachine);
    std::error_code ec;
    if (!m_bServiceOurs || !machineRoot || !fs::is_directory(*machineRoot, ec) || !fs::is_empty(*machineRoot, ec))
      return;
    if (fs::remove(*machineRoot, ec)) std::printf("  removed the empty machine content root the game client made\n");
  }

  bool WaitForGameClients() {
    if (m_options.bLibrarianOnly) return true;
    const auto end = Clock::now() + 30s;
    while (!platform::ChildProcessesRunning(VELMORA_DEMO_GAME_CLIENT).empty()) {
      if (Clock::now() > end) {
        demo::Fail("the game client did not end");
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::printf("  the game client has ended\n");
    return true;
  }

  bool EndService() {
    if (!m_bServiceOurs) return true;  // never ask someone else's service to quit
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      CLibrarianUserPtr spQuit = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 2s);
      if (spQuit && !spQuit->IsContentLibrarianRunning() &&
          platform::ChildProcessesRunning(VELMORA_DEMO_LIBRARIAN).empty()) {
        std::printf("  the librarian service has ended\n");
        return true;
      }
      bool bWillQuit = false;
      if (spQuit) spQuit->RequestQuit(&bWillQuit);
      std::this_thread::sleep_for(bWillQuit ? 100ms : 500ms);
    }
    demo::Fail("the librarian service did not end");
    return false;
  }

  static constexpr const char* kPointer = "velmora-sample-live";

  Options m_options;
  std::string m_strProxyPassword;  // only ever handed to the librarian
  fs::path m_scratch;
  fs::path m_contentRoot;
  fs::path m_log;
  std::unique_ptr<CSampleWarehouse> m_pWarehouse;
  std::set<uint32_t> m_setSurfaceIds;
  bool m_bServiceOurs = false;  // the port was free, so the service there is the one our client started
};

}  // namespace

int main(int argc, char** argv) {
  std::string strError;
  std::optional<Options> objOptions = ParseOptions(argc, argv, strError);
  if (!objOptions) return Usage(strError);
  std::optional<std::string> strProxyPassword = ReadProxyPassword(*objOptions);
  if (!strProxyPassword) {
    demo::Fail(std::string("--proxy-user needs a password: set ") + kProxyPasswordVar +
               " or give it as a line of standard input");
    return 2;
  }
  // Each line as it happens, also into a pipe or a log file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CVelmoraLib::Scope libraryScope;
  return Demo(std::move(*objOptions), std::move(*strProxyPassword)).Run();
}
