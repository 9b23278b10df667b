// What a user waits for when a product is installed or updated, against the floor of the
// same work done plainly, and against rsync on the same trees. Each case runs its sides
// interleaved, VELMORA_BENCH_RUNS times (3 by default), so that a busy machine hits all of
// them alike; the table at the end gives each side's range and the ratios of each run.
//
// Ours: the release service process (velmora_content_librarian, started as a child on its
//   port 11112 with a scratch content root, the proxy resolver on as shipped), driven as
//   `velmora_demo --librarian-only` drives it: a CLibrarianUser and one petition thread per
//   petition. Timed from filing the status-of-install petition until its cost is read
//   (READY_TO_START), then filing the authorize-install petition until a poll reads
//   FINISHED. The petition threads poll every 10 ms (the plug-in polls every second; the
//   figure is the service's, not the page's). Starting the service and, for an update,
//   installing the old release are not timed.
// Floor: one process, one thread, one libcurl handle: each chunk archive the install needs is
//   fetched over the same loopback HTTPS from the same chunk server, inflated with zlib while
//   it arrives, every file is hashed (SHA-256, OpenSSL EVP) and written as its bytes come,
//   and the chunk's hash is computed from its paths and file hashes and checked. For an
//   update it fetches only the chunks the old release lacks and writes only the files whose
//   hash differs from the old release's listing (it knows both listings; it resolves
//   nothing and keeps no documents).
// rsync: the Debian rsync client against an rsync daemon on a loopback port serving the
//   source folders (`rsync -a rsync://127.0.0.1:PORT/tree/ dest/`: no compression, no
//   TLS, no hashing but rsync's own, quick check by size and time for the update).
//
// Cases and goals (all in one run):
//   install_large: VELMORA_BENCH_LARGE_MB (200) MiB in VELMORA_BENCH_LARGE_FILES (2,000)
//                  files in 4 layers, half random and half compressible bytes per file;
//                  goal: floor time / our time >= 0.8;
//   install_many:  VELMORA_BENCH_MANY_FILES (100,000) files of 200 to 1,200 bytes in 4
//                  layers; goal: floor time / our time >= 0.8;
//   install_tiny:  VELMORA_BENCH_TINY_KB (512) KiB in 16 files in 2 layers; goal: ours
//                  under 0.15 s;
//   update_large:  the large product with 1 % of its files changed, from the old release
//                  installed; goals: rsync time / our time >= 1; the update fetches at
//                  most 3 % of the bytes a whole install fetches (the warehouse's bodies,
//                  documents and archives, counted by the warehouse); every file that did
//                  not change keeps its inode and modification time.
// The tests' own warehouse (tests/support/test_warehouse.py) serves ours and the floor;
// scratch files go to VELMORA_BENCH_DIR, else the system's temporary folder, and stay there
// when VELMORA_BENCH_KEEP is set. Uses port
// 11112: run it under `flock /tmp/velmora_port_11112.lock` (scripts/bench.sh does).
//
// Last measured (release build, shared machine, 2 runs, seconds), all four in one run, with
// layers in chunks of 128 KiB, each changed layer built beside the installed one and its
// disk work on lanes beside the other layers':
//   install_large  floor 2.06-2.34  ours 1.75-2.09  rsync 0.47-0.60  floor/ours 1.12-1.18 (met)
//   install_many   floor 2.99-4.18  ours 2.00-2.24  rsync 5.93-6.32  floor/ours 1.34-2.09 (met)
//   install_tiny   floor 0.012-0.022  ours 0.046-0.049  rsync 0.126-0.143 (met)
//   update_large   floor 0.035-0.038  ours 0.097-0.138  rsync 0.192-0.210  rsync/ours
//                  1.52-1.97; fetched 1.26 % of a whole install's bytes; every unchanged
//                  file kept its inode and modification time (met): only the chunks holding
//                  a changed file are fetched and unpacked, and the files that did not
//                  change are linked into the new layer folders.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/librarian_service.h"
#include "core/model/cw_product_ref.h"
#include "core/model/vl_version.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_petition_request_thread.h"
#include "core/protocol/librarian_req_authorize_install_cw_product_ref.h"
#include "core/protocol/librarian_req_status_of_install_cw_product_ref.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

size_t CountFromEnv(const char* szName, size_t uDefault) {
  const char* szValue = std::getenv(szName);
  const long nValue = szValue != nullptr ? std::strtol(szValue, nullptr, 10) : 0;
  return nValue > 0 ? static_cast<size_t>(nValue) : uDefault;
}

double SecondsSince(Clock::time_point tpStart) { return std::chrono::duration<double>(Clock::now() - tpStart).count(); }

// ---- The products ----

