// What a user waits for when a product is installed or updated, against a lower bound of the
// same work and against rsync on the same trees. Each case runs VELMORA_BENCH_RUNS rounds (5
// by default) of its three sides, the order of the sides turned by one each round, so that a
// busy machine hits all of them alike and no side always runs first; the table at the end
// gives each side's median and range, the ratios of the medians with the range of each
// round's ratio, and each goal with whether it is met. The program exits with status 1 when
// a goal is missed or a run fails or installs anything but the release's exact files.
//
// Ours: the release service process (velmora_content_librarian, started as a child on its
//   port 11112 with a scratch content root, the proxy resolver on as shipped), driven as
//   `velmora_demo --librarian-only` drives it: a CLibrarianUser and one petition thread per
//   petition. Timed from filing the status-of-install petition until its cost is read
//   (READY_TO_START), then filing the authorize-install petition until a poll reads
//   FINISHED. The petition threads poll every 10 ms (the plug-in polls every second; the
//   figure is the service's, not the page's). Starting the service and, for an update,
//   installing the old release are not timed. Every round, every file of the release must be
//   installed with its size and its bytes (bench/installed_tree.h). The service's peak
//   resident memory (VmHWM of /proc/<pid>/status, read once the install is done, before the
//   service is asked to quit) is given beside its times.
// Base (only when VELMORA_BENCH_BASELINE_LIBRARIAN names the service program of another
//   build, e.g. of an earlier commit): the same as ours with that program, as a fourth side
//   in the same rounds, so that the two builds are compared round by round on one fixture
//   under the same load; the table gives ours/base for the time and the peak memory. With a
//   base side, the update and the repairs are held to it: the median of each round's ratio
//   ours/base at most 1.05, for the repairs both the road and its status alone (a ratio taken
//   within a round, where both sides met the same load, is what load does not move). Those
//   cases run at least VELMORA_BENCH_BASE_RUNS rounds (15), and the table gives the 95 %
//   interval of that median beside it (order statistics: no law of the rounds assumed).
// Floor: a lower bound of what any installer must do, the larger of two times taken apart:
//   fetch: every chunk archive the install needs (for an update: those the old release
//     lacks) fetched over the same loopback HTTPS from the same chunk server, the bodies
//     counted and dropped: the quicker of one connection and kFetchConnections side by side
//     (a few archives do not pay for more handshakes);
//   write: the release's files (for an update: the files whose bytes changed) written from
//     memory into a fresh folder, plainly (no flush, no hashing, nothing inflated): the
//     quicker of one thread and kWriteThreads side by side.
//   An installer that overlaps its downloads with its disk work can at best reach it; ours
//   fetches one archive at a time, inflates and hashes what it writes.
// rsync: the Debian rsync client against an rsync daemon on a loopback port serving the
//   source folders (`rsync -a rsync://127.0.0.1:PORT/tree/ dest/`: no compression, no
//   TLS, no hashing but rsync's own, quick check by size and time for the update).
//
// Cases and goals, on the medians of the rounds (all in one run):
//   install_large: VELMORA_BENCH_LARGE_MB (200) MiB in VELMORA_BENCH_LARGE_FILES (2,000)
//                  files in 4 layers, half random and half compressible bytes per file;
//                  goals: ours <= 6 x floor (ours fetches one archive at a time, the floor
//                  eight side by side); ours <= 8 x rsync (rsync sends the bytes as they
//                  are, with no TLS, compression or hash);
//   install_many:  VELMORA_BENCH_MANY_FILES (100,000) files of 200 to 1,200 bytes in 4
//                  layers; goals: ours <= 6 x floor; ours <= rsync; the service's peak
//                  memory <= 60 MiB (47 MiB measured, release build; its chunk lists are
//                  megabytes each, written on four lanes at once, and held whole in memory
//                  they added about 23 MB);
//   install_tiny:  VELMORA_BENCH_TINY_KB (512) KiB in 16 files in 2 layers; goals: ours
//                  <= 0.3 s; ours <= rsync. Its slow rounds (0.29 s and more where the
//                  median is 0.05 to 0.22 s) are the machine's, not the service's: its log
//                  shows no tick, time-out or retry, but single steps that stall for 0.2 to
//                  0.3 s on a loaded machine (the first TLS handshake with the tests' Python
//                  chunk server, the first request's connection set-up);
//   update_large:  the large product with 1 % of its files changed (the same sizes, other
//                  bytes), from the old release installed; goals: ours <= 2 x rsync (ours
//                  takes 0.5 to 0.9 times rsync's time on a quieter machine, up to 1.8 times
//                  on a loaded one, where the TLS and the Python server wait for the
//                  processor); the update fetches at most 3 % of the bytes a whole install fetches
//                  (the warehouse's bodies, documents and archives, counted by the
//                  warehouse); every file that did not change keeps its inode and
//                  modification time.
//   repair_large:  the large product installed (not timed), one file of it given other bytes
//                  of the same size, then repaired by the page's road: the status of the
//                  repair until its cost is read, then the authorize until FINISHED, and the
//                  product checked byte for byte. Ours and the baseline only (no floor or
//                  rsync side). The bytes each look at the disk hashed, and those the
//                  install read to check the files it kept, are read from ours' log (as for
//                  update_large, whose looks compare recorded hashes and hash nothing, so
//                  that its kept files are read once, to check them). Goals: the
//                  authorize's look hashes no byte of a file unchanged since the status's
//                  look (at most the damaged file's chunk); the repair reads no byte of a
//                  kept file that look found unchanged; with a base side, the road and the
//                  status alone each <= 1.05 x the base's. The goals in bytes hold on any
//                  machine under any load; the road over its status alone is given, not
//                  held to (1.3 to 1.6 on a quiet machine: hashing shrinks with cores and
//                  disk lanes, the rest of the road does not). The status hashes the whole product;
//                  what the authorize adds without hashing (its look's walk of the folders, the damaged chunk's
//                  fetch over TLS, the new layer folder, its chunk list and the product file
//                  flushed) took 0.19 to 0.26 of a status on a quiet machine, as it did for
//                  a service that took no second look at all; a second hashing pass made
//                  the road 1.7 times the status.
//   repair_intact: the same with nothing damaged: the status reads FINISHED, and the
//                  authorize that follows (a plan of its own) keeps every hash the status's
//                  look found. Goals: the authorize's look hashes no byte; the repair reads
//                  no kept byte; with a base side, the road and the status <= 1.05 x the base's.
// The goals leave room for a durable install (every file flushed before the product names
// it), for checking kept files before they are linked and for a loaded machine: they say
// what the product is for (an install within a few times what the network and the disk
// allow, no slower than copying the tree where that is real work, an update that moves only
// what changed), not how fast it is today.
// The tests' own warehouse (tests/support/test_warehouse.py) serves ours and the floor;
// scratch files go to VELMORA_BENCH_DIR, else the system's temporary folder, and stay there
// when VELMORA_BENCH_KEEP is set. Uses port
// 11112: run it under `flock /tmp/velmora_port_11112.lock` (scripts/bench.sh does).
//
// Last measured (release build, quiet machine, 3 rounds, medians [ranges], seconds; every
// installed file flushed before the product names it):
//   install_large  floor 0.664 [0.530-0.684]  ours 1.941 [1.760-2.298]  rsync 0.502 [0.472-0.585]
//                  ours/floor 2.92, ours/rsync 3.87
//   install_many   floor 0.976 [0.828-0.983]  ours 2.648 [2.394-2.743]  rsync 6.667 [6.557-6.928]
//                  ours/floor 2.71, ours/rsync 0.40
//   install_tiny   floor 0.007 [0.007-0.015]  ours 0.057 [0.057-0.234]  rsync 0.143 [0.133-0.184]
//                  ours/rsync 0.40
//   update_large   floor 0.014 [0.010-0.014]  ours 0.119 [0.112-0.130]  rsync 0.198 [0.187-0.226]
//                  ours/rsync 0.60; fetched 1.26 % of a whole install's bytes; every unchanged
//                  file kept its inode and modification time.
//   repair_large   (9 rounds, 8 cores) ours 0.157 [0.146-0.168], its status alone 0.096
//                  [0.094-0.105]: road/status 1.64; the authorize's look hashed 0 bytes and
//                  the files kept were read for 0 bytes. All goals met.
//   Against the service of an earlier commit (7249510) as the base side, Release builds, a
//   quiet machine, each round's ratio ours/base (median [range]). On 8 cores (9 rounds; a
//   look that hashes compares the layers side by side, one per disk lane): update_large
//   1.015 [0.89-1.28]; repair_large road 0.503 [0.45-0.54], status alone 0.412;
//   repair_intact road 0.296 (the base hashes the product twice), status alone 0.427.
//   Pinned to 2 cores (taskset, 15 rounds) with the layers compared one after the other, as
//   on a machine of 2 or 3 processors (one lane): update_large 0.900 [0.74-1.12];
//   repair_large road 0.938 [0.84-1.07], status alone 1.038; repair_intact road 0.605,
//   status alone 1.005. In that setting, before the walk listed each folder through its
//   descriptor and a write folder below one found inside was checked element by element, the
//   update was 1.121 [0.91-1.18]: its authorize's second look at the disk, a stat of each
//   file by its whole path (16 to 21 ms of an update of 0.15 s in the services' logs), was
//   all of the extra. The update's second look is still its one extra (a walk of 2,000
//   files, about 8 ms here): with other work beside it on the machine's other cores the
//   update's ratio rose to 1.12 in one run, the base's one look meeting the load once.
//   The bytes: every authorize's look hashed 0 bytes, no kept byte was read by a repair.
//   Two more runs, pinned to 2 cores (taskset) at load 8 to 23, 7 rounds each: update_large
//   1.215 and 1.056; repair_large road 1.110 and 1.027, status alone 1.160 and 1.148;
//   repair_intact road 0.653 and 0.713, status alone 1.055 and 1.082 (each round's ratio
//   ranging 0.6 to 1.7: at that load a median of 7 rounds does not settle within 5 %).
//   Counted in instructions (callgrind, one round of each build), a status's look costs 0.44 %
//   more than the base's (the memo's entry per file: hashing its path, two allocations), and
//   the update takes a second look the base did not: its authorize walks the folders and reads
//   every file's identity again (about 21 million instructions, 4 to 5 % of the update's; 25 to
//   30 ms at load 17, of an update of 0.3 to 0.4 s), so that it acts on the disk as it is.
//   Against c331e0e as the base side (Release builds, 8 cores), repair_large, each round's
//   ratio (median, 95 % interval of the median): at load 2, 15 rounds, road 0.985
//   [0.825-1.105], status alone 0.958 [0.897-0.980]; at load 3 with a build beside, 21
//   rounds, road 0.953 [0.883-1.013], status alone 0.953 [0.903-1.028], the ratio of the
//   medians 0.920 (road 0.197 s against 0.214 s); at load 13 with other builds and
//   benchmarks beside, 15 rounds, road 1.026 (range 0.80-1.38), status alone 0.940. In
//   instructions (callgrind, one service each, an install then a repair) the two repair looks
//   cost 5,961.9 million against the base's 5,963.7 million (their hashing 5,918.7 against
//   5,920.7); the whole service 18,466.7 million against 18,438.3 million (+0.15 %), the
//   difference in the install's unpacking (+113 million: its archive read from the held
//   archives folder), which the repair's road does not time. A 1.14 in 7 rounds there was
//   the load's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_environment.h"
#include "bench/bench_goals.h"
#include "bench/installed_tree.h"
#include "bench/librarian_bench_fixture.h"
#include "bench/librarian_service.h"
#include "bench/sample_content.h"
#include "bench/sample_median.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_req_authorize_repair_product.h"
#include "core/protocol/librarian_req_status_of_repair_product.h"
#include "core/protocol/librarian_user.h"
#include "platform/child_program.h"
#include "tests/support/serving_child.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The floor's connections to the chunk server at once.
constexpr size_t kFetchConnections = 8;
// The floor's threads writing the tree side by side (the service writes on up to four disk
// lanes).
constexpr size_t kWriteThreads = 4;

