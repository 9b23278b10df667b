/*
 * Runs one Python script as two child processes: a build that Publish waits for, and a server that
 * Serve starts and Stop ends. They meet in m_folder: the build is given its "warehouse" folder to
 * fill, and the server is given the same folder and a state folder where its port is read from.
 * Publish therefore has to succeed before Serve, and Port is 0 until Serve has read that file.
 */
#include "apps/velmora_demo/sample_warehouse.h"

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives an empty string, which Serve then rejects as JSON.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool CSampleWarehouse::Publish(const fs::path& source, const Product& rProduct) {
  std::error_code ec;
  fs::create_directories(m_folder, ec);
  std::vector<std::string> vecArgs = {m_script.string(), "build",
                                      source.string(),   (m_folder / "warehouse").string(),
                                      "--product",       rProduct.strName,
                                      "--release",       rProduct.strRelease,
                                      "--playable",      rProduct.strPlayable};
  if (!rProduct.strPointer.empty()) vecArgs.insert(vecArgs.end(), {"--pointer", rProduct.strPointer});
  if (!rProduct.strExtensionPath.empty())
    vecArgs.insert(vecArgs.end(), {"--extension-path", rProduct.strExtensionPath});
  if (!rProduct.strLocale.empty()) vecArgs.insert(vecArgs.end(), {"--locale", rProduct.strLocale});
  platform::CChildProgram::Streams objStreams;
  objStreams.strOutputFile = BuildReport().string();
  objStreams.strErrorFile = Log().string();
  // An old report is removed first, so one found afterwards comes from this build.
  fs::remove(BuildReport(), ec);
  int nError = 0;
  return platform::RunProgram("python3", vecArgs, objStreams, nError) == 0;
}

bool CSampleWarehouse::Serve() {
  platform::CChildProgram::Streams objStreams;
  objStreams.bInputPipe = true;
  objStreams.strOutputFile = Log().string();
  objStreams.strErrorFile = Log().string();
  int nError = 0;
  m_pServer = platform::CChildProgram::Start(
      "python3", {m_script.string(), "serve", (m_folder / "warehouse").string(), (m_folder / "state").string()},
      objStreams, nError);
  if (!m_pServer) return false;
  const auto end = std::chrono::steady_clock::now() + 60s;
  const fs::path ports = m_folder / "state" / "ports.json";
  // The wait also ends early when the server has already exited, rather than lasting the full
  // minute.
  while (!fs::exists(ports)) {
    if (std::chrono::steady_clock::now() > end || m_pServer->WaitForExit(0ms)) return false;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(50ms);  // the file is written in one go, but let it land
  const nlohmann::json j = nlohmann::json::parse(ReadText(ports), nullptr, false);
  if (!j.is_object()) return false;
  // A missing key gives 0, which counts as failure.
  m_nPort = j.value("warehouse", 0);
  return m_nPort > 0;
}

bool CSampleWarehouse::Stop() {
  if (!m_pServer) return true;
  m_pServer->CloseInput();
  // Noted before the Stop below, so an end that had to be forced is reported as false.
  const bool bEnded = m_pServer->WaitForExit(10s).has_value();
  m_pServer->Stop(2s);
  m_pServer.reset();
  return bEnded;
}