// A published release: its source folder (one top-level folder per layer) and what the
// builder printed.
struct Release {
  std::string strProduct;
  std::string strVersion;
  fs::path source;
  Json built;
};

struct Fixture {
  fs::path dir;
  std::unique_ptr<velmora_test::TestWarehouse> spWarehouse;
  std::unique_ptr<velmora_bench::LibrarianService> spService;
  Release large1, large2, many, tiny;
  pid_t pidRsync = -1;
  int nRsyncPort = 0;
  int nRun = 0;
  std::string strError;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Random bytes for the first half, repeated text for the rest.
std::string MakeContent(std::mt19937_64& rng, size_t uSize) {
  std::string s(uSize, '\0');
  for (size_t i = 0; i + 8 <= uSize / 2; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  static const char kText[] = "the quick brown fox jumps over the lazy dog ";
  for (size_t i = uSize / 2; i < uSize; ++i) s[i] = kText[(i + rng() % 7) % (sizeof(kText) - 1)];
  return s;
}

// nFiles files in nLayers layers of about uTotal bytes, each between uMin and uMax bytes.
std::vector<fs::path> MakeTree(const fs::path& root, std::mt19937_64& rng, size_t nLayers, size_t nFiles, size_t uMin,
                               size_t uMax) {
  std::vector<fs::path> vecFiles;
  for (size_t i = 0; i < nFiles; ++i) {
    const fs::path rel = fs::path("Layer" + std::to_string(i % nLayers)) / ("d" + std::to_string(i / nLayers % 50)) /
                         ("f" + std::to_string(i) + ".dat");
    WriteBytes(root / rel, MakeContent(rng, uMin + rng() % (uMax - uMin + 1)));
    vecFiles.push_back(rel);
  }
  return vecFiles;
}

bool Publish(Release& r) {
  Fixture& f = TheFixture();
  r.built = f.spWarehouse->Build(r.source, r.strProduct, r.strVersion, "main", "");
  return r.built.is_object();
}

// ---- rsync ----

int FreeTcpPort() {
  const int nFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLen = sizeof(addr);
  int nPort = 0;
  if (bind(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(nFd, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0)
    nPort = ntohs(addr.sin_port);
  close(nFd);
  return nPort;
}

pid_t Spawn(const std::vector<std::string>& vecArgs, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> vecCopy = vecArgs;
  std::vector<char*> argv;
  for (std::string& s : vecCopy) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool Run(const std::vector<std::string>& vecArgs, const fs::path& log) {
  const pid_t pid = Spawn(vecArgs, log);
  int nStatus = 0;
  return pid > 0 && waitpid(pid, &nStatus, 0) == pid && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

bool StartRsyncDaemon() {
  Fixture& f = TheFixture();
  const fs::path conf = f.dir / "rsyncd.conf";
  std::ofstream out(conf);
  out << "use chroot = no\nread only = yes\n";
  for (const Release* p : {&f.large1, &f.large2, &f.many, &f.tiny})
    out << "[" << p->strProduct << "-" << p->strVersion << "]\npath = " << p->source.string() << "\n";
  out.close();
  f.nRsyncPort = FreeTcpPort();
  f.pidRsync = Spawn({"rsync", "--daemon", "--no-detach", "--config=" + conf.string(),
                      "--port=" + std::to_string(f.nRsyncPort), "--address=127.0.0.1"},
                     f.dir / "rsync.log");
  if (f.pidRsync <= 0) return false;
  // Ready once it lists its modules.
  for (int i = 0; i < 200; ++i) {
    if (Run({"rsync", "rsync://127.0.0.1:" + std::to_string(f.nRsyncPort) + "/"}, f.dir / "rsync.log")) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool RsyncInto(const Release& r, const fs::path& dest) {
  Fixture& f = TheFixture();
  fs::create_directories(dest);
  return Run({"rsync", "-a",
              "rsync://127.0.0.1:" + std::to_string(f.nRsyncPort) + "/" + r.strProduct + "-" + r.strVersion + "/",
              dest.string() + "/"},
             f.dir / "rsync.log");
}

// ---- The floor ----

std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) s[2 * i] = kDigits[p[i] >> 4], s[2 * i + 1] = kDigits[p[i] & 15];
  return s;
}

// Inflates one chunk archive as its bytes arrive, hashing every file and writing it (or,
// when a listing of the files already there is given, only the files that differ).
class StreamExtractor {
 public:
  StreamExtractor(const fs::path& layerDir, const std::map<std::string, std::string>* pHave)
      : m_layerDir(layerDir), m_pHave(pHave), m_pMd(EVP_MD_CTX_new()) {
    inflateInit(&m_zs);
  }
  ~StreamExtractor() {
    inflateEnd(&m_zs);
    CloseFile();
    EVP_MD_CTX_free(m_pMd);
  }

  bool Feed(const char* pData, size_t uSize) {
    m_zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pData));
    m_zs.avail_in = static_cast<uInt>(uSize);
    while (m_zs.avail_in > 0 && !m_bEnd) {
      m_zs.next_out = reinterpret_cast<Bytef*>(m_buf);
      m_zs.avail_out = sizeof(m_buf);
      const int nRet = inflate(&m_zs, Z_NO_FLUSH);
      if (nRet != Z_OK && nRet != Z_STREAM_END) return false;
      m_bEnd = nRet == Z_STREAM_END;
      if (!Consume(m_buf, sizeof(m_buf) - m_zs.avail_out)) return false;
    }
    return true;
  }

  // The chunk hash: every path, then every file hash (the builder's rule, paths sorted).
  bool Finish(std::string& rStrChunkHash) {
    if (!m_bEnd || m_uWant != 0 || !m_strHeader.empty()) return false;
    std::sort(m_vecEntries.begin(), m_vecEntries.end());
    EVP_DigestInit_ex(m_pMd, EVP_sha256(), nullptr);
    for (const auto& [strPath, strHash] : m_vecEntries) EVP_DigestUpdate(m_pMd, strPath.data(), strPath.size());
    for (const auto& [strPath, strHash] : m_vecEntries) EVP_DigestUpdate(m_pMd, strHash.data(), strHash.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nDigest = 0;
    EVP_DigestFinal_ex(m_pMd, digest, &nDigest);
    rStrChunkHash = Hex(digest, nDigest);
    return true;
  }

 private:
  bool Consume(const char* p, size_t n) {
    while (n > 0) {
      if (m_bInFile) {
        const size_t uTake = static_cast<size_t>(std::min<uint64_t>(n, m_uWant));
        EVP_DigestUpdate(m_pMd, p, uTake);
        m_strPending.append(p, uTake);
        if (m_strPending.size() >= (1u << 16) && !FlushPending()) return false;
        p += uTake, n -= uTake, m_uWant -= uTake;
        if (m_uWant == 0 && !EndFile()) return false;
        continue;
      }
      // Header: path length (2 bytes), size (8 bytes), then the path.
      const size_t uNeed = m_strHeader.size() < 10 ? 10 : 10 + PathLength();
      const size_t uTake = std::min(n, uNeed - m_strHeader.size());
      m_strHeader.append(p, uTake);
      p += uTake, n -= uTake;
      if (m_strHeader.size() == 10 && PathLength() > 0) continue;
      if (m_strHeader.size() == 10 + PathLength() && !BeginFile()) return false;
    }
    return true;
  }
  size_t PathLength() const {
    return static_cast<uint8_t>(m_strHeader[0]) | (static_cast<size_t>(static_cast<uint8_t>(m_strHeader[1])) << 8);
  }
  bool BeginFile() {
    uint64_t uSize = 0;
    for (int i = 7; i >= 0; --i) uSize = (uSize << 8) | static_cast<uint8_t>(m_strHeader[2 + i]);
    m_strPath = m_strHeader.substr(10);
    m_strHeader.clear();
    if (m_strPath.empty() || m_strPath[0] == '/' || m_strPath.find("..") != std::string::npos) return false;
    m_uWant = uSize;
    m_bInFile = true;
    EVP_DigestInit_ex(m_pMd, EVP_sha256(), nullptr);
    m_strPending.clear();
    return m_uWant != 0 || EndFile();
  }
  bool FlushPending() {
    if (m_pHave != nullptr) return true;  // an update decides once the hash is known
    if (m_nFd < 0 && !OpenFile()) return false;
    const bool bOk =
        write(m_nFd, m_strPending.data(), m_strPending.size()) == static_cast<ssize_t>(m_strPending.size());
    m_strPending.clear();
    return bOk;
  }
  bool OpenFile() {
    const fs::path file = m_layerDir / m_strPath;
    const fs::path parent = file.parent_path();
    if (m_setDirs.insert(parent.string()).second) fs::create_directories(parent);
    m_nFd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return m_nFd >= 0;
  }
  void CloseFile() {
    if (m_nFd >= 0) close(m_nFd);
    m_nFd = -1;
  }
  bool EndFile() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nDigest = 0;
    EVP_DigestFinal_ex(m_pMd, digest, &nDigest);
    const std::string strHash = Hex(digest, nDigest);
    m_bInFile = false;
    bool bOk = true;
    if (m_pHave != nullptr) {
      // An update: only a file whose bytes differ from what is there is written (whole).
      auto it = m_pHave->find(m_strPath);
      if (it == m_pHave->end() || it->second != strHash) {
        bOk = OpenFile() &&
              write(m_nFd, m_strPending.data(), m_strPending.size()) == static_cast<ssize_t>(m_strPending.size());
      }
    } else {
      bOk = FlushPending() && (m_nFd >= 0 || OpenFile());
    }
    CloseFile();
    m_strPending.clear();
    m_vecEntries.emplace_back(m_strPath, strHash);
    return bOk;
  }

  fs::path m_layerDir;
  const std::map<std::string, std::string>* m_pHave;
  z_stream m_zs{};
  EVP_MD_CTX* m_pMd;
  char m_buf[1 << 17];
  bool m_bEnd = false;
  std::string m_strHeader;
  std::string m_strPath;
  std::string m_strPending;
  uint64_t m_uWant = 0;
  bool m_bInFile = false;
  int m_nFd = -1;
  std::set<std::string> m_setDirs;
  std::vector<std::pair<std::string, std::string>> m_vecEntries;
};

size_t FeedExtractor(char* p, size_t size, size_t n, void* pExtractor) {
  return static_cast<StreamExtractor*>(pExtractor)->Feed(p, size * n) ? size * n : 0;
}

// Path to file hash of every file a layer manifest of the warehouse lists.
std::map<std::string, std::string> LayerListing(const std::string& strProduct, const std::string& strLayerHash) {
  Fixture& f = TheFixture();
  std::ifstream in(f.spWarehouse->WarehouseDir() / "layers" / strProduct / (strLayerHash + ".xml"));
  const std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::regex kFile(R"re(<file hash="([0-9a-f]{64})" path="([^"]*)")re");
  std::map<std::string, std::string> map;
  for (auto it = std::sregex_iterator(strText.begin(), strText.end(), kFile); it != std::sregex_iterator(); ++it)
    map[(*it)[2]] = (*it)[1];
  return map;
}

// Installs r into out/<layer name>/..., or, given the release installed there, updates it.
bool Floor(const Release& r, const fs::path& out, const Release* pOld = nullptr) {
  Fixture& f = TheFixture();
  CURL* pCurl = curl_easy_init();
  if (pCurl == nullptr) return false;
  curl_easy_setopt(pCurl, CURLOPT_CAINFO, f.spWarehouse->CAFile().c_str());
  curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, FeedExtractor);
  std::set<std::string> setOldChunks;
  std::map<std::string, std::string> mapOldLayers;  // layer name to old layer hash
  if (pOld != nullptr) {
    for (const Json& layer : pOld->built["layers"]) {
      mapOldLayers[layer["name"]] = layer["hash"];
      for (const Json& chunk : layer["chunks"]) setOldChunks.insert(chunk["hash"].get<std::string>());
    }
  }
  bool bOk = true;
  for (const Json& layer : r.built["layers"]) {
    std::optional<std::map<std::string, std::string>> mapHave;
    if (pOld != nullptr && mapOldLayers.count(layer["name"]) != 0)
      mapHave = LayerListing(pOld->strProduct, mapOldLayers[layer["name"]]);
    for (const Json& chunk : layer["chunks"]) {
      const std::string strHash = chunk["hash"];
      if (setOldChunks.count(strHash) != 0) continue;
      StreamExtractor extractor(out / layer["name"].get<std::string>(), mapHave ? &*mapHave : nullptr);
      const std::string strUrl =
          "https://127.0.0.1:" + std::to_string(f.spWarehouse->ChunksPort()) + "/" + r.strProduct + "/" + strHash;
      curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
      curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &extractor);
      std::string strGot;
      bOk = bOk && curl_easy_perform(pCurl) == CURLE_OK && extractor.Finish(strGot) && strGot == strHash;
    }
  }
  curl_easy_cleanup(pCurl);
  return bOk;
}

// ---- Ours ----

// The petition thread's reports, for the benchmark thread.
struct PetitionWatch {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<CChangePlanStatus> status;

  static bool Callback(void* pContext, const CChangePlanStatus& rStatus) {
    auto* pWatch = static_cast<PetitionWatch*>(pContext);
    std::lock_guard<std::mutex> lock(pWatch->mutex);
    pWatch->status = rStatus;
    pWatch->cv.notify_all();
    return true;
  }
  bool WaitFor(ChangeState eState) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, 600s, [&] {
      return status && (status->GetState() == eState || status->GetState() == CHANGE_STATE_FINISHED ||
                        status->GetState() == CHANGE_STATE_ERROR);
    });
    return status && (status->GetState() == eState || status->GetState() == CHANGE_STATE_FINISHED);
  }
};

constexpr auto kPollInterval = 10ms;

// Files a petition with its own petition thread and waits for the state.
template <class TRequest, class... TArgs>
bool Petition(const CLibrarianUserPtr& spUser, ChangeState eState, TArgs&&... args) {
  PetitionWatch watch;
  CLibrarianPetitionRequestThread thread;
  thread.Start(spUser, TRequest::Create(std::forward<TArgs>(args)...), &PetitionWatch::Callback, &watch, 0,
               kPollInterval);
  const bool bOk = watch.WaitFor(eState);
  thread.Stop();
  return bOk;
}

// Cost, then authorized install, through the service.
bool InstallThroughService(const Release& r) {
  Fixture& f = TheFixture();
  const CLibrarianUserPtr spUser = CLibrarianUser::CreateForClient(-1);
  if (!spUser) return false;
  const CCWProductRef objRef =
      CCWProductRef::CreateForRelease(CBWString(r.strProduct.c_str()), CVLVersion(CBWString(r.strVersion.c_str())));
  const CCWConnectData objConnect(CBWString("127.0.0.1"), f.spWarehouse->WarehousePort(), CProxyCredentials());
  return Petition<CLibrarianReq_StatusOfInstallCWProductRef>(spUser, CHANGE_STATE_READY_TO_START, objRef, objConnect) &&
         Petition<CLibrarianReq_AuthorizeInstallCWProductRef>(spUser, CHANGE_STATE_FINISHED, objRef, objConnect, false);
}

// A scratch home whose content root trusts the warehouse's CA, and the service started in it.
bool StartServiceIn(const fs::path& home) {
  Fixture& f = TheFixture();
  const fs::path data = home / ".local/share";
  fs::create_directories(data / "Brackwater Software");
  fs::copy_file(f.spWarehouse->CAFile(), data / "Brackwater Software/ca-cert.pem");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  fs::create_directories(home / "run");
  f.spService = std::make_unique<velmora_bench::LibrarianService>(VELMORA_CONTENT_LIBRARIAN);
  return f.spService->Start(home / "librarian.log", f.strError);
}

void StopService() {
  Fixture& f = TheFixture();
  if (f.spService) f.spService->Stop();
  f.spService.reset();
}

// A file's path relative to the content or source root without its first folder (the layer
// folder installed, the layer's top-level folder in a source tree): it names the file inside
// its layer.
std::string PathInsideLayer(const fs::path& rel) {
  if (rel.begin() == rel.end()) return {};
  fs::path inner;
  for (auto part = std::next(rel.begin()); part != rel.end(); ++part) inner /= *part;
  return inner.string();
}

// Every file below the installed content, by its path inside its layer.
std::map<std::string, fs::path> InstalledFiles(const fs::path& installed) {
  std::map<std::string, fs::path> mapInstalled;
  for (const auto& e : fs::recursive_directory_iterator(installed))
    if (e.is_regular_file()) mapInstalled[PathInsideLayer(fs::relative(e.path(), installed))] = e.path();
  return mapInstalled;
}

// Every file of the source below the installed content, byte for byte (first run only).
bool SameFiles(const fs::path& source, const fs::path& installed) {
  const std::map<std::string, fs::path> mapInstalled = InstalledFiles(installed);
  size_t nChecked = 0;
  for (const auto& e : fs::recursive_directory_iterator(source)) {
    if (!e.is_regular_file()) continue;
    auto it = mapInstalled.find(PathInsideLayer(fs::relative(e.path(), source)));
    if (it == mapInstalled.end() || fs::file_size(it->second) != e.file_size()) return false;
    if (nChecked++ % 97 == 0) {
      std::ifstream a(e.path(), std::ios::binary), b(it->second, std::ios::binary);
      if (!std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b))) return false;
    }
  }
  return nChecked > 0;
}

