// velmora_demo: shows the system doing its job from the client's side. It publishes the
// sample product (examples/sample_product: every top-level folder one layer, one playable)
// into a scratch warehouse folder with the tests' content builder, serves it with the tests'
// warehouse and HTTPS chunk server on loopback, and then, as a game page would, lets the
// librarian client start the real librarian service, asks what installing costs, authorizes
// the install with a progress bar, checks the installed files against the source, and files
// a play petition. Content roots, runtime folder and CA live in a scratch folder, so nothing
// of the user's is touched; everything it started is ended before it returns.
//
//   velmora_demo [--host H --port P --product NAME --release V] [--playable NAME]
//                [--ca FILE] [--source FOLDER] [--timeout SECONDS] [--keep]
//
// With --host and --port it talks to that warehouse instead of serving the sample (the
// product and release name what to install; --source names a folder to check the
// installed files against; --ca names the CA that its HTTPS chunk servers use). --source alone publishes that folder
// instead of the sample.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/model/cw_product_ref.h"
#include "core/model/vl_version.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_petition_request_thread.h"
#include "core/protocol/librarian_req_authorize_install_cw_product_ref.h"
#include "core/protocol/librarian_req_play_cw_product_ref.h"
#include "core/protocol/librarian_req_status_of_install_cw_product_ref.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "core/warehouse/cw_connect_data.h"
#include "platform/app_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string strHost;
  int nPort = -1;
  std::string strProduct = "Velmora Sample";
  std::string strRelease = "1.0";
  std::string strPlayable = "Sample Game";
  fs::path source = VELMORA_DEMO_SAMPLE_DIR;
  bool bSourceGiven = false;
  int nTimeoutSeconds = 300;
  bool bKeep = false;
  fs::path caFile;  // trusted for HTTPS chunk servers of another warehouse
};

// Our own messages go here: standard error is handed to the librarian service's log.
FILE* g_pErr = stderr;

void Fail(const std::string& strMessage) { std::fprintf(g_pErr, "velmora_demo: %s\n", strMessage.c_str()); }

bool ParseOptions(int argc, char** argv, Options& rOptions) {
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    auto next = [&](std::string& rOut) {
      if (i + 1 >= argc) return false;
      rOut = argv[++i];
      return true;
    };
    std::string strValue;
    if (strArg == "--keep") {
      rOptions.bKeep = true;
    } else if (strArg == "--host" && next(strValue)) {
      rOptions.strHost = strValue;
    } else if (strArg == "--port" && next(strValue)) {
      rOptions.nPort = std::atoi(strValue.c_str());
    } else if (strArg == "--product" && next(strValue)) {
      rOptions.strProduct = strValue;
    } else if (strArg == "--release" && next(strValue)) {
      rOptions.strRelease = strValue;
    } else if (strArg == "--playable" && next(strValue)) {
      rOptions.strPlayable = strValue;
    } else if (strArg == "--source" && next(strValue)) {
      rOptions.source = fs::absolute(strValue);
      rOptions.bSourceGiven = true;
    } else if (strArg == "--ca" && next(strValue)) {
      rOptions.caFile = fs::absolute(strValue);
    } else if (strArg == "--timeout" && next(strValue)) {
      rOptions.nTimeoutSeconds = std::atoi(strValue.c_str());
    } else {
      Fail("unknown or incomplete argument: " + strArg);
      return false;
    }
  }
  if (rOptions.strHost.empty() != (rOptions.nPort < 0)) {
    Fail("--host and --port go together");
    return false;
  }
  return rOptions.nTimeoutSeconds > 0;
}