using velmora_bench::CountFromEnv;
using velmora_bench::Goal;
using velmora_bench::LibrarianService;
using velmora_bench::MakeContent;
using velmora_bench::Max;
using velmora_bench::Median;
using velmora_bench::Min;
using velmora_bench::Petition;
using velmora_bench::Ratios;
using velmora_bench::Samples;
using velmora_bench::SecondsSince;
using velmora_bench::Spread;
using velmora_bench::WriteBytes;

// ---- The products ----

// A published release: its source folder (one top-level folder per layer) and what the
// builder printed.
struct Release {
  std::string strProduct;
  std::string strVersion;
  fs::path source;
  Json built;
};

struct Fixture : velmora_bench::LibrarianBenchFixture {
  Release large1, large2, many, tiny;
  // The file of large1 a repair finds damaged (relative to its source), and the bytes of the
  // chunk that lists it.
  fs::path damaged;
  uint64_t uDamagedChunkBytes = 0;
  std::unique_ptr<platform::CChildProgram> spRsync;
  int nRsyncPort = 0;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

// Whether the new release's file at rel is the old release's (the fixture links the files an
// update keeps).
bool SameSourceFile(const Release& rOld, const Release& rNew, const fs::path& rel) {
  std::error_code ec;
  return fs::equivalent(rNew.source / rel, rOld.source / rel, ec);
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

platform::CChildProgram::Streams RsyncLog() {
  platform::CChildProgram::Streams objStreams;
  objStreams.strOutputFile = (TheFixture().dir / "rsync.log").string();
  objStreams.strErrorFile = objStreams.strOutputFile;
  return objStreams;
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
  f.spRsync = velmora_test::StartServing("rsync",
                                         {"--daemon", "--no-detach", "--config=" + conf.string(),
                                          "--port=" + std::to_string(f.nRsyncPort), "--address=127.0.0.1"},
                                         RsyncLog(), {}, f.nRsyncPort, 20s, f.strError);
  return f.spRsync != nullptr;
}

bool RsyncInto(const Release& r, const fs::path& dest) {
  Fixture& f = TheFixture();
  fs::create_directories(dest);
  int nError = 0;
  return platform::RunProgram(
             "rsync",
             {"-a", "rsync://127.0.0.1:" + std::to_string(f.nRsyncPort) + "/" + r.strProduct + "-" + r.strVersion + "/",
              dest.string() + "/"},
             RsyncLog(), nError) == 0;
}

// ---- The floor ----

// What the floor does for one install or update, gathered before it is timed.
struct FloorWork {
  std::vector<std::string> vecUrls;                        // the chunk archives to fetch
  uint64_t uArchiveBytes = 0;                              // their bytes, as the builder made them
  std::vector<std::pair<fs::path, std::string>> vecFiles;  // path inside the output, bytes
};

// For r installed afresh, or, given the release installed before, updated from it.
FloorWork FloorWorkFor(const Release& r, const Release* pOld) {
  Fixture& f = TheFixture();
  FloorWork work;
  std::set<std::string> setOldChunks;
  if (pOld != nullptr)
    for (const Json& layer : pOld->built["layers"])
      for (const Json& chunk : layer["chunks"]) setOldChunks.insert(chunk["hash"].get<std::string>());
  for (const Json& layer : r.built["layers"]) {
    for (const Json& chunk : layer["chunks"]) {
      const std::string strHash = chunk["hash"];
      if (setOldChunks.count(strHash) != 0) continue;
      work.vecUrls.push_back("https://127.0.0.1:" + std::to_string(f.spWarehouse->ChunksPort()) + "/" + r.strProduct +
                             "/" + strHash);
      work.uArchiveBytes += chunk["archive_size"].get<uint64_t>();
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(r.source)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), r.source);
    if (pOld == nullptr || !SameSourceFile(*pOld, r, rel)) work.vecFiles.emplace_back(rel, ReadBytes(e.path()));
  }
  return work;
}

size_t CountBytes(char*, size_t size, size_t n, void* pCount) {
  *static_cast<uint64_t*>(pCount) += size * n;
  return size * n;
}

// Fetches every archive over nConnections connections side by side, each handle taking the
// next archive when its last one is done (and keeping its connection), and drops the bytes;
// false unless every one came whole.
bool FetchSideBySide(const FloorWork& work, size_t nConnections) {
  Fixture& f = TheFixture();
  CURLM* pMulti = curl_multi_init();
  if (pMulti == nullptr) return false;
  uint64_t uTotal = 0;
  size_t nNext = 0;
  bool bOk = true;
  std::vector<CURL*> vecHandles;
  // True when the handle took a next archive.
  const auto fnStartNext = [&](CURL* pCurl) {
    if (nNext == work.vecUrls.size()) return false;
    curl_easy_setopt(pCurl, CURLOPT_URL, work.vecUrls[nNext++].c_str());
    bOk = bOk && curl_multi_add_handle(pMulti, pCurl) == CURLM_OK;
    return true;
  };
  for (size_t i = 0; i < nConnections && i < work.vecUrls.size(); ++i) {
    CURL* pCurl = curl_easy_init();
    if (pCurl == nullptr) {
      bOk = false;
      break;
    }
    curl_easy_setopt(pCurl, CURLOPT_CAINFO, f.spWarehouse->CAFile().c_str());
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, CountBytes);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &uTotal);
    curl_easy_setopt(pCurl, CURLOPT_FAILONERROR, 1L);
    vecHandles.push_back(pCurl);
    fnStartNext(pCurl);
  }
  int nRunning = 1;
  while (bOk && nRunning > 0) {
    if (curl_multi_perform(pMulti, &nRunning) != CURLM_OK) bOk = false;
    int nLeft = 0;
    while (CURLMsg* pMessage = curl_multi_info_read(pMulti, &nLeft)) {
      if (pMessage->msg != CURLMSG_DONE) continue;
      CURL* pCurl = pMessage->easy_handle;
      bOk = bOk && pMessage->data.result == CURLE_OK;
      curl_multi_remove_handle(pMulti, pCurl);
      if (fnStartNext(pCurl)) ++nRunning;
    }
    if (bOk && nRunning > 0 && curl_multi_poll(pMulti, nullptr, 0, 1000, nullptr) != CURLM_OK) bOk = false;
  }
  for (CURL* pCurl : vecHandles) {
    curl_multi_remove_handle(pMulti, pCurl);
    curl_easy_cleanup(pCurl);
  }
  curl_multi_cleanup(pMulti);
  return bOk && nNext == work.vecUrls.size() && uTotal == work.uArchiveBytes;
}