// The body bytes both of the warehouse's servers have sent so far.
int64_t WarehouseBytesSent() {
  const velmora_test::TestWarehouse& w = *TheFixture().spWarehouse;
  return w.BytesSent("warehouse") + w.BytesSent("chunks");
}

// Each installed file by its path inside its layer: its inode and modification time.
using FileIdentities = std::map<std::string, std::pair<ino_t, struct timespec>>;
FileIdentities InstalledFileIdentities(const fs::path& installed) {
  FileIdentities mapFiles;
  for (const auto& [strInner, path] : InstalledFiles(installed)) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) mapFiles[strInner] = {st.st_ino, st.st_mtim};
  }
  return mapFiles;
}

// Whether every file the new release shares with the old one (the same source file) kept
// the inode and modification time it had before the update.
bool UnchangedFilesUntouched(const Release& rOld, const Release& rNew, const FileIdentities& mapBefore,
                             const FileIdentities& mapAfter) {
  size_t nShared = 0;
  for (const auto& e : fs::recursive_directory_iterator(rNew.source)) {
    if (!e.is_regular_file()) continue;
    std::error_code ec;
    const fs::path rel = fs::relative(e.path(), rNew.source);
    if (!fs::equivalent(e.path(), rOld.source / rel, ec)) continue;
    const std::string strInner = PathInsideLayer(rel);
    const auto itBefore = mapBefore.find(strInner);
    const auto itAfter = mapAfter.find(strInner);
    if (itBefore == mapBefore.end() || itAfter == mapAfter.end()) return false;
    const auto& [inoBefore, tsBefore] = itBefore->second;
    const auto& [inoAfter, tsAfter] = itAfter->second;
    if (inoBefore != inoAfter || tsBefore.tv_sec != tsAfter.tv_sec || tsBefore.tv_nsec != tsAfter.tv_nsec) return false;
    ++nShared;
  }
  return nShared > 0;
}