std::string Quote(const std::string& str) {
  std::string strOut = "'";
  for (char c : str) strOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return strOut + "'";
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tests' warehouse as a child: it serves until its standard input closes.
class SampleWarehouse {
 public:
  ~SampleWarehouse() { Stop(); }
  bool Publish(const Options& rOptions, const fs::path& folder) {
    m_folder = folder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string strCommand = "python3 " + Quote(VELMORA_DEMO_WAREHOUSE_SCRIPT) + " build " +
                                   Quote(rOptions.source.string()) + " " + Quote((folder / "warehouse").string()) +
                                   " --product " + Quote(rOptions.strProduct) + " --release " +
                                   Quote(rOptions.strRelease) + " --playable " + Quote(rOptions.strPlayable) + " > " +
                                   Quote((folder / "build.json").string());
    return std::system(strCommand.c_str()) == 0;
  }
  bool Serve() {
    const std::string strCommand =
        "python3 " + Quote(VELMORA_DEMO_WAREHOUSE_SCRIPT) + " serve " + Quote((m_folder / "warehouse").string()) + " " +
        Quote((m_folder / "state").string()) + " > " + Quote((m_folder / "warehouse.log").string()) + " 2>&1";
    m_pServer = popen(strCommand.c_str(), "w");
    if (m_pServer == nullptr) return false;
    const auto end = Clock::now() + 60s;
    const fs::path ports = m_folder / "state" / "ports.json";
    while (!fs::exists(ports)) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(50ms);  // the file is written in one go, but let it land
    const nlohmann::json j = nlohmann::json::parse(ReadText(ports), nullptr, false);
    if (!j.is_object()) return false;
    m_nPort = j.value("warehouse", 0);
    return m_nPort > 0;
  }
  void Stop() {
    if (m_pServer != nullptr) pclose(m_pServer);
    m_pServer = nullptr;
  }
  int Port() const { return m_nPort; }
  fs::path CAFile() const { return m_folder / "state" / "ca-cert.pem"; }

 private:
  fs::path m_folder;
  FILE* m_pServer = nullptr;
  int m_nPort = 0;
};

// What the petition thread last reported, for the main thread.
struct PetitionWatch {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<CChangePlanStatus> status;
  int nUpdates = 0;
  std::atomic<bool> bBar{false};

  static bool Callback(void* pContext, const CChangePlanStatus& rStatus) {
    auto* pWatch = static_cast<PetitionWatch*>(pContext);
    if (pWatch->bBar && rStatus.GetState() != CHANGE_STATE_UNKNOWN) PrintBar(rStatus);
    std::lock_guard<std::mutex> lock(pWatch->mutex);
    pWatch->status = rStatus;
    ++pWatch->nUpdates;
    pWatch->cv.notify_all();
    return true;
  }
  // Waits for a status in one of the states; the last status seen either way.
  std::optional<CChangePlanStatus> WaitFor(const std::vector<ChangeState>& vecStates, Clock::duration tdBound) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, tdBound, [&] {
      if (!status) return false;
      for (ChangeState e : vecStates)
        if (status->GetState() == e) return true;
      return status->GetState() == CHANGE_STATE_ERROR || status->GetState() == CHANGE_STATE_BLOCKED;
    });
    return status;
  }

  static void PrintBar(const CChangePlanStatus& rStatus) {
    const CChangeCost& rCost = rStatus.GetCost();
    const CChangeProgress& rProgress = rStatus.GetProgress();
    const uint64_t uTotal = rCost.m_uBytesToDownload + rCost.m_uBytesToInstall;
    const uint64_t uDone = rProgress.m_uBytesDownloaded + rProgress.m_uBytesInstalled;
    const int nWidth = 30;
    const int nFilled = uTotal == 0 ? (rStatus.GetState() == CHANGE_STATE_FINISHED ? nWidth : 0)
                                    : static_cast<int>(std::min<uint64_t>(uDone, uTotal) * nWidth / uTotal);
    std::printf("\r  [%s%s] downloaded %llu/%llu B, installed %llu/%llu B %-12s",
                std::string(static_cast<size_t>(nFilled), '#').c_str(),
                std::string(static_cast<size_t>(nWidth - nFilled), '.').c_str(),
                static_cast<unsigned long long>(rProgress.m_uBytesDownloaded),
                static_cast<unsigned long long>(rCost.m_uBytesToDownload),
                static_cast<unsigned long long>(rProgress.m_uBytesInstalled),
                static_cast<unsigned long long>(rCost.m_uBytesToInstall),
                CChangePlanStatus::ConvertChangeStateToString(rStatus.GetState()).c_str());
    std::fflush(stdout);
  }
};

