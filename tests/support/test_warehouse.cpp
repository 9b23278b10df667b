/*
 * Drives a Python script as child processes: one long-running server, and short runs that publish
 * a product or make a CA. Start must succeed before the calls that speak HTTP, since it reads the
 * ports the server wrote into the state folder. Control and counters then go over loopback HTTP,
 * while build results and the request log come back as files in that same folder. The server's
 * life hangs on a pipe to its stdin, which Stop closes before it waits for the exit.
 */
#include "tests/support/test_warehouse.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/hang_bound.h"

extern char** environ;

namespace fs = std::filesystem;

namespace velmora_test {

namespace {

// The script in the source folder; a test binary copied out to run as another user, who may
// not reach that folder, is given a copy of it through this variable.
const char* WarehouseScript() {
  const char* szScript = std::getenv("VELMORA_TEST_WAREHOUSE_SCRIPT");
  return szScript != nullptr ? szScript : VELMORA_TEST_WAREHOUSE_SCRIPT;
}

// Runs python3 on the script with the arguments; stdout goes to outFile when given.
pid_t SpawnScript(const std::vector<std::string>& args, int nStdinFd, const fs::path* pOutFile) {
  // The strings stay in argv while cargv points into them, so argv must not change once the
  // pointers are taken. Args {"make-ca", "/tmp/x"} become python3, the script, make-ca, /tmp/x and
  // the closing null that posix_spawnp needs.
  std::vector<std::string> argv = {"python3", WarehouseScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (nStdinFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, nStdinFd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pOutFile != nullptr)
    posix_spawn_file_actions_addopen(&actions, 1, pOutFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno, and pid counts only when that
  // is 0.
  const int nResult = posix_spawnp(&pid, "python3", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return nResult == 0 ? pid : -1;
}

// True only for a normal exit with code 0; death by a signal or a failed waitpid gives false. Past
// the bound the child is killed and then reaped with a blocking wait, so that no zombie stays
// behind.
bool WaitExit(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + HangBound(limit);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// libcurl may deliver one body in several pieces, hence the append. Returning any count other than
// the bytes given would make it abort the transfer.
size_t AppendBody(char* pData, size_t nSize, size_t nCount, void* pvOut) {
  static_cast<std::string*>(pvOut)->append(pData, nSize * nCount);
  return nSize * nCount;
}

// One request to a control path of the warehouse server, never through a proxy: a POST of
// *pBody when given, else a GET. The reply's status (0 when none came) and its body.
long AskWarehouse(int nPort, const std::string& path, const std::string* pBody, std::string& rReply) {
  CURL* pCurl = curl_easy_init();
  if (pCurl == nullptr) return 0;
  const std::string url = "http://127.0.0.1:" + std::to_string(nPort) + path;
  curl_easy_setopt(pCurl, CURLOPT_URL, url.c_str());
  // An empty proxy string also overrides the proxy environment variables, which libcurl would
  // otherwise follow.
  curl_easy_setopt(pCurl, CURLOPT_PROXY, "");
  if (pBody != nullptr) {
    // libcurl keeps this pointer without copying the text, so the caller's body must outlive the
    // transfer.
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, pBody->c_str());
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(pBody->size()));
  }
  curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &rReply);
  long nStatus = 0;
  if (curl_easy_perform(pCurl) == CURLE_OK) curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nStatus);
  curl_easy_cleanup(pCurl);
  return nStatus;
}

}  // namespace

TestWarehouse::TestWarehouse(const fs::path& folder) : m_warehouse(folder / "warehouse"), m_state(folder / "state") {
  fs::create_directories(m_warehouse);
  fs::create_directories(m_state);
}

TestWarehouse::~TestWarehouse() { Stop(); }

bool TestWarehouse::Start() {
  int fds[2];
  // Close-on-exec keeps the write end out of the child. If the child held a copy, closing ours
  // would never give it end of file on stdin. The duplicate made as descriptor 0 does not carry
  // the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  m_pid = SpawnScript({"serve", m_warehouse.string(), m_state.string()}, fds[0], nullptr);
  close(fds[0]);
  m_nStdinFd = fds[1];
  if (m_pid < 0) return false;
  const fs::path ports = m_state / "ports.json";
  const auto end = std::chrono::steady_clock::now() + HangBound(std::chrono::seconds(60));
  // The ports file is the sign that the server is up. A false return from here on leaves the child
  // and the pipe in place until Stop or the destructor ends them.
  while (!fs::exists(ports)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(ports);
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) return false;
  m_nWarehousePort = j.value("warehouse", 0);
  m_nChunksPort = j.value("chunks", 0);
  m_nProxyPort = j.value("proxy", 0);
  return m_nWarehousePort > 0;
}

// The members go back to -1, so a second call, or the destructor after an explicit Stop, does
// nothing. A server that outlasts the wait is killed by WaitExit.
void TestWarehouse::Stop() {
  if (m_nStdinFd >= 0) {
    close(m_nStdinFd);
    m_nStdinFd = -1;
  }
  if (m_pid > 0) {
    WaitExit(m_pid, std::chrono::seconds(10));
    m_pid = -1;
  }
}

// Waits for the builder to end before reading its output, which each call overwrites. A failed run
// gives a null value, and output that is not JSON a discarded one.
nlohmann::json TestWarehouse::Build(const fs::path& source, const std::string& product, const std::string& release,
                                    const std::string& playable, const std::string& pointer,
                                    const std::string& extensionPath, const std::vector<std::string>& locales,
                                    uint64_t uChunkSize) {
  const fs::path out = m_state / "build.json";
  std::vector<std::string> args = {"build",     source.string(), m_warehouse.string(), "--product", product,
                                   "--release", release,         "--playable",         playable};
  if (!pointer.empty()) {
    args.push_back("--pointer");
    args.push_back(pointer);
  }
  if (!extensionPath.empty()) {
    args.push_back("--extension-path");
    args.push_back(extensionPath);
  }
  for (const std::string& locale : locales) {
    args.push_back("--locale");
    args.push_back(locale);
  }
  if (uChunkSize > 0) {
    args.push_back("--chunk-size");
    args.push_back(std::to_string(uChunkSize));
  }
  const pid_t pid = SpawnScript(args, -1, &out);
  if (pid < 0 || !WaitExit(pid, m_buildLimit)) return nlohmann::json();
  std::ifstream in(out);
  return nlohmann::json::parse(in, nullptr, false);
}

bool TestWarehouse::SetKnobs(const nlohmann::json& knobs) {
  const std::string body = knobs.dump();
  std::string reply;
  return AskWarehouse(m_nWarehousePort, "/_control", &body, reply) == 200;
}

int64_t TestWarehouse::BytesSent(const std::string& server) const {
  std::string body;
  if (AskWarehouse(m_nWarehousePort, "/_stats", nullptr, body) != 200) return -1;
  const nlohmann::json stats = nlohmann::json::parse(body, nullptr, false);
  // The checks run in this order because operator[] on a const object requires the key to exist.
  // With {"warehouse": 512}, asking for "warehouse" gives 512 and "chunks" gives -1.
  if (!stats.is_object() || !stats.contains(server) || !stats[server].is_number_integer()) return -1;
  return stats[server].get<int64_t>();
}

int64_t TestWarehouse::Abandoned(const std::string& server) const {
  std::string body;
  if (AskWarehouse(m_nWarehousePort, "/_stats", nullptr, body) != 200) return -1;
  const nlohmann::json stats = nlohmann::json::parse(body, nullptr, false);
  if (!stats.is_object() || !stats.contains("abandoned") || !stats["abandoned"].contains(server) ||
      !stats["abandoned"][server].is_number_integer())
    return -1;
  return stats["abandoned"][server].get<int64_t>();
}

std::vector<nlohmann::json> TestWarehouse::Requests() const {
  std::vector<nlohmann::json> vec;
  std::ifstream in(m_state / "requests.log");
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    // A line that does not parse, such as one cut short, is skipped; without a log file the result
    // is empty.
    if (!j.is_discarded()) vec.push_back(std::move(j));
  }
  return vec;
}

// The name must match exactly, case included, and the first match wins. A missing header and an
// empty one both give an empty string.
std::string TestWarehouse::Header(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request["headers"]) {
    if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
  }
  return std::string();
}

bool TestWarehouse::MakeOtherCA(const fs::path& folder) {
  const pid_t pid = SpawnScript({"make-ca", folder.string()}, -1, nullptr);
  return pid > 0 && WaitExit(pid, std::chrono::seconds(60));
}

}  // namespace velmora_test