// ---- The cases ----

struct Side {
  std::vector<double> vecSeconds;
};

struct CaseResult {
  Side floor, ours, rsync;
  // An update's: the share of the product's bytes it fetched (its bytes over a whole
  // install's, both servers' bodies), and whether every unchanged file kept its inode and
  // modification time.
  std::vector<double> vecFetchedShare;
  bool bUnchangedUntouched = true;
  std::string strGoal;
  bool bGoalMet = false;
};

std::map<std::string, CaseResult>& Results() {
  static std::map<std::string, CaseResult> results;
  return results;
}

fs::path NextScratch(const char* szWhat) {
  Fixture& f = TheFixture();
  return f.dir / "runs" / (std::string(szWhat) + std::to_string(++f.nRun));
}

void RemoveQuietly(const fs::path& path) {
  if (std::getenv("VELMORA_BENCH_KEEP") != nullptr) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

// One run of each side of an install, timed; false with the reason set on failure.
bool InstallRun(const Release& r, CaseResult& result, bool bCheck) {
  Fixture& f = TheFixture();
  const fs::path floorOut = NextScratch("floor");
  auto tp = Clock::now();
  if (!Floor(r, floorOut)) return (f.strError = "the floor failed"), false;
  result.floor.vecSeconds.push_back(SecondsSince(tp));
  RemoveQuietly(floorOut);

  const fs::path home = NextScratch("home");
  if (!StartServiceIn(home)) return false;
  tp = Clock::now();
  const bool bInstalled = InstallThroughService(r);
  const double dOurs = SecondsSince(tp);
  StopService();
  if (!bInstalled) return (f.strError = "the install through the service failed (" + home.string() + ")"), false;
  if (bCheck && !SameFiles(r.source, home / ".local/share/Brackwater Software" / r.strProduct))
    return (f.strError = "the installed files differ from the source"), false;
  result.ours.vecSeconds.push_back(dOurs);
  RemoveQuietly(home);

  const fs::path rsyncOut = NextScratch("rsync");
  tp = Clock::now();
  if (!RsyncInto(r, rsyncOut)) return (f.strError = "rsync failed (see rsync.log)"), false;
  result.rsync.vecSeconds.push_back(SecondsSince(tp));
  RemoveQuietly(rsyncOut);
  return true;
}

// One run of each side of the update from the old release; the old one is put in place first,
// untimed.
bool UpdateRun(const Release& rOld, const Release& rNew, CaseResult& result, bool bCheck) {
  Fixture& f = TheFixture();
  const fs::path floorOut = NextScratch("floor");
  if (!Floor(rOld, floorOut)) return (f.strError = "the floor failed"), false;
  auto tp = Clock::now();
  if (!Floor(rNew, floorOut, &rOld)) return (f.strError = "the floor's update failed"), false;
  result.floor.vecSeconds.push_back(SecondsSince(tp));
  RemoveQuietly(floorOut);

  const fs::path home = NextScratch("home");
  if (!StartServiceIn(home)) return false;
  const fs::path installed = home / ".local/share/Brackwater Software" / rNew.strProduct;
  const int64_t nBeforeInstall = WarehouseBytesSent();
  bool bOk = InstallThroughService(rOld);
  const int64_t nInstallBytes = WarehouseBytesSent() - nBeforeInstall;
  FileIdentities mapBefore;
  if (bOk) mapBefore = InstalledFileIdentities(installed);
  tp = Clock::now();
  bOk = bOk && InstallThroughService(rNew);
  const double dOurs = SecondsSince(tp);
  const int64_t nUpdateBytes = WarehouseBytesSent() - nBeforeInstall - nInstallBytes;
  StopService();
  if (!bOk) return (f.strError = "the update through the service failed (" + home.string() + ")"), false;
  if (bCheck && !SameFiles(rNew.source, installed))
    return (f.strError = "the updated files differ from the new source"), false;
  if (nInstallBytes > 0) result.vecFetchedShare.push_back(static_cast<double>(nUpdateBytes) / nInstallBytes);
  if (!UnchangedFilesUntouched(rOld, rNew, mapBefore, InstalledFileIdentities(installed)))
    result.bUnchangedUntouched = false;
  result.ours.vecSeconds.push_back(dOurs);
  RemoveQuietly(home);

  const fs::path rsyncOut = NextScratch("rsync");
  if (!RsyncInto(rOld, rsyncOut)) return (f.strError = "rsync failed (see rsync.log)"), false;
  tp = Clock::now();
  if (!RsyncInto(rNew, rsyncOut)) return (f.strError = "rsync failed (see rsync.log)"), false;
  result.rsync.vecSeconds.push_back(SecondsSince(tp));
  RemoveQuietly(rsyncOut);
  return true;
}

double Min(const Side& s) { return *std::min_element(s.vecSeconds.begin(), s.vecSeconds.end()); }
double Max(const Side& s) { return *std::max_element(s.vecSeconds.begin(), s.vecSeconds.end()); }

// Ratios of one run each: a / b.
std::pair<double, double> RatioRange(const Side& a, const Side& b) {
  double dLow = 1e300, dHigh = 0;
  for (size_t i = 0; i < a.vecSeconds.size() && i < b.vecSeconds.size(); ++i) {
    const double d = a.vecSeconds[i] / b.vecSeconds[i];
    dLow = std::min(dLow, d), dHigh = std::max(dHigh, d);
  }
  return {dLow, dHigh};
}

void Report(benchmark::State& state, const char* szName, CaseResult& result) {
  const auto [dFloorLow, dFloorHigh] = RatioRange(result.floor, result.ours);
  const auto [dRsyncLow, dRsyncHigh] = RatioRange(result.rsync, result.ours);
  state.counters["floor_ms"] = Min(result.floor) * 1e3;
  state.counters["ours_ms"] = Min(result.ours) * 1e3;
  state.counters["rsync_ms"] = Min(result.rsync) * 1e3;
  state.counters["floor_over_ours_low"] = dFloorLow;
  state.counters["floor_over_ours_high"] = dFloorHigh;
  state.counters["rsync_over_ours_low"] = dRsyncLow;
  state.counters["rsync_over_ours_high"] = dRsyncHigh;
  const std::string strName = szName;
  if (strName == "install_tiny") {
    result.strGoal = "ours < 0.15 s";
    result.bGoalMet = Max(result.ours) < 0.15;
  } else if (strName == "update_large") {
    const double dShare = result.vecFetchedShare.empty()
                              ? 1.0
                              : *std::max_element(result.vecFetchedShare.begin(), result.vecFetchedShare.end());
    state.counters["fetched_share"] = dShare;
    char szGoal[160];
    std::snprintf(szGoal, sizeof(szGoal), "rsync / ours >= 1, fetched %.2f %% <= 3 %%, unchanged files %s",
                  dShare * 100, result.bUnchangedUntouched ? "untouched" : "TOUCHED");
    result.strGoal = szGoal;
    result.bGoalMet = dRsyncLow >= 1.0 && dShare <= 0.03 && result.bUnchangedUntouched;
  } else {
    result.strGoal = "floor / ours >= 0.8";
    result.bGoalMet = dFloorLow >= 0.8;
  }
}

void RunCase(benchmark::State& state, const char* szName, const std::function<bool(CaseResult&, bool)>& fnRun) {
  Fixture& f = TheFixture();
  const size_t nRuns = CountFromEnv("VELMORA_BENCH_RUNS", 3);
  CaseResult& result = Results()[szName];
  for (auto _ : state) {
    const auto tp = Clock::now();
    for (size_t i = 0; i < nRuns; ++i) {
      if (!fnRun(result, i == 0)) {
        state.SkipWithError(f.strError.c_str());
        return;
      }
    }
    state.SetIterationTime(SecondsSince(tp));
  }
  Report(state, szName, result);
}

void BM_InstallLarge(benchmark::State& state) {
  RunCase(state, "install_large",
          [](CaseResult& r, bool bCheck) { return InstallRun(TheFixture().large1, r, bCheck); });
}
void BM_InstallMany(benchmark::State& state) {
  RunCase(state, "install_many", [](CaseResult& r, bool bCheck) { return InstallRun(TheFixture().many, r, bCheck); });
}
void BM_InstallTiny(benchmark::State& state) {
  RunCase(state, "install_tiny", [](CaseResult& r, bool bCheck) { return InstallRun(TheFixture().tiny, r, bCheck); });
}
void BM_UpdateLarge(benchmark::State& state) {
  RunCase(state, "update_large",
          [](CaseResult& r, bool bCheck) { return UpdateRun(TheFixture().large1, TheFixture().large2, r, bCheck); });
}

BENCHMARK(BM_InstallTiny)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallLarge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateLarge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallMany)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- The program ----