// Writes the files below out, plainly, on nThreads threads side by side (each every n-th
// file, the folders made first).
bool WriteTree(const FloorWork& work, const fs::path& out, size_t nThreads) {
  std::set<fs::path> setDirs;
  for (const auto& [rel, bytes] : work.vecFiles) setDirs.insert((out / rel).parent_path());
  for (const fs::path& dir : setDirs) fs::create_directories(dir);
  std::vector<char> vecOk(nThreads, 1);
  std::vector<std::thread> vecThreads;
  for (size_t t = 0; t < nThreads; ++t) {
    vecThreads.emplace_back([&, t] {
      for (size_t i = t; i < work.vecFiles.size(); i += nThreads) {
        const auto& [rel, bytes] = work.vecFiles[i];
        const int nFd = open((out / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool bOk = nFd >= 0 && write(nFd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (nFd >= 0) close(nFd);
        if (!bOk) vecOk[t] = 0;
      }
    });
  }
  for (std::thread& thread : vecThreads) thread.join();
  return std::all_of(vecOk.begin(), vecOk.end(), [](char c) { return c != 0; });
}

// ---- Ours ----

// Cost, then authorized install, through the service.
bool InstallThroughService(const Release& r) { return TheFixture().InstallThroughService(r.strProduct, r.strVersion); }

// Each installed file by its path inside its layer: its inode and modification time.
using FileIdentities = std::map<std::string, std::pair<ino_t, struct timespec>>;
FileIdentities InstalledFileIdentities(const fs::path& installed) {
  FileIdentities mapFiles;
  for (const auto& [strInner, path] : velmora_bench::FilesByPathInsideLayer(installed)) {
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
    const fs::path rel = fs::relative(e.path(), rNew.source);
    if (!SameSourceFile(rOld, rNew, rel)) continue;
    const std::string strInner = velmora_bench::PathInsideLayer(rel);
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

// The body bytes both of the warehouse's servers have sent so far.
int64_t WarehouseBytesSent() {
  const velmora_test::TestWarehouse& w = *TheFixture().spWarehouse;
  return w.BytesSent("warehouse") + w.BytesSent("chunks");
}

// ---- The cases ----

// What a case is held to; a zero bound is no goal.
struct CaseGoals {
  double dOursOverFloor = 0;  // ours' median at most this many times the floor's
  double dOursOverRsync = 0;  // ... and rsync's
  double dOursSeconds = 0;    // ours' median at most this long
  bool bUpdate = false;       // at most 3 % of a whole install's bytes fetched, unchanged files untouched
  double dPeakMiB = 0;        // the service's median peak memory at most this many MiB
  bool bRepair = false;       // the repair's goals (see the header)
  bool bDamaged = true;       // a repair's product has a file damaged before it (else it is intact)
  double dOursOverBase = 0;   // with a base side: each round's ours/base, median, at most this
};

// With a base side, ours against it in the same rounds: at most this many times its time.
constexpr double kOursOverBase = 1.05;
// The rounds of a case held to a base side, at least (VELMORA_BENCH_BASE_RUNS sets another
// number): 15 rounds give the median of the rounds' ratios a 95 % interval from the 4th to the
// 12th of them.
constexpr size_t kRoundsAgainstBase = 15;

struct CaseResult {
  Samples fetch, write, floor, ours, rsync;
  // The service's peak memory (MiB) each round, read just before it is asked to quit.
  Samples oursPeak;
  // The same install by the baseline service (VELMORA_BENCH_BASELINE_LIBRARIAN), when given.
  Samples base, basePeak;
  // An update's: the share of the product's bytes it fetched (its bytes over a whole
  // install's, both servers' bodies), and whether every unchanged file kept its inode and
  // modification time.
  Samples vecFetchedShare;
  bool bUnchangedUntouched = true;
  // The bytes the service's looks at the disk hashed each round, as its log gives them: the
  // status's look and the authorize's (ours only; the baseline may not log them).
  Samples statusLookBytes, authorizeLookBytes;
  Samples keepCheckBytes;  // read by the install to check the files it kept
  // A repair's: the status alone (filed until the cost is read), ours and the baseline's.
  Samples oursStatus, baseStatus;
  std::vector<Goal> vecGoals;
};

std::map<std::string, CaseResult>& Results() {
  static std::map<std::string, CaseResult> results;
  return results;
}

// One install (pOld null) or update of a case, each side run by its own function; false with
// the reason set on failure.
struct CaseRun {
  const Release* pNew;
  const Release* pOld;
  FloorWork floorWork;
  bool bDamaged = true;  // a repair's: one file given other bytes first
};

bool RunFloor(const CaseRun& run, CaseResult& result) {
  Fixture& f = TheFixture();
  // Whichever is quicker: one connection, or kFetchConnections side by side (a few archives
  // do not pay for the handshakes of more connections).
  double dFetch = 1e300;
  for (const size_t nConnections : {size_t{1}, kFetchConnections}) {
    const auto tpFetch = Clock::now();
    if (!FetchSideBySide(run.floorWork, nConnections)) return (f.strError = "the floor's fetch failed"), false;
    dFetch = std::min(dFetch, SecondsSince(tpFetch));
  }
  result.fetch.push_back(dFetch);
  // The same for the writing: one thread, or as many as the service's disk lanes at most.
  double dWrite = 1e300;
  for (const size_t nThreads : {size_t{1}, kWriteThreads}) {
    const fs::path out = f.NextScratch("floor");
    const auto tpWrite = Clock::now();
    if (!WriteTree(run.floorWork, out, nThreads)) return (f.strError = "the floor's writing failed"), false;
    dWrite = std::min(dWrite, SecondsSince(tpWrite));
    velmora_bench::RemoveUnlessKept(out);
  }
  result.write.push_back(dWrite);
  result.floor.push_back(std::max(result.fetch.back(), result.write.back()));
  return true;
}

// ---- What the service's looks at the disk hashed ----

constexpr const char* kLookLine = "its look at the disk hashed ";
constexpr const char* kKeepLine = "and the others checked by reading ";

fs::path ServiceLog(const fs::path& home) { return home / "librarian.log"; }

uintmax_t LogSize(const fs::path& home) {
  std::error_code ec;
  const uintmax_t uSize = fs::file_size(ServiceLog(home), ec);
  return ec ? 0 : uSize;
}

// The numbers that follow szAt in the service's log lines from the offset on, in order.
std::vector<uint64_t> LoggedBytes(const fs::path& home, uintmax_t uFrom, const char* szAt) {
  std::ifstream in(ServiceLog(home));
  in.seekg(static_cast<std::streamoff>(uFrom));
  std::vector<uint64_t> vec;
  for (std::string strLine; std::getline(in, strLine);) {
    const size_t nAt = strLine.find(szAt);
    if (nAt != std::string::npos) vec.push_back(std::strtoull(strLine.c_str() + nAt + std::strlen(szAt), nullptr, 10));
  }
  return vec;
}

// The last two looks since the offset: the status's and the authorize's; and the bytes the
// install read to check the installed files it kept (one line a layer).
void NoteBytesRead(const fs::path& home, uintmax_t uFrom, CaseResult& result) {
  const std::vector<uint64_t> vec = LoggedBytes(home, uFrom, kLookLine);
  if (vec.size() < 2) return;
  result.statusLookBytes.push_back(static_cast<double>(vec[vec.size() - 2]));
  result.authorizeLookBytes.push_back(static_cast<double>(vec.back()));
  uint64_t uKept = 0;
  for (const uint64_t u : LoggedBytes(home, uFrom, kKeepLine)) uKept += u;
  result.keepCheckBytes.push_back(static_cast<double>(uKept));
}

// One install or update by a service program, its time and peak memory added to the lists.
bool RunService(const std::string& strProgram, const CaseRun& run, CaseResult& result, Samples& rTimes,
                Samples& rPeaks) {
  Fixture& f = TheFixture();
  const fs::path home = f.NextScratch("home");
  if (!f.StartServiceIn(home, strProgram)) return false;
  const fs::path installed = LibrarianService::ContentRootIn(home) / run.pNew->strProduct;
  const int64_t nBeforeOld = WarehouseBytesSent();
  bool bOk = run.pOld == nullptr || InstallThroughService(*run.pOld);
  const int64_t nOldBytes = WarehouseBytesSent() - nBeforeOld;
  FileIdentities mapBefore;
  if (bOk && run.pOld != nullptr) mapBefore = InstalledFileIdentities(installed);
  const uintmax_t uLogBefore = LogSize(home);
  const auto tp = Clock::now();
  bOk = bOk && InstallThroughService(*run.pNew);
  const double dSeconds = SecondsSince(tp);
  if (&rTimes == &result.ours) NoteBytesRead(home, uLogBefore, result);
  const int64_t nNewBytes = WarehouseBytesSent() - nBeforeOld - nOldBytes;
  const double dPeak = f.spService->PeakMemoryMiB();
  f.StopService();
  if (!bOk) return (f.strError = "the install through the service failed (" + home.string() + ")"), false;
  if (const std::optional<std::string> difference = velmora_bench::FirstDifference(run.pNew->source, installed))
    return (f.strError = "the installed files differ from the release's: " + *difference + " (" + home.string() + ")"),
           false;
  if (run.pOld != nullptr) {
    if (nOldBytes > 0) result.vecFetchedShare.push_back(static_cast<double>(nNewBytes) / nOldBytes);
    if (!UnchangedFilesUntouched(*run.pOld, *run.pNew, mapBefore, InstalledFileIdentities(installed)))
      result.bUnchangedUntouched = false;
  }
  rTimes.push_back(dSeconds);
  rPeaks.push_back(dPeak);
  velmora_bench::RemoveUnlessKept(home);
  return true;
}

bool RunOurs(const CaseRun& run, CaseResult& result) {
  return RunService(VELMORA_CONTENT_LIBRARIAN, run, result, result.ours, result.oursPeak);
}

bool RunBaseline(const CaseRun& run, CaseResult& result) {
  return RunService(LibrarianService::BaselineProgram(), run, result, result.base, result.basePeak);
}

// ---- The repair ----

// The page's road of a repair: the status until its cost is read, or until FINISHED when
// nothing is damaged (rdStatus), then the authorize until FINISHED (rdRoad, from the status's
// filing).
bool RepairThroughService(const Release& r, bool bDamaged, double& rdStatus, double& rdRoad) {
  Fixture& f = TheFixture();
  const CLibrarianUserPtr spUser = CLibrarianUser::CreateForClient(-1);
  if (!spUser) return false;
  const CBWString strProduct(r.strProduct.c_str());
  const CCWConnectData objConnect(CBWString("127.0.0.1"), f.spWarehouse->WarehousePort(), CProxyCredentials());
  const auto tp = Clock::now();
  const ChangeState eStatus = bDamaged ? CHANGE_STATE_READY_TO_START : CHANGE_STATE_FINISHED;
  if (!Petition<CLibrarianReq_StatusOfRepairProduct>(spUser, eStatus, strProduct, objConnect)) return false;
  rdStatus = SecondsSince(tp);
  if (!Petition<CLibrarianReq_AuthorizeRepairProduct>(spUser, CHANGE_STATE_FINISHED, strProduct, objConnect))
    return false;
  rdRoad = SecondsSince(tp);
  return true;
}

// One repair by a service program: large1 installed (not timed), its damaged file given other
// bytes of the same size (when bDamaged), the road timed and the product checked byte for
// byte after.
bool RunRepairBy(const std::string& strProgram, bool bDamaged, CaseResult& result, Samples& rRoads, Samples& rStatuses,
                 Samples& rPeaks, bool bOurs) {
  Fixture& f = TheFixture();
  const fs::path home = f.NextScratch("home");
  if (!f.StartServiceIn(home, strProgram)) return false;
  const fs::path installed = LibrarianService::ContentRootIn(home) / f.large1.strProduct;
  if (!InstallThroughService(f.large1)) return (f.strError = "the install before the repair failed"), false;
  if (bDamaged) {
    const auto files = velmora_bench::FilesByPathInsideLayer(installed);
    const auto it = files.find(velmora_bench::PathInsideLayer(f.damaged));
    if (it == files.end()) return (f.strError = "the file to damage is not installed: " + f.damaged.string()), false;
    std::string strBytes = ReadBytes(it->second);
    for (char& c : strBytes) c = static_cast<char>(~c);
    WriteBytes(it->second, strBytes);
  }
  const uintmax_t uLogBefore = LogSize(home);
  double dStatus = 0;
  double dRoad = 0;
  const bool bOk = RepairThroughService(f.large1, bDamaged, dStatus, dRoad);
  const double dPeak = f.spService->PeakMemoryMiB();
  if (bOurs) NoteBytesRead(home, uLogBefore, result);
  f.StopService();
  if (!bOk) return (f.strError = "the repair through the service failed (" + home.string() + ")"), false;
  if (const std::optional<std::string> difference = velmora_bench::FirstDifference(f.large1.source, installed))
    return (f.strError = "the repaired files differ from the release's: " + *difference + " (" + home.string() + ")"),
           false;
  rRoads.push_back(dRoad);
  rStatuses.push_back(dStatus);
  rPeaks.push_back(dPeak);
  velmora_bench::RemoveUnlessKept(home);
  return true;
}

bool RunRepairOurs(const CaseRun& run, CaseResult& result) {
  return RunRepairBy(VELMORA_CONTENT_LIBRARIAN, run.bDamaged, result, result.ours, result.oursStatus, result.oursPeak,
                     true);
}

bool RunRepairBaseline(const CaseRun& run, CaseResult& result) {
  return RunRepairBy(LibrarianService::BaselineProgram(), run.bDamaged, result, result.base, result.baseStatus,
                     result.basePeak, false);
}

bool RunRsync(const CaseRun& run, CaseResult& result) {
  Fixture& f = TheFixture();
  const fs::path out = f.NextScratch("rsync");
  if (run.pOld != nullptr && !RsyncInto(*run.pOld, out)) return (f.strError = "rsync failed (see rsync.log)"), false;
  const auto tp = Clock::now();
  if (!RsyncInto(*run.pNew, out)) return (f.strError = "rsync failed (see rsync.log)"), false;
  result.rsync.push_back(SecondsSince(tp));
  velmora_bench::RemoveUnlessKept(out);
  return true;
}

std::vector<Goal> JudgeGoals(const CaseGoals& goals, const CaseResult& r) {
  std::vector<Goal> vecGoals;
  char sz[240];
  const double dOurs = Median(r.ours);
  if (goals.dOursOverFloor > 0) {
    std::snprintf(sz, sizeof sz, "ours <= %.1f x floor (%.2f)", goals.dOursOverFloor, dOurs / Median(r.floor));
    vecGoals.push_back({sz, dOurs <= goals.dOursOverFloor * Median(r.floor)});
  }
  if (goals.dOursOverRsync > 0) {
    std::snprintf(sz, sizeof sz, "ours <= %.1f x rsync (%.2f)", goals.dOursOverRsync, dOurs / Median(r.rsync));
    vecGoals.push_back({sz, dOurs <= goals.dOursOverRsync * Median(r.rsync)});
  }
  if (goals.dOursSeconds > 0) {
    std::snprintf(sz, sizeof sz, "ours <= %.2f s (%.3f)", goals.dOursSeconds, dOurs);
    vecGoals.push_back({sz, dOurs <= goals.dOursSeconds});
  }
  if (goals.dPeakMiB > 0) {
    const double dPeak = Median(r.oursPeak);
    std::snprintf(sz, sizeof sz, "service's peak memory <= %.0f MiB (%.1f)", goals.dPeakMiB, dPeak);
    vecGoals.push_back({sz, dPeak > 0 && dPeak <= goals.dPeakMiB});
  }
  if (goals.bUpdate) {
    const double dShare = r.vecFetchedShare.empty() ? 1.0 : Max(r.vecFetchedShare);
    std::snprintf(sz, sizeof sz, "fetched <= 3 %% of a whole install (%.2f %%)", dShare * 100);
    vecGoals.push_back({sz, dShare <= 0.03});
    vecGoals.push_back({"unchanged files keep their inode and time", r.bUnchangedUntouched});
  }
  if (goals.bRepair) {
    const uint64_t uChunk = goals.bDamaged ? TheFixture().uDamagedChunkBytes : 0;
    const double dMost = r.authorizeLookBytes.empty() ? 1e300 : Max(r.authorizeLookBytes);
    std::snprintf(sz, sizeof sz,
                  "the authorize's look hashes no byte of a file unchanged since the status's (at most %llu%s; "
                  "hashed %.0f)",
                  static_cast<unsigned long long>(uChunk), goals.bDamaged ? ", the damaged file's chunk" : "",
                  r.authorizeLookBytes.empty() ? -1.0 : dMost);
    vecGoals.push_back({sz, r.authorizeLookBytes.size() == r.ours.size() && dMost <= static_cast<double>(uChunk)});
    const double dKeptMost = r.keepCheckBytes.empty() ? 1e300 : Max(r.keepCheckBytes);
    std::snprintf(sz, sizeof sz,
                  "the repair reads no byte of the files it keeps that the authorize's look found unchanged (read "
                  "%.0f)",
                  r.keepCheckBytes.empty() ? -1.0 : dKeptMost);
    vecGoals.push_back({sz, r.keepCheckBytes.size() == r.ours.size() && dKeptMost == 0});
  }
  if (goals.dOursOverBase > 0 && !r.base.empty()) {
    const auto fnAgainstBase = [&](const char* szWhat, const Samples& ours, const Samples& base) {
      const Samples ratios = Ratios(ours, base);
      const double dRatio = Median(ratios);
      const auto [dLow, dHigh] = velmora_bench::MedianInterval(ratios);
      std::snprintf(sz, sizeof sz,
                    "%s <= %.2f x base's in the same rounds (each round's ratio, median: %.3f, 95 %% interval "
                    "%.3f-%.3f, %zu rounds)",
                    szWhat, goals.dOursOverBase, dRatio, dLow, dHigh, ratios.size());
      vecGoals.push_back({sz, ours.size() == base.size() && dRatio <= goals.dOursOverBase});
    };
    fnAgainstBase(goals.bRepair ? "ours' road" : "ours", r.ours, r.base);
    if (goals.bRepair) fnAgainstBase("ours' status alone", r.oursStatus, r.baseStatus);
  }
  return vecGoals;
}

void RunCase(benchmark::State& state, const char* szName, const Release& rNew, const Release* pOld,
             const CaseGoals& goals) {
  Fixture& f = TheFixture();
  // A case held to a base side takes more rounds: at a load that moves single rounds by a
  // third, the median of 5 or 7 rounds' ratios does not settle within 5 %.
  const bool bAgainstBase = goals.dOursOverBase > 0 && !LibrarianService::BaselineProgram().empty();
  const size_t nRounds = std::max(CountFromEnv("VELMORA_BENCH_RUNS", 5),
                                  bAgainstBase ? CountFromEnv("VELMORA_BENCH_BASE_RUNS", kRoundsAgainstBase) : 0);
  CaseResult& result = Results()[szName];
  const CaseRun run{&rNew, pOld, goals.bRepair ? FloorWork() : FloorWorkFor(rNew, pOld), goals.bDamaged};
  using SideRun = bool (*)(const CaseRun&, CaseResult&);
  // A repair is held to its own status: it has no floor or rsync side.
  std::vector<SideRun> vecSides = {RunFloor, RunOurs, RunRsync};
  if (goals.bRepair) vecSides = {RunRepairOurs};
  if (!LibrarianService::BaselineProgram().empty()) vecSides.push_back(goals.bRepair ? RunRepairBaseline : RunBaseline);
  for (auto _ : state) {
    const auto tp = Clock::now();
    for (size_t nRound = 0; nRound < nRounds; ++nRound) {
      // The order turns each round: each side runs first, in the middle and last alike.
      for (size_t i = 0; i < vecSides.size(); ++i) {
        if (!vecSides[(nRound + i) % vecSides.size()](run, result)) {
          state.SkipWithError(f.strError.c_str());
          result.vecGoals = {{"every round runs and installs the release's files: " + f.strError, false}};
          return;
        }
      }
    }
    state.SetIterationTime(SecondsSince(tp));
  }
  state.counters["floor_ms"] = Median(result.floor) * 1e3;
  state.counters["ours_ms"] = Median(result.ours) * 1e3;
  state.counters["rsync_ms"] = Median(result.rsync) * 1e3;
  state.counters["ours_peak_MiB"] = Median(result.oursPeak);
  result.vecGoals = JudgeGoals(goals, result);
}

void BM_InstallLarge(benchmark::State& state) {
  RunCase(state, "install_large", TheFixture().large1, nullptr, {6.0, 8.0, 0, false});
}
void BM_InstallMany(benchmark::State& state) {
  RunCase(state, "install_many", TheFixture().many, nullptr, {6.0, 1.0, 0, false, 60.0});
}
void BM_InstallTiny(benchmark::State& state) {
  RunCase(state, "install_tiny", TheFixture().tiny, nullptr, {0, 1.0, 0.3, false});
}
void BM_UpdateLarge(benchmark::State& state) {
  RunCase(state, "update_large", TheFixture().large2, &TheFixture().large1,
          {.dOursOverRsync = 2.0, .bUpdate = true, .dOursOverBase = kOursOverBase});
}
void BM_RepairLarge(benchmark::State& state) {
  RunCase(state, "repair_large", TheFixture().large1, nullptr, {.bRepair = true, .dOursOverBase = kOursOverBase});
}
void BM_RepairIntact(benchmark::State& state) {
  RunCase(state, "repair_intact", TheFixture().large1, nullptr,
          {.bRepair = true, .bDamaged = false, .dOursOverBase = kOursOverBase});
}

BENCHMARK(BM_InstallTiny)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallLarge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateLarge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepairLarge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepairIntact)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallMany)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- The program ----

bool Prepare() {
  Fixture& f = TheFixture();
  if (!f.Begin("velmora-install-bench")) return false;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::mt19937_64 rng(42);
  const size_t uLargeBytes = CountFromEnv("VELMORA_BENCH_LARGE_MB", 200) << 20;
  const size_t nLargeFiles = CountFromEnv("VELMORA_BENCH_LARGE_FILES", 2000);
  const size_t uMean = std::max<size_t>(2, uLargeBytes / nLargeFiles);
  f.large1 = {"Large", "1.0", f.dir / "src/large1", {}};
  const std::vector<fs::path> vecLarge = MakeTree(f.large1.source, rng, 4, nLargeFiles, uMean / 2, uMean * 3 / 2);
  // The new release: the same files (hard links: same times, for rsync's quick check), 1 %
  // of them with new bytes of the same size.
  f.large2 = {"Large", "2.0", f.dir / "src/large2", {}};
  for (size_t i = 0; i < vecLarge.size(); ++i) {
    const fs::path to = f.large2.source / vecLarge[i];
    fs::create_directories(to.parent_path());
    if (i % 100 == 50)
      WriteBytes(to, MakeContent(rng, fs::file_size(f.large1.source / vecLarge[i])));
    else
      fs::create_hard_link(f.large1.source / vecLarge[i], to);
  }
  f.damaged = vecLarge[vecLarge.size() / 3];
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
  const std::string strLayer = f.damaged.begin()->string();
  const std::string strInner = velmora_bench::PathInsideLayer(f.damaged);
  for (const Json& layer : f.large1.built["layers"])
    for (const Json& chunk : layer["chunks"])
      for (const Json& file : chunk["files"])
        if (layer["name"] == strLayer && file == strInner) f.uDamagedChunkBytes = chunk["size"].get<uint64_t>();
  if (f.uDamagedChunkBytes == 0) return (f.strError = "no chunk of large1 lists " + f.damaged.string()), false;
  return StartRsyncDaemon();
}

// Prints the table; true when every goal was met.
bool PrintTable() {
  bool bAllMet = true;
  std::printf("\nEach side's median time over the rounds [range] (s), the ratios of the medians [each round's]:\n");
  for (auto& [strName, r] : Results()) {
    std::printf("  %s\n", strName.c_str());
    if (!r.oursStatus.empty()) {
      std::printf("    ours  %s (the road)  its status alone %s  service's peak memory %s MiB\n",
                  Spread(r.ours, "%.3f [%.3f-%.3f]").c_str(), Spread(r.oursStatus, "%.3f [%.3f-%.3f]").c_str(),
                  Spread(r.oursPeak, "%.1f [%.1f-%.1f]").c_str());
      const Samples roadRatios = Ratios(r.ours, r.oursStatus);
      std::printf("    ours road/status %.3f [%.2f-%.2f]\n", Median(r.ours) / Median(r.oursStatus), Min(roadRatios),
                  Max(roadRatios));
    } else if (!r.ours.empty()) {
      std::printf("    floor %s  (fetch %s, write %s)\n", Spread(r.floor, "%.3f [%.3f-%.3f]").c_str(),
                  Spread(r.fetch, "%.3f [%.3f-%.3f]").c_str(), Spread(r.write, "%.3f [%.3f-%.3f]").c_str());
      std::printf("    ours  %s  service's peak memory %s MiB\n", Spread(r.ours, "%.3f [%.3f-%.3f]").c_str(),
                  Spread(r.oursPeak, "%.1f [%.1f-%.1f]").c_str());
      std::printf("    rsync %s\n", Spread(r.rsync, "%.3f [%.3f-%.3f]").c_str());
      const Samples floorRatios = Ratios(r.ours, r.floor);
      const Samples rsyncRatios = Ratios(r.ours, r.rsync);
      std::printf("    ours/floor %.2f [%.2f-%.2f]  ours/rsync %.2f [%.2f-%.2f]\n", Median(r.ours) / Median(r.floor),
                  Min(floorRatios), Max(floorRatios), Median(r.ours) / Median(r.rsync), Min(rsyncRatios),
                  Max(rsyncRatios));
    }
    if (!r.statusLookBytes.empty())
      std::printf("    bytes hashed by ours' looks: the status's %s, the authorize's %s; read to check kept files %s\n",
                  Spread(r.statusLookBytes, "%.0f [%.0f-%.0f]").c_str(),
                  Spread(r.authorizeLookBytes, "%.0f [%.0f-%.0f]").c_str(),
                  Spread(r.keepCheckBytes, "%.0f [%.0f-%.0f]").c_str());
    if (!r.baseStatus.empty()) {
      const Samples statusRatios = Ratios(r.oursStatus, r.baseStatus);
      const auto [dLow, dHigh] = velmora_bench::MedianInterval(statusRatios);
      std::printf(
          "    base status alone %s; ours/base status alone %.3f [%.2f-%.2f] (each round's ratio: median %.3f, "
          "95 %% interval %.3f-%.3f)\n",
          Spread(r.baseStatus, "%.3f [%.3f-%.3f]").c_str(), Median(r.oursStatus) / Median(r.baseStatus),
          Min(statusRatios), Max(statusRatios), Median(statusRatios), dLow, dHigh);
    }
    if (!r.base.empty()) {
      const Samples timeRatios = Ratios(r.ours, r.base);
      const Samples peakRatios = Ratios(r.oursPeak, r.basePeak);
      std::printf("    base  %s  service's peak memory %s MiB (%s)\n", Spread(r.base, "%.3f [%.3f-%.3f]").c_str(),
                  Spread(r.basePeak, "%.1f [%.1f-%.1f]").c_str(), LibrarianService::BaselineProgram().c_str());
      const auto [dLow, dHigh] = velmora_bench::MedianInterval(timeRatios);
      std::printf(
          "    ours/base time %.3f [%.2f-%.2f] (each round's ratio: median %.3f, 95 %% interval %.3f-%.3f, %zu "
          "rounds), peak memory %.3f [%.2f-%.2f]\n",
          Median(r.ours) / Median(r.base), Min(timeRatios), Max(timeRatios), Median(timeRatios), dLow, dHigh,
          timeRatios.size(), Median(r.oursPeak) / Median(r.basePeak), Min(peakRatios), Max(peakRatios));
    }
    bAllMet = velmora_bench::PrintGoals(r.vecGoals, "    ") && bAllMet;
  }
  return velmora_bench::PrintVerdict(bAllMet);
}

void CleanUp() {
  Fixture& f = TheFixture();
  if (f.spRsync) f.spRsync->Kill();  // a read-only daemon: nothing to lose
  f.spRsync.reset();
  f.CleanUp();
}

}  // namespace

int main(int argc, char** argv) {
  return velmora_bench::RunGoalProgram(
      argc, argv,
      {"install_bench: the fixture could not be made (warehouse, products or rsync daemon)", Prepare,
       [] { return TheFixture().strError; }, PrintTable, CleanUp});
}