std::string StateText(const CChangePlanStatus& rStatus) {
  std::string str = CChangePlanStatus::ConvertChangeStateToString(rStatus.GetState()).c_str();
  if (rStatus.GetState() == CHANGE_STATE_BLOCKED)
    str +=
        std::string(" (") + CChangePlanStatus::ConvertBlockedReasonToString(rStatus.GetBlockedReason()).c_str() + ")";
  return str;
}

// Every regular file below the folder, by path relative to it.
std::map<std::string, fs::path> FilesBelow(const fs::path& folder) {
  std::map<std::string, fs::path> mapFiles;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) mapFiles[fs::relative(it->path(), folder).string()] = it->path();
  }
  return mapFiles;
}

// Each source file (below its layer folder) must be installed with the same bytes.
bool CheckAgainstSource(const fs::path& source, const std::map<std::string, fs::path>& mapInstalled) {
  bool bAllFound = true;
  int nChecked = 0;
  for (const auto& [strLayerRelative, path] : FilesBelow(source)) {
    const fs::path layerRelative(strLayerRelative);
    const fs::path inLayer = layerRelative.lexically_relative(*layerRelative.begin());
    const std::string strWanted = ReadText(path);
    bool bFound = false;
    for (const auto& [strInstalled, installedPath] : mapInstalled) {
      const std::string strSuffix = "/" + inLayer.string();
      if (strInstalled.size() >= strSuffix.size() &&
          strInstalled.compare(strInstalled.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0 &&
          ReadText(installedPath) == strWanted) {
        bFound = true;
        break;
      }
    }
    std::printf("  %-40s %s\n", strLayerRelative.c_str(), bFound ? "same bytes as the source" : "MISSING OR DIFFERENT");
    bAllFound = bAllFound && bFound;
    ++nChecked;
  }
  return bAllFound && nChecked > 0;
}

class Demo {
 public:
  explicit Demo(Options objOptions) : m_options(std::move(objOptions)) {}
  ~Demo() {
    m_warehouse.Stop();
    if (!m_options.bKeep && !m_scratch.empty()) {
      std::error_code ec;
      fs::remove_all(m_scratch, ec);
    }
  }

  int Run() {
    if (!MakeScratch() || !StartWarehouse() || !PrepareContentRoots()) return 1;
    const bool bOk = RunPetitions();
    const bool bEnded = EndService();
    if (!bOk) ShowServiceLog();
    return bOk && bEnded ? 0 : 1;
  }

 private:
  bool MakeScratch() {
    std::string strTemplate = (fs::temp_directory_path() / "velmora-demo-XXXXXX").string();
    if (mkdtemp(strTemplate.data()) == nullptr) {
      Fail("cannot make a scratch folder");
      return false;
    }
    m_scratch = strTemplate;
    std::printf("Scratch folder: %s%s\n", m_scratch.c_str(), m_options.bKeep ? " (kept)" : " (removed at the end)");
    return true;
  }

  bool StartWarehouse() {
    if (!m_options.strHost.empty()) {
      std::printf("Warehouse: %s:%d\n", m_options.strHost.c_str(), m_options.nPort);
      return true;
    }
    std::printf("Publishing %s as product \"%s\" %s, playable \"%s\"\n", m_options.source.c_str(),
                m_options.strProduct.c_str(), m_options.strRelease.c_str(), m_options.strPlayable.c_str());
    if (!m_warehouse.Publish(m_options, m_scratch / "tw")) {
      Fail("publishing the product failed");
      return false;
    }
    const nlohmann::json built = nlohmann::json::parse(ReadText(m_scratch / "tw" / "build.json"), nullptr, false);
    if (built.is_object()) {
      for (const auto& layer : built.value("layers", nlohmann::json::array()))
        std::printf("  layer %-10s %s\n", layer.value("name", "").c_str(), layer.value("hash", "").c_str());
      std::printf("  playable     %s\n", built.value("playable_hash", "").c_str());
    }
    if (!m_warehouse.Serve()) {
      Fail("the test warehouse did not start (see " + (m_scratch / "tw" / "warehouse.log").string() + ")");
      return false;
    }
    m_options.strHost = "127.0.0.1";
    m_options.nPort = m_warehouse.Port();
    std::printf("Serving it on http://127.0.0.1:%d with an HTTPS chunk server (CA made just now)\n", m_options.nPort);
    return true;
  }

  // The service inherits this environment: its content roots, runtime folder and CA file
  // are all in the scratch folder.
  bool PrepareContentRoots() {
    const fs::path home = m_scratch / "home";
    m_contentRoot = home / ".local" / "share" / "Brackwater Software";
    std::error_code ec;
    fs::create_directories(m_contentRoot, ec);
    fs::create_directories(m_scratch / "runtime", ec);
    fs::permissions(m_scratch / "runtime", fs::perms::owner_all, ec);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (m_scratch / "runtime").c_str(), 1);
    const fs::path caFile = m_warehouse.Port() > 0 ? m_warehouse.CAFile() : m_options.caFile;
    if (!caFile.empty()) {
      fs::copy_file(caFile, m_contentRoot / "ca-cert.pem", ec);
      if (ec) {
        Fail("cannot copy the CA file: " + ec.message());
        return false;
      }
    }
    if (m_warehouse.Port() > 0) setenv("no_proxy", "127.0.0.1,localhost", 1);
    std::printf("Content root: %s\n", m_contentRoot.c_str());
    return true;
  }

  bool RunPetitions() {
    m_spUser = CLibrarianUser::CreateForClient(-1);
    if (!m_spUser) {
      Fail("cannot make the librarian client");
      return false;
    }
    if (m_spUser->IsContentLibrarianRunning()) {
      Fail("a librarian service already runs on port 11112; it would not use the scratch folder. Stop it first.");
      return false;
    }
    const std::optional<std::string> machineRoot = platform::MakerFolderPath(platform::EAppSupportDomain::kMachine);
    if (machineRoot && fs::exists(*machineRoot)) {
      Fail("the machine's content root " + *machineRoot +
           " exists; the service would install there rather than in the scratch folder.");
      return false;
    }
    m_bServiceOurs = true;
    // The service's log lines go to a file of the scratch folder, not between ours.
    m_serviceLog = m_scratch / "librarian.log";
    const int nLog = open(m_serviceLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nErr = dup(STDERR_FILENO);
    if (nLog < 0 || nErr < 0) return false;
    g_pErr = fdopen(nErr, "w");
    dup2(nLog, STDERR_FILENO);
    close(nLog);

    // A release reference: every warehouse resolves it to the release's playable.
    const CCWProductRef objRef = CCWProductRef::CreateForRelease(
        CBWString(m_options.strProduct.data(), m_options.strProduct.size()),
        CVLVersion(CBWString(m_options.strRelease.data(), m_options.strRelease.size())));
    const CCWConnectData objConnect(CBWString(m_options.strHost.data(), m_options.strHost.size()), m_options.nPort,
                                    CProxyCredentials());
    const auto tdBound = std::chrono::seconds(m_options.nTimeoutSeconds);

    std::printf("\n1. Status of install (the client starts the librarian service)\n");
    {
      PetitionWatch watch;
      CLibrarianPetitionRequestThread thread;
      auto spRequest = CLibrarianReq_StatusOfInstallCWProductRef::Create(objRef, objConnect);
      thread.Start(m_spUser, spRequest, &PetitionWatch::Callback, &watch, 0, 200ms);
      const auto status = watch.WaitFor({CHANGE_STATE_READY_TO_START, CHANGE_STATE_FINISHED}, tdBound);
      thread.Stop();
      if (!status ||
          (status->GetState() != CHANGE_STATE_READY_TO_START && status->GetState() != CHANGE_STATE_FINISHED)) {
        Fail("status of install: " + (status ? StateText(*status) : std::string("no answer")));
        return false;
      }
      const CChangeCost& rCost = status->GetCost();
      std::printf("  state %s; cost: %llu bytes to download, %llu to install, %llu to uninstall\n",
                  StateText(*status).c_str(), static_cast<unsigned long long>(rCost.m_uBytesToDownload),
                  static_cast<unsigned long long>(rCost.m_uBytesToInstall),
                  static_cast<unsigned long long>(rCost.m_uBytesToUninstall));
    }

    std::printf("\n2. Authorize the install\n");
    {
      PetitionWatch watch;
      watch.bBar = true;
      CLibrarianPetitionRequestThread thread;
      auto spRequest = CLibrarianReq_AuthorizeInstallCWProductRef::Create(objRef, objConnect, false);
      thread.Start(m_spUser, spRequest, &PetitionWatch::Callback, &watch, 0, 100ms);
      const auto status = watch.WaitFor({CHANGE_STATE_FINISHED}, tdBound);
      thread.Stop();
      std::printf("\n");
      if (!status || status->GetState() != CHANGE_STATE_FINISHED) {
        Fail("install: " + (status ? StateText(*status) : std::string("no answer")));
        return false;
      }
      std::printf("  installed\n");
    }

    std::printf("\n3. Installed files\n");
    const auto mapInstalled = FilesBelow(m_contentRoot);
    for (const auto& [strRelative, path] : mapInstalled) {
      std::error_code ec;
      std::printf("  %-70s %8llu bytes\n", strRelative.c_str(),
                  static_cast<unsigned long long>(fs::file_size(path, ec)));
    }
    if (m_options.bSourceGiven || m_warehouse.Port() > 0) {
      std::printf("\n   Checked against %s:\n", m_options.source.c_str());
      if (!CheckAgainstSource(m_options.source, mapInstalled)) {
        Fail("the installed files differ from the source");
        return false;
      }
    }

    std::printf("\n4. Play petition\n");
    {
      PetitionWatch watch;
      CLibrarianPetitionRequestThread thread;
      auto spRequest = CLibrarianReq_PlayCWProductRef::Create(objRef, objConnect);
      thread.Start(m_spUser, spRequest, &PetitionWatch::Callback, &watch, 0, 200ms);
      const auto status = watch.WaitFor({CHANGE_STATE_IN_PROGRESS}, tdBound);
      thread.Stop();
      if (!status || status->GetState() != CHANGE_STATE_IN_PROGRESS) {
        Fail("play: " + (status ? StateText(*status) : std::string("no answer")));
        return false;
      }
      std::printf("  state %s: the game may run; its content stays locked while the petition is held\n",
                  StateText(*status).c_str());
    }
    return true;
  }

  // The service agrees to quit once no petition is held (a forgotten one may take a tick).
  bool EndService() {
    if (!m_bServiceOurs) return true;  // never ask someone else's service to quit
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      CLibrarianUserPtr spQuit = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 2s);
      if (spQuit && !spQuit->IsContentLibrarianRunning()) {
        std::printf("\nThe librarian service has ended.\n");
        return true;
      }
      bool bWillQuit = false;
      if (spQuit) spQuit->RequestQuit(&bWillQuit);
      std::this_thread::sleep_for(bWillQuit ? 100ms : 500ms);
    }
    Fail("the librarian service did not end");
    return false;
  }

  void ShowServiceLog() {
    if (m_serviceLog.empty()) return;
    std::fprintf(g_pErr, "---- librarian service log (%s), last lines ----\n", m_serviceLog.c_str());
    std::istringstream in(ReadText(m_serviceLog));
    std::vector<std::string> vecLines;
    for (std::string strLine; std::getline(in, strLine);) vecLines.push_back(strLine);
    for (size_t i = vecLines.size() > 40 ? vecLines.size() - 40 : 0; i < vecLines.size(); ++i)
      std::fprintf(g_pErr, "%s\n", vecLines[i].c_str());
  }

  Options m_options;
  fs::path m_scratch;
  fs::path m_contentRoot;
  fs::path m_serviceLog;
  SampleWarehouse m_warehouse;
  CLibrarianUserPtr m_spUser;
  bool m_bServiceOurs = false;  // the port was free, so the service there is the one our client started
};

}  // namespace

int main(int argc, char** argv) {
  Options objOptions;
  if (!ParseOptions(argc, argv, objOptions)) return 2;
  CVelmoraLib::Scope libraryScope;
  return Demo(std::move(objOptions)).Run();
}