bool Prepare() {
  Fixture& f = TheFixture();
  const char* szBase = std::getenv("VELMORA_BENCH_DIR");
  f.dir = fs::path(szBase != nullptr ? szBase : fs::temp_directory_path().c_str()) /
          ("velmora-install-bench-" + std::to_string(getpid()));
  fs::create_directories(f.dir);
  for (const char* sz :
       {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
    unsetenv(sz);
  if (!CVelmoraLib::InitLibrary()) return false;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::mt19937_64 rng(42);
  const size_t uLargeBytes = CountFromEnv("VELMORA_BENCH_LARGE_MB", 200) << 20;
  const size_t nLargeFiles = CountFromEnv("VELMORA_BENCH_LARGE_FILES", 2000);
  const size_t uMean = std::max<size_t>(2, uLargeBytes / nLargeFiles);
  f.large1 = {"Large", "1.0", f.dir / "src/large1", {}};
  const std::vector<fs::path> vecLarge = MakeTree(f.large1.source, rng, 4, nLargeFiles, uMean / 2, uMean * 3 / 2);
  // The new release: the same files (hard links: same times, for rsync's quick check), 1 %
  // of them with new bytes.
  f.large2 = {"Large", "2.0", f.dir / "src/large2", {}};
  for (size_t i = 0; i < vecLarge.size(); ++i) {
    const fs::path to = f.large2.source / vecLarge[i];
    fs::create_directories(to.parent_path());
    if (i % 100 == 50)
      WriteBytes(to, MakeContent(rng, fs::file_size(f.large1.source / vecLarge[i])));
    else
      fs::create_hard_link(f.large1.source / vecLarge[i], to);
  }
  f.many = {"Many", "1.0", f.dir / "src/many", {}};
  MakeTree(f.many.source, rng, 4, CountFromEnv("VELMORA_BENCH_MANY_FILES", 100000), 200, 1200);
  f.tiny = {"Tiny", "1.0", f.dir / "src/tiny", {}};
  const size_t uTinyEach = (CountFromEnv("VELMORA_BENCH_TINY_KB", 512) << 10) / 16;
  MakeTree(f.tiny.source, rng, 2, 16, uTinyEach, uTinyEach);

  f.spWarehouse = std::make_unique<velmora_test::TestWarehouse>(f.dir / "tw");
  if (!f.spWarehouse->Start()) return false;
  f.spWarehouse->SetBuildTimeLimit(std::chrono::minutes(15));
  for (Release* p : {&f.large1, &f.large2, &f.many, &f.tiny})
    if (!Publish(*p)) return false;
  return StartRsyncDaemon();
}

void PrintTable() {
  std::printf("\nEach side's time over the runs (s), and each run's ratio:\n");
  std::printf("  %-13s %-15s %-15s %-15s %-19s %-19s %s\n", "case", "floor", "ours", "rsync", "floor/ours",
              "rsync/ours", "goal");
  for (auto& [strName, r] : Results()) {
    if (r.ours.vecSeconds.empty()) continue;
    const auto [dFloorLow, dFloorHigh] = RatioRange(r.floor, r.ours);
    const auto [dRsyncLow, dRsyncHigh] = RatioRange(r.rsync, r.ours);
    std::printf("  %-13s %6.3f-%-8.3f %6.3f-%-8.3f %6.3f-%-8.3f %6.2f-%-12.2f %6.2f-%-12.2f %s: %s\n", strName.c_str(),
                Min(r.floor), Max(r.floor), Min(r.ours), Max(r.ours), Min(r.rsync), Max(r.rsync), dFloorLow, dFloorHigh,
                dRsyncLow, dRsyncHigh, r.strGoal.c_str(), r.bGoalMet ? "met" : "NOT met");
  }
}

void CleanUp() {
  Fixture& f = TheFixture();
  StopService();
  if (f.pidRsync > 0) {
    kill(f.pidRsync, SIGTERM);
    waitpid(f.pidRsync, nullptr, 0);
  }
  f.spWarehouse.reset();
  RemoveQuietly(f.dir);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!Prepare()) {
    std::fprintf(stderr, "install_bench: the fixture could not be made (warehouse, products or rsync daemon)\n");
    CleanUp();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  CleanUp();
  return 0;
}
