// What a player waits for when a game hands a save to the librarian service, against a floor
// doing the same work plainly, and how soon Quit ends the service while a save is at work.
// Each case runs VELMORA_BENCH_RUNS rounds (5 by default) of its sides, the order turned
// each round, so that a busy machine hits them alike; the table at the end gives each side's
// median and range, the ratio of the medians with the range of each round's ratio, and each
// goal with whether it is met. The program exits with status 1 when a goal is missed or a
// round fails or leaves anything but the game's exact files in the save.
//
// Before each round of every side (not timed) the game's folder is written from the case's
// source tree and flushed to disk (syncfs), as a game's save lies on disk some time before
// it is handed over; every side's timed work starts from that folder.
// Ours: the release service process (velmora_content_librarian, started as a child on its
//   port 11112 in a scratch home, with the product "Game" 1.0 installed through it from the
//   tests' warehouse before the round), the game's folder written to
//   <content root>/.TempSaveLayers/<name> as the game client writes it. Timed from filing
//   the add-save petition (the release's "Bin" layer kept) until a poll (every 10 ms) reads
//   FINISHED: the service has listed the folder, copied each file into the product folder,
//   hashed the copies into the save's chunk list, written its documents, flushed the save to
//   disk, put it in place, recorded it in product.xml and removed the files it took from the
//   game's folder. Every round, the save's folder must hold every file of the source with its
//   bytes (and only those, beside the save's chunk list and document) and the game's folder
//   must be gone. The service's peak resident memory (VmHWM, read once the save is answered)
//   and the lines its log gained during the save are given beside its times.
// Base (only when VELMORA_BENCH_BASELINE_LIBRARIAN names the service program of another
//   build, e.g. of an earlier commit): the same as ours with that program, as a third side in
//   the same rounds; the table gives ours/base for the time, each round's ratio, and the
//   median of those ratios with its 95 % interval (at least 15 rounds give a useful one). No
//   goal.
// Floor: the same work done plainly on one thread, in the scratch folder beside the game's,
//   each folder reached from the one above by its descriptor and a single name: a copy as
//   `cp -a` makes it (each folder made, each file created exclusively, copied in the kernel
//   with copy_file_range and given its source's mode and times), SHA-256 of every copy read
//   back as it is made, one syncfs of the file system, then every file of the game's folder
//   unlinked and its folders removed. Its copy is checked against the source as ours' is. It
//   keeps no document, takes no lock, checks nothing on the way and is not safe against a
//   game that writes meanwhile or a kill: a lower bound, not a design.
// Tools: the same work by the plain tools in a shell, in the same rounds, so that each run
//   checks that the floor is one: `cp -a` of the game's folder beside it, `find -exec
//   sha256sum {} +` over the copy, `sync -f` of the copy's file system, `rm -r` of the
//   game's folder; timed from the shell's start until it has ended, its copy checked as the
//   floor's is.
//
// Cases and goals, on the medians of the rounds (all in one run):
//   save_large: VELMORA_BENCH_LARGE_MB (200) MiB in VELMORA_BENCH_LARGE_FILES (2,000) files in
//               20 folders, half random and half compressible bytes per file; goals: ours <=
//               1.5 x floor; floor <= tools; the log gains at most kMostLogLines lines during
//               a save.
//   save_many:  VELMORA_BENCH_MANY_FILES (100,000) files of 200 to 1,200 bytes in 100
//               folders; goals: ours <= 1.5 x floor; floor <= tools; the log gains at most
//               kMostLogLines lines; the service's peak memory <= 80 MiB.
//   quit_during_save: the many files with one more, "zz/state.dat", which a thread of this
//               program rewrites every millisecond as a game that keeps saving would, so the
//               service's copy of it never settles. Each round the save is filed, its
//               petition forgotten and Quit asked after a delay that turns with the round
//               (0.1, 0.5, 1.5 and 4 s: while the folder is listed, while its files are
//               copied, while the rewritten file is waited for); timed from the answer that
//               says the service will quit until its process has ended. Goal: the longest
//               round <= 2 s. No floor.
//   quit_beside_disk_writer: Quit during the copies of a save of VELMORA_BENCH_QUIT_FILES
//               (20,000) files of 200 to 1,200 bytes in 100 folders, beside a disk writer: a
//               child (a fork of this program) that writes VELMORA_BENCH_WRITER_MB (6,144) MiB
//               into a file of the scratch folder, 1 MiB at a time, fsyncs it, empties it and
//               starts over until it is killed, as `dd conv=fsync` of a few GB run again and
//               again would; it has written its first GiB before the round's timed work
//               begins, and runs until the side has ended. Each side waits (polling every
//               10 ms) until its copy holds three quarters of the game's folders, and is then
//               asked to end.
//               Ours: the service as in save_many; the save is filed, its petition forgotten
//               at that point and Quit asked; timed from the answer that says the service
//               will quit until its process has ended. Every round, the game's folder must
//               still hold the source's files with their bytes, no save may be recorded, and
//               the writer must still be writing.
//               Floor: `cp -a` of the game's folder into the scratch folder, sent SIGTERM at
//               that point (which ends it at once, wherever it is); timed from the signal
//               until its process has ended: what it takes any process that copies beside
//               that writer to end. Goal: ours' longest round <= 2 s.
//   quit_while_hashing_large_file: a save of one file of VELMORA_BENCH_QUIT_LARGE_MB (4,096)
//               MiB (the game's folder holds a second name of the source's file, so it takes
//               no room of its own). Each round the save is filed and, once the service's copy
//               of the file holds all its bytes (polled every 10 ms), its petition forgotten
//               and Quit asked while the copy is hashed (which takes seconds); timed from the
//               answer that says the service will quit until its process has ended. Every
//               round, the game's file must still be there and no save may be recorded. Goal:
//               the longest round <= 2 s. No floor.
// The goals say what the product is for (a save costs about what copying, hashing and
// flushing the files costs anyway; a quit is not held up by a save), not how fast it is today.
// Scratch files go to VELMORA_BENCH_DIR, else the system's temporary folder (the save and its
// floor on one file system: both flush the same disk), and stay there when VELMORA_BENCH_KEEP
// is set. Uses port 11112: run it under `flock /tmp/velmora_port_11112.lock` (scripts/bench.sh
// does).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_environment.h"
#include "bench/bench_goals.h"
#include "bench/installed_tree.h"
#include "bench/librarian_bench_fixture.h"
#include "bench/librarian_service.h"
#include "bench/sample_content.h"
#include "bench/sample_median.h"
#include "core/model/playable_desc.h"
#include "core/model/save_playable_desc.h"
#include "core/model/vl_version.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_user.h"
#include "platform/child_program.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using velmora_bench::CountFromEnv;
using velmora_bench::Goal;
using velmora_bench::LibrarianService;
using velmora_bench::MakeContent;
using velmora_bench::Max;
using velmora_bench::Median;
using velmora_bench::Min;
using velmora_bench::Ratios;
using velmora_bench::SameBytes;
using velmora_bench::Samples;
using velmora_bench::SecondsSince;
using velmora_bench::Spread;
using velmora_bench::WriteBytes;

constexpr const char* kProduct = "Game";
constexpr const char* kVersion = "1.0";
// The lines a save may add to the service's log, whatever its number of files: the
// petition's, the plan's steps and the documents written.
constexpr size_t kMostLogLines = 100;
// How long a round may wait for the service before it counts as failed.
constexpr auto kRoundBound = 600s;

struct Fixture : velmora_bench::LibrarianBenchFixture {
  Json built;
  fs::path large, many, quit, quitLarge;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

bool Fail(const std::string& strWhy) { return TheFixture().Fail(strWhy); }

// nFiles files in nFolders folders, each between uMin and uMax bytes.
void MakeTree(const fs::path& root, std::mt19937_64& rng, size_t nFiles, size_t nFolders, size_t uMin, size_t uMax) {
  for (size_t i = 0; i < nFiles; ++i)
    WriteBytes(root / std::string("d").append(std::to_string(i % nFolders)) /
                   std::string("f").append(std::to_string(i)).append(".dat"),
               MakeContent(rng, uMin + rng() % (uMax - uMin + 1)));
}

// A file of uMiB MiB: one MiB of random bytes written again and again (what it holds costs
// its hashing nothing more or less).
bool WriteLargeFile(const fs::path& file, std::mt19937_64& rng, size_t uMiB) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const std::string strBlock = MakeContent(rng, 1 << 20);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; out && i < uMiB; ++i) out.write(strBlock.data(), static_cast<std::streamsize>(strBlock.size()));
  out.close();
  return !ec && static_cast<bool>(out);
}

// Every regular file below root, relative to it.
std::vector<fs::path> FilesBelow(const fs::path& root) {
  std::vector<fs::path> vec;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) vec.push_back(fs::relative(e.path(), root));
  return vec;
}

// The first way copy differs from source (a file missing, other bytes, a file too many
// beside the names in vecExtra), or empty when it holds exactly the source's files.
std::string FirstDifference(const fs::path& source, const fs::path& copy, const std::vector<std::string>& vecExtra) {
  const std::vector<fs::path> vecFiles = FilesBelow(source);
  for (const fs::path& rel : vecFiles)
    if (!SameBytes(source / rel, copy / rel)) return rel.string() + ": missing or other bytes";
  const std::vector<fs::path> vecCopied = FilesBelow(copy);
  if (vecCopied.size() != vecFiles.size() + vecExtra.size())
    return std::to_string(vecCopied.size()) + " files, " + std::to_string(vecFiles.size() + vecExtra.size()) +
           " expected";
  for (const std::string& strExtra : vecExtra)
    if (!fs::is_regular_file(copy / strExtra)) return strExtra + ": missing";
  return std::string();
}

// Flushes the file system that holds the folder: what was written before is on disk.
bool FlushFileSystemOf(const fs::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool bOk = syncfs(fd) == 0;
  close(fd);
  return bOk;
}

// The game's folder written from the source, folders and files, and flushed (not timed).
bool WriteGameFolder(const fs::path& source, const fs::path& game) {
  std::error_code ec;
  fs::create_directories(game.parent_path(), ec);
  fs::copy(source, game, fs::copy_options::recursive, ec);
  if (ec) return Fail("the game's folder could not be written: " + ec.message());
  return FlushFileSystemOf(game) || Fail("the game's folder could not be flushed");
}

// ---- The floor ----
// Every folder is reached from the descriptor of the one above by a single name, as `cp`,
// `find` and `rm` reach them: no path is looked up from the root again, and no entry is
// looked at beyond what its folder's listing says of it.

struct PlainEntry {
  std::string strName;
  bool bFolder = false;
  uint64_t uInode = 0;
};

// What the folder open as fd holds, without "." and "..". The descriptor stays the caller's.
bool ListPlainly(int fd, std::vector<PlainEntry>& rOut) {
  rOut.clear();
  const int fdList = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdList < 0) return false;
  DIR* pDir = fdopendir(fdList);
  if (pDir == nullptr) {
    close(fdList);
    return false;
  }
  bool bOk = true;
  for (;;) {
    errno = 0;
    const dirent* pEntry = readdir(pDir);
    if (pEntry == nullptr) {
      bOk = errno == 0;
      break;
    }
    const std::string_view strName(pEntry->d_name);
    if (strName == "." || strName == "..") continue;
    bool bFolder = pEntry->d_type == DT_DIR;
    struct stat st {};
    if (pEntry->d_type == DT_UNKNOWN) {
      bOk = fstatat(fd, pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!bOk) break;
      bFolder = S_ISDIR(st.st_mode);
    }
    rOut.push_back({std::string(strName), bFolder, static_cast<uint64_t>(pEntry->d_ino)});
  }
  closedir(pDir);
  return bOk;
}

// SHA-256 of what the descriptor holds, read from its start.
class PlainHasher {
 public:
  PlainHasher() : m_spContext(EVP_MD_CTX_new(), EVP_MD_CTX_free), m_vecBuffer(256 * 1024) {}
  bool Hash(int fd) {
    bool bOk = EVP_DigestInit_ex(m_spContext.get(), EVP_sha256(), nullptr) == 1;
    for (off_t nAt = 0; bOk;) {
      const ssize_t n = pread(fd, m_vecBuffer.data(), m_vecBuffer.size(), nAt);
      if (n <= 0) {
        bOk = n == 0;
        break;
      }
      bOk = EVP_DigestUpdate(m_spContext.get(), m_vecBuffer.data(), static_cast<size_t>(n)) == 1;
      nAt += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int uLength = 0;
    return bOk && EVP_DigestFinal_ex(m_spContext.get(), digest, &uLength) == 1;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_spContext;
  std::vector<char> m_vecBuffer;
};

// Copies one file as `cp -a` does (made exclusively, its bytes copied in the kernel, its
// source's mode and times given), then hashes the copy, read back.
bool CopyFilePlainly(int fdFrom, int fdTo, const char* szName, PlainHasher& rHasher) {
  const int fdIn = openat(fdFrom, szName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fdIn < 0) return false;
  struct stat st {};
  bool bOk = fstat(fdIn, &st) == 0;
  const int fdOut = bOk ? openat(fdTo, szName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  bOk = fdOut >= 0;
  off_t nLeft = bOk ? st.st_size : 0;
  while (bOk && nLeft > 0) {
    const ssize_t n = copy_file_range(fdIn, nullptr, fdOut, nullptr, static_cast<size_t>(nLeft), 0);
    bOk = n > 0;
    nLeft -= n;
  }
  if (bOk) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    bOk = fchmod(fdOut, st.st_mode & 07777) == 0 && futimens(fdOut, times) == 0 && rHasher.Hash(fdOut);
  }
  if (fdOut >= 0 && close(fdOut) != 0) bOk = false;
  close(fdIn);
  return bOk;
}

bool CopyFolderPlainly(int fdFrom, int fdTo, PlainHasher& rHasher) {
  std::vector<PlainEntry> vecEntries;
  if (!ListPlainly(fdFrom, vecEntries)) return false;
  for (const PlainEntry& e : vecEntries) {
    const char* szName = e.strName.c_str();
    if (!e.bFolder) {
      if (!CopyFilePlainly(fdFrom, fdTo, szName, rHasher)) return false;
      continue;
    }
    if (mkdirat(fdTo, szName, 0755) != 0) return false;
    const int fdSubFrom = openat(fdFrom, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int fdSubTo = openat(fdTo, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool bOk = fdSubFrom >= 0 && fdSubTo >= 0 && CopyFolderPlainly(fdSubFrom, fdSubTo, rHasher);
    if (fdSubFrom >= 0) close(fdSubFrom);
    if (fdSubTo >= 0) close(fdSubTo);
    if (!bOk) return false;
  }
  return true;
}

// Makes `to` (which must not exist) a copy of the folder `from`, every copy hashed.
bool CopyAndHashTreePlainly(const fs::path& from, const fs::path& to) {
  if (mkdir(to.c_str(), 0755) != 0) return false;
  const int fdFrom = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int fdTo = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  PlainHasher objHasher;
  const bool bOk = fdFrom >= 0 && fdTo >= 0 && CopyFolderPlainly(fdFrom, fdTo, objHasher);
  if (fdFrom >= 0) close(fdFrom);
  if (fdTo >= 0) close(fdTo);
  return bOk;
}

// Unlinks every file below the folder szName of the folder open as fdParent, each folder
// after what it holds, the folder itself last. The entries go in the order of their inodes,
// as `rm` orders those of a very large folder, so that the inode table is written in order.
bool RemoveFolderPlainly(int fdParent, const char* szName) {
  const int fd = openat(fdParent, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<PlainEntry> vecEntries;
  bool bOk = ListPlainly(fd, vecEntries);
  std::sort(vecEntries.begin(), vecEntries.end(),
            [](const PlainEntry& a, const PlainEntry& b) { return a.uInode < b.uInode; });
  for (size_t i = 0; bOk && i < vecEntries.size(); ++i) {
    const char* szEntry = vecEntries[i].strName.c_str();
    bOk = vecEntries[i].bFolder ? RemoveFolderPlainly(fd, szEntry) : unlinkat(fd, szEntry, 0) == 0;
  }
  close(fd);
  return bOk && unlinkat(fdParent, szName, AT_REMOVEDIR) == 0;
}

bool RemoveTreePlainly(const fs::path& folder) {
  const int fdParent = open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdParent < 0) return false;
  const bool bOk = RemoveFolderPlainly(fdParent, folder.filename().c_str());
  close(fdParent);
  return bOk;
}

// ---- Ours ----

fs::path ProductDir(const fs::path& home) { return LibrarianService::ContentRootIn(home) / kProduct; }

// A save of 1.0's game in the folder, keeping its "Bin" layer.
CSavePlayableDesc SaveOf(const fs::path& home, const fs::path& game) {
  const Json& built = TheFixture().built;
  CSavePlayableDesc::LayerDirSet setKept;
  for (const Json& layer : built["layers"])
    if (layer["name"] == "Bin")
      setKept.insert(CBWString((ProductDir(home) / layer["hash"].get<std::string>().substr(0, 32)).c_str()));
  const CBWString strRunning(built["playable_hash"].get<std::string>().c_str());
  const CPlayableDesc objPlayable(CBWString(kProduct), CVLVersion(CBWString(kVersion)), CBWString(),
                                  CBWString("player"), PLAYABLE_TYPE_SAVE, CBWString("slot"),
                                  CVLVersion(CBWString("1.0")));
  return CSavePlayableDesc(objPlayable, CBWString(), strRunning, strRunning, CBWString(game.c_str()), setKept,
                           CBWString(), CBWString(), CBWString());
}

size_t LineCount(const fs::path& file) {
  std::ifstream in(file);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// A fresh home with the game installed through a service that runs on, and the game's
// folder in its content root (not timed).
bool PrepareOurs(const std::string& strProgram, const fs::path& source, fs::path& rHome, fs::path& rGame) {
  Fixture& f = TheFixture();
  rHome = f.NextScratch("home");
  // Written first: the service ends by itself once idle for a while.
  rGame = LibrarianService::ContentRootIn(rHome) / ".TempSaveLayers" / "slot";
  if (!WriteGameFolder(source, rGame) || !f.StartServiceIn(rHome, strProgram)) return false;
  return f.InstallThroughService(kProduct, kVersion) ||
         Fail("the game's install through the service failed (" + rHome.string() + ")");
}

// ---- The cases ----

struct CaseResult {
  Samples floor, tools, ours, oursPeak, oursLogLines, quit, quitFloor;
  // The same save by the baseline service (VELMORA_BENCH_BASELINE_LIBRARIAN), when given.
  Samples base, basePeak, baseLogLines;
  std::vector<Goal> vecGoals;
};

std::map<std::string, CaseResult>& Results() {
  static std::map<std::string, CaseResult> results;
  return results;
}

bool RunFloor(const fs::path& source, CaseResult& result) {
  const fs::path base = TheFixture().NextScratch("floor");
  const fs::path game = base / "game";
  const fs::path copy = base / "copy";
  if (!WriteGameFolder(source, game)) return false;
  const auto tp = Clock::now();
  if (!CopyAndHashTreePlainly(game, copy)) return Fail("the floor's copy or hashing failed");
  if (!FlushFileSystemOf(copy)) return Fail("the floor's flush failed");
  if (!RemoveTreePlainly(game)) return Fail("the floor's removal failed");
  result.floor.push_back(SecondsSince(tp));
  const std::string strDifference = FirstDifference(source, copy, {});
  if (!strDifference.empty()) return Fail("the floor's copy differs from the game's files: " + strDifference);
  velmora_bench::RemoveUnlessKept(base);
  return true;
}

// The same work by the plain tools, one after the other as a shell runs them (see the header).
bool RunTools(const fs::path& source, CaseResult& result) {
  const fs::path base = TheFixture().NextScratch("tools");
  const fs::path game = base / "game";
  const fs::path copy = base / "copy";
  if (!WriteGameFolder(source, game)) return false;
  static const std::string kScript =
      "cp -a -- \"$1\" \"$2\" && find \"$2\" -type f -exec sha256sum -- {} + >/dev/null && sync -f \"$2\" && "
      "rm -r -- \"$1\"";
  platform::CChildProgram::Streams objStreams;
  objStreams.strOutputFile = "/dev/null";
  int nError = 0;
  const auto tp = Clock::now();
  std::unique_ptr<platform::CChildProgram> spTools =
      platform::CChildProgram::Start("sh", {"-c", kScript, "sh", game.string(), copy.string()}, objStreams, nError);
  if (!spTools) return Fail("the plain tools could not be started");
  const std::optional<int> exitStatus =
      spTools->WaitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(kRoundBound));
  const double dSeconds = SecondsSince(tp);
  if (exitStatus != std::optional<int>(0)) {
    if (!exitStatus) spTools->Kill();
    return Fail("the plain tools failed or did not end");
  }
  result.tools.push_back(dSeconds);
  const std::string strDifference = FirstDifference(source, copy, {});
  if (!strDifference.empty()) return Fail("the plain tools' copy differs from the game's files: " + strDifference);
  if (fs::exists(game)) return Fail("the plain tools left the game's folder");
  velmora_bench::RemoveUnlessKept(base);
  return true;
}

// One save by a service program, its time, peak memory and log lines added to the lists.
bool RunService(const std::string& strProgram, const fs::path& source, Samples& rTimes, Samples& rPeaks,
                Samples& rLogLines) {
  Fixture& f = TheFixture();
  fs::path home;
  fs::path game;
  if (!PrepareOurs(strProgram, source, home, game)) return false;
  const size_t nLinesBefore = LineCount(home / "librarian.log");
  const CLibrarianUserPtr spUser = CLibrarianUser::CreateForClient(-1);
  int nToken = -1;
  const auto tp = Clock::now();
  if (!spUser || !spUser->PetitionAddSavePlayable(&nToken, SaveOf(home, game)))
    return Fail("the save could not be filed");
  CChangePlanStatus objStatus;
  const auto tpEnd = tp + kRoundBound;
  while (Clock::now() < tpEnd) {
    if (!spUser->RequestPetitionStatus(nToken, &objStatus)) return Fail("the save's status could not be read");
    if (objStatus.GetState() == CHANGE_STATE_FINISHED || objStatus.GetState() == CHANGE_STATE_ERROR) break;
    std::this_thread::sleep_for(velmora_bench::kPetitionPollInterval);
  }
  const double dSeconds = SecondsSince(tp);
  spUser->RequestPetitionForget(nToken);
  const double dPeak = f.spService->PeakMemoryMiB();
  const size_t nLines = LineCount(home / "librarian.log") - nLinesBefore;
  f.StopService();
  if (objStatus.GetState() != CHANGE_STATE_FINISHED)
    return Fail("the save through the service did not finish (" + home.string() + ")");
  const std::string strHash(objStatus.GetNewPlayableHash().c_str());
  const fs::path saved = ProductDir(home) / ".savelayers" / strHash.substr(0, std::min<size_t>(32, strHash.size()));
  const std::string strDifference = FirstDifference(source, saved, {"chunks.xml", "product_save.xml"});
  if (!strDifference.empty())
    return Fail("the save differs from the game's files: " + strDifference + " (" + home.string() + ")");
  if (fs::exists(game)) return Fail("the game's folder is still there (" + home.string() + ")");
  rTimes.push_back(dSeconds);
  rPeaks.push_back(dPeak);
  rLogLines.push_back(static_cast<double>(nLines));
  velmora_bench::RemoveUnlessKept(home);
  return true;
}

bool RunOurs(const fs::path& source, CaseResult& result) {
  return RunService(VELMORA_CONTENT_LIBRARIAN, source, result.ours, result.oursPeak, result.oursLogLines);
}

bool RunBaseline(const fs::path& source, CaseResult& result) {
  return RunService(LibrarianService::BaselineProgram(), source, result.base, result.basePeak, result.baseLogLines);
}

// Rewrites the file every millisecond until told to stop, as a game that keeps saving.
class Rewriter {
 public:
  explicit Rewriter(fs::path file) : m_file(std::move(file)), m_thread([this] { Run(); }) {}
  ~Rewriter() {
    m_bStop = true;
    m_thread.join();
  }

 private:
  void Run() {
    for (uint64_t n = 0; !m_bStop; ++n) {
      std::ofstream(m_file, std::ios::binary | std::ios::trunc) << "position=" << n << "\n";
      std::this_thread::sleep_for(1ms);
    }
  }
  fs::path m_file;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

bool RunQuit(const fs::path& source, size_t nRound, CaseResult& result) {
  Fixture& f = TheFixture();
  static const std::chrono::milliseconds kDelays[] = {100ms, 500ms, 1500ms, 4000ms};
  fs::path home;
  fs::path game;
  if (!PrepareOurs(VELMORA_CONTENT_LIBRARIAN, source, home, game)) return false;
  fs::create_directories(game / "zz");
  Rewriter objGame(game / "zz" / "state.dat");
  const CLibrarianUserPtr spUser = CLibrarianUser::CreateForClient(-1);
  int nToken = -1;
  if (!spUser || !spUser->PetitionAddSavePlayable(&nToken, SaveOf(home, game)))
    return Fail("the save could not be filed");
  std::this_thread::sleep_for(kDelays[nRound % std::size(kDelays)]);
  spUser->RequestPetitionForget(nToken);
  bool bWillQuit = false;
  if (!spUser->RequestQuit(&bWillQuit) || !bWillQuit) return Fail("the service did not take the quit");
  const auto tp = Clock::now();
  const bool bEnded = f.spService->WaitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(kRoundBound));
  result.quit.push_back(SecondsSince(tp));
  f.StopService();
  if (!bEnded) return Fail("the service did not end after the quit (" + home.string() + ")");
  velmora_bench::RemoveUnlessKept(home);
  return true;
}

// ---- Quit beside a disk writer ----

// Other programs' disk work: a fork of this program that writes the file until it is killed
// (see the header). The child calls only write, fsync, ftruncate, lseek and _exit, which are
// safe in the fork of a process with threads.
class DiskWriter {
 public:
  static constexpr size_t kBlock = 1 << 20;
  // What it has written before the disk counts as busy.
  static constexpr size_t kBlocksBeforeBusy = 1024;

  // Starts the child and waits until it has written its first GiB: the disk is busy. False
  // with the reason in rStrWhy.
  bool Start(const fs::path& file, std::string& rStrWhy) {
    const size_t nBlocks = CountFromEnv("VELMORA_BENCH_WRITER_MB", 6144);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return (rStrWhy = "the disk writer's file could not be made"), false;
    std::vector<char> vecBlock(kBlock, 'w');
    int nError = 0;
    m_spChild = platform::CChildProgram::StartMadeBy(
        {},
        [&](int, int& rnPid) {
          rnPid = fork();
          if (rnPid < 0) return errno;
          if (rnPid == 0) Write(fd, vecBlock.data(), nBlocks);
          return 0;
        },
        nError);
    close(fd);
    if (!m_spChild) return (rStrWhy = "the disk writer could not be started"), false;
    const auto tpEnd = Clock::now() + 120s;
    std::error_code ec;
    while (Clock::now() < tpEnd && IsWriting() && fs::file_size(file, ec) < kBlock * kBlocksBeforeBusy)
      std::this_thread::sleep_for(10ms);
    if (IsWriting() && !ec) return true;
    rStrWhy = "the disk writer stopped or did not get going";
    return false;
  }
  // Whether the child is still at work (it ends only when its writes fail).
  bool IsWriting() { return m_spChild && !m_spChild->WaitForExit(0ms).has_value(); }
  ~DiskWriter() {
    if (m_spChild) m_spChild->Kill();
  }

 private:
  [[noreturn]] static void Write(int fd, const char* pBlock, size_t nBlocks) {
    for (;;) {
      for (size_t n = 0; n < nBlocks; ++n)
        if (write(fd, pBlock, kBlock) != static_cast<ssize_t>(kBlock)) _exit(1);
      if (fsync(fd) != 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) _exit(1);
    }
  }
  std::unique_ptr<platform::CChildProgram> m_spChild;
};

// Whether the petition has ended (FINISHED or ERROR), or its status can no longer be read.
bool HasPetitionEnded(CLibrarianUser& rUser, int nToken) {
  CChangePlanStatus objStatus;
  return !rUser.RequestPetitionStatus(nToken, &objStatus) || objStatus.GetState() == CHANGE_STATE_FINISHED ||
         objStatus.GetState() == CHANGE_STATE_ERROR;
}

// Waits until the copy (found by fnCopy each time, empty until it exists) holds more than
// three quarters of the source's folders, each made as its copying begins, or fnGone says
// the copy has ended; whether it got there.
bool AwaitMostCopied(const fs::path& source, const std::function<fs::path()>& fnCopy,
                     const std::function<bool()>& fnGone) {
  size_t nFolders = 0;
  for (const auto& e : fs::directory_iterator(source)) nFolders += e.is_directory() ? 1 : 0;
  const auto tpEnd = Clock::now() + kRoundBound;
  while (Clock::now() < tpEnd && !fnGone()) {
    const fs::path copy = fnCopy();
    std::error_code ec;
    size_t nMade = 0;
    for (fs::directory_iterator it(copy, ec), end; !copy.empty() && !ec && it != end; it.increment(ec)) ++nMade;
    if (nMade > nFolders * 3 / 4) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The folder a save is put together in, in the product folder; empty while there is none.
fs::path NewSaveFolder(const fs::path& home) {
  std::error_code ec;
  for (fs::directory_iterator it(ProductDir(home), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(".new-save-", 0) == 0) return it->path();
  return fs::path();
}

bool RunQuitBesideWriter(const fs::path& source, CaseResult& result) {
  Fixture& f = TheFixture();
  fs::path home;
  fs::path game;
  if (!PrepareOurs(VELMORA_CONTENT_LIBRARIAN, source, home, game)) return false;
  DiskWriter objWriter;
  std::string strWhy;
  if (!objWriter.Start(home / "disk-writer.dat", strWhy)) return Fail(strWhy);
  const CLibrarianUserPtr spUser = CLibrarianUser::CreateForClient(-1);
  int nToken = -1;
  if (!spUser || !spUser->PetitionAddSavePlayable(&nToken, SaveOf(home, game)))
    return Fail("the save could not be filed");
  const bool bCopying = AwaitMostCopied(
      source, [&] { return NewSaveFolder(home); }, [&] { return HasPetitionEnded(*spUser, nToken); });
  if (!bCopying) return Fail("the save's copies were not seen under way (" + home.string() + ")");
  spUser->RequestPetitionForget(nToken);
  bool bWillQuit = false;
  if (!spUser->RequestQuit(&bWillQuit) || !bWillQuit) return Fail("the service did not take the quit");
  const auto tp = Clock::now();
  const bool bEnded = f.spService->WaitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(kRoundBound));
  const double dSeconds = SecondsSince(tp);
  const bool bWriting = objWriter.IsWriting();
  f.StopService();
  if (!bEnded) return Fail("the service did not end after the quit (" + home.string() + ")");
  if (!bWriting) return Fail("the disk writer stopped before the service ended");
  const std::string strDifference = FirstDifference(source, game, {});
  if (!strDifference.empty())
    return Fail("the game's folder lost its files at the quit: " + strDifference + " (" + home.string() + ")");
  std::error_code ec;
  if (!fs::is_empty(ProductDir(home) / ".savelayers", ec) && !ec)
    return Fail("a save was put in place despite the quit (" + home.string() + ")");
  result.quit.push_back(dSeconds);
  velmora_bench::RemoveUnlessKept(home);
  return true;
}

bool RunQuitFloor(const fs::path& source, CaseResult& result) {
  const fs::path base = TheFixture().NextScratch("quit-floor");
  const fs::path game = base / "game";
  const fs::path copy = base / "copy";
  if (!WriteGameFolder(source, game)) return false;
  DiskWriter objWriter;
  std::string strWhy;
  if (!objWriter.Start(base / "disk-writer.dat", strWhy)) return Fail(strWhy);
  int nError = 0;
  platform::CChildProgram::Streams objStreams;
  objStreams.strOutputFile = "/dev/null";
  std::unique_ptr<platform::CChildProgram> spCopy =
      platform::CChildProgram::Start("cp", {"-a", game.string(), copy.string()}, objStreams, nError);
  if (!spCopy) return Fail("the floor's cp could not be started");
  if (!AwaitMostCopied(
          source, [&] { return copy; }, [&] { return spCopy->WaitForExit(0ms).has_value(); }))
    return Fail("the floor's copy was not seen under way");
  kill(spCopy->Pid(), SIGTERM);
  const auto tp = Clock::now();
  const bool bEnded =
      spCopy->WaitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(kRoundBound)).has_value();
  const double dSeconds = SecondsSince(tp);
  if (!bEnded) return Fail("the floor's cp did not end after SIGTERM");
  if (!objWriter.IsWriting()) return Fail("the disk writer stopped before the floor's cp ended");
  result.quitFloor.push_back(dSeconds);
  velmora_bench::RemoveUnlessKept(base);
  return true;
}

// ---- Quit while one large file is hashed ----

// Waits until the save's copy of the file strName holds uSize bytes (its hashing comes next)
// or fnGone says the save has ended; whether it got there.
bool AwaitWholeCopy(const fs::path& home, const std::string& strName, uintmax_t uSize,
                    const std::function<bool()>& fnGone) {
  const auto tpEnd = Clock::now() + kRoundBound;
  while (Clock::now() < tpEnd && !fnGone()) {
    const fs::path copy = NewSaveFolder(home);
    std::error_code ec;
    if (!copy.empty() && fs::file_size(copy / strName, ec) == uSize && !ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool RunQuitWhileHashing(const fs::path& source, CaseResult& result) {
  Fixture& f = TheFixture();
  const fs::path home = f.NextScratch("home");
  // Written first: the service ends by itself once idle for a while. A second name of the
  // source's file: the game's folder takes no room of its own.
  const fs::path game = LibrarianService::ContentRootIn(home) / ".TempSaveLayers" / "slot";
  std::error_code ec;
  fs::create_directories(game, ec);
  if (!ec) fs::create_hard_link(source / "big.dat", game / "big.dat", ec);
  if (ec) return Fail("the game's folder could not be made: " + ec.message());
  if (!f.StartServiceIn(home, VELMORA_CONTENT_LIBRARIAN)) return false;
  if (!f.InstallThroughService(kProduct, kVersion))
    return Fail("the game's install through the service failed (" + home.string() + ")");
  const CLibrarianUserPtr spUser = CLibrarianUser::CreateForClient(-1);
  int nToken = -1;
  if (!spUser || !spUser->PetitionAddSavePlayable(&nToken, SaveOf(home, game)))
    return Fail("the save could not be filed");
  const bool bHashing = AwaitWholeCopy(home, "big.dat", fs::file_size(source / "big.dat"),
                                       [&] { return HasPetitionEnded(*spUser, nToken); });
  if (!bHashing) return Fail("the save's copy of the large file was not seen whole (" + home.string() + ")");
  spUser->RequestPetitionForget(nToken);
  bool bWillQuit = false;
  if (!spUser->RequestQuit(&bWillQuit) || !bWillQuit) return Fail("the service did not take the quit");
  const auto tp = Clock::now();
  const bool bEnded = f.spService->WaitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(kRoundBound));
  const double dSeconds = SecondsSince(tp);
  f.StopService();
  if (!bEnded) return Fail("the service did not end after the quit (" + home.string() + ")");
  if (!fs::equivalent(source / "big.dat", game / "big.dat", ec) || ec)
    return Fail("the game's file is gone after the quit (" + home.string() + ")");
  if (!fs::is_empty(ProductDir(home) / ".savelayers", ec) && !ec)
    return Fail("a save was put in place despite the quit (" + home.string() + ")");
  result.quit.push_back(dSeconds);
  velmora_bench::RemoveUnlessKept(home);
  return true;
}

void RunCase(benchmark::State& state, const char* szName, const fs::path& source, double dOursOverFloor,
             double dPeakMiB) {
  Fixture& f = TheFixture();
  const size_t nRounds = CountFromEnv("VELMORA_BENCH_RUNS", 5);
  CaseResult& result = Results()[szName];
  using SideRun = bool (*)(const fs::path&, CaseResult&);
  std::vector<SideRun> vecSides = {RunOurs, RunFloor, RunTools};
  if (!LibrarianService::BaselineProgram().empty()) vecSides.push_back(RunBaseline);
  for (auto _ : state) {
    const auto tp = Clock::now();
    for (size_t nRound = 0; nRound < nRounds; ++nRound) {
      // The order turns each round: each side runs first, in the middle and last alike.
      bool bOk = true;
      for (size_t i = 0; bOk && i < vecSides.size(); ++i)
        bOk = vecSides[(nRound + i) % vecSides.size()](source, result);
      if (!bOk) {
        f.StopService();
        state.SkipWithError(f.strError.c_str());
        result.vecGoals = {{"every round runs and saves the game's exact files: " + f.strError, false}};
        return;
      }
    }
    state.SetIterationTime(SecondsSince(tp));
  }
  char sz[200];
  const double dRatio = Median(result.ours) / Median(result.floor);
  std::snprintf(sz, sizeof sz, "ours <= %.1f x floor (%.2f)", dOursOverFloor, dRatio);
  result.vecGoals.push_back({sz, dRatio <= dOursOverFloor});
  // The floor stands for the plain work only while no plain tool does it faster.
  const double dFloorOverTools = Median(result.floor) / Median(result.tools);
  std::snprintf(sz, sizeof sz, "floor <= the plain tools (%.2f)", dFloorOverTools);
  result.vecGoals.push_back({sz, dFloorOverTools <= 1.0});
  std::snprintf(sz, sizeof sz, "the service's log gains at most %zu lines during a save (%.0f)", kMostLogLines,
                Max(result.oursLogLines));
  result.vecGoals.push_back({sz, Max(result.oursLogLines) <= static_cast<double>(kMostLogLines)});
  if (dPeakMiB > 0) {
    std::snprintf(sz, sizeof sz, "the service's peak memory <= %.0f MiB (%.1f)", dPeakMiB, Median(result.oursPeak));
    result.vecGoals.push_back({sz, Median(result.oursPeak) > 0 && Median(result.oursPeak) <= dPeakMiB});
  }
  state.counters["floor_ms"] = Median(result.floor) * 1e3;
  state.counters["tools_ms"] = Median(result.tools) * 1e3;
  state.counters["ours_ms"] = Median(result.ours) * 1e3;
  state.counters["ours_peak_MiB"] = Median(result.oursPeak);
}

void BM_SaveLarge(benchmark::State& state) { RunCase(state, "save_large", TheFixture().large, 1.5, 0); }
void BM_SaveMany(benchmark::State& state) { RunCase(state, "save_many", TheFixture().many, 1.5, 80); }

// The goal of every quit case: the service ends within 2 s of the answer to its quit.
void AddQuitGoal(benchmark::State& state, CaseResult& result) {
  char sz[200];
  std::snprintf(sz, sizeof sz, "the service ends within 2 s of the answer to its quit (longest %.3f)",
                Max(result.quit));
  result.vecGoals.push_back({sz, Max(result.quit) <= 2.0});
  state.counters["quit_ms_max"] = Max(result.quit) * 1e3;
}

void BM_QuitDuringSave(benchmark::State& state) {
  Fixture& f = TheFixture();
  const size_t nRounds = std::max<size_t>(4, CountFromEnv("VELMORA_BENCH_RUNS", 5));
  CaseResult& result = Results()["quit_during_save"];
  for (auto _ : state) {
    const auto tp = Clock::now();
    for (size_t nRound = 0; nRound < nRounds; ++nRound) {
      if (!RunQuit(f.many, nRound, result)) {
        f.StopService();
        state.SkipWithError(f.strError.c_str());
        result.vecGoals = {{"every round quits: " + f.strError, false}};
        return;
      }
    }
    state.SetIterationTime(SecondsSince(tp));
  }
  AddQuitGoal(state, result);
}

void BM_QuitBesideDiskWriter(benchmark::State& state) {
  Fixture& f = TheFixture();
  const size_t nRounds = CountFromEnv("VELMORA_BENCH_RUNS", 5);
  CaseResult& result = Results()["quit_beside_disk_writer"];
  using SideRun = bool (*)(const fs::path&, CaseResult&);
  const SideRun arrSides[] = {RunQuitBesideWriter, RunQuitFloor};
  for (auto _ : state) {
    const auto tp = Clock::now();
    for (size_t nRound = 0; nRound < nRounds; ++nRound) {
      // The order turns each round, as in the other cases.
      bool bOk = true;
      for (size_t i = 0; bOk && i < std::size(arrSides); ++i)
        bOk = arrSides[(nRound + i) % std::size(arrSides)](f.quit, result);
      if (!bOk) {
        f.StopService();
        state.SkipWithError(f.strError.c_str());
        result.vecGoals = {{"every round quits and keeps the game's files: " + f.strError, false}};
        return;
      }
    }
    state.SetIterationTime(SecondsSince(tp));
  }
  AddQuitGoal(state, result);
  state.counters["floor_ms_max"] = Max(result.quitFloor) * 1e3;
}

void BM_QuitWhileHashingLargeFile(benchmark::State& state) {
  Fixture& f = TheFixture();
  const size_t nRounds = CountFromEnv("VELMORA_BENCH_RUNS", 5);
  CaseResult& result = Results()["quit_while_hashing_large_file"];
  for (auto _ : state) {
    const auto tp = Clock::now();
    for (size_t nRound = 0; nRound < nRounds; ++nRound) {
      if (!RunQuitWhileHashing(f.quitLarge, result)) {
        f.StopService();
        state.SkipWithError(f.strError.c_str());
        result.vecGoals = {{"every round quits and keeps the game's file: " + f.strError, false}};
        return;
      }
    }
    state.SetIterationTime(SecondsSince(tp));
  }
  AddQuitGoal(state, result);
}

BENCHMARK(BM_SaveLarge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveMany)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuitDuringSave)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuitBesideDiskWriter)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuitWhileHashingLargeFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- The program ----

bool Prepare() {
  Fixture& f = TheFixture();
  if (!f.Begin("velmora-save-bench")) return false;
  std::mt19937_64 rng(42);
  const size_t uLargeBytes = CountFromEnv("VELMORA_BENCH_LARGE_MB", 200) << 20;
  const size_t nLargeFiles = CountFromEnv("VELMORA_BENCH_LARGE_FILES", 2000);
  const size_t uMean = std::max<size_t>(2, uLargeBytes / nLargeFiles);
  f.large = f.dir / "src/large";
  MakeTree(f.large, rng, nLargeFiles, 20, uMean / 2, uMean * 3 / 2);
  f.many = f.dir / "src/many";
  MakeTree(f.many, rng, CountFromEnv("VELMORA_BENCH_MANY_FILES", 100000), 100, 200, 1200);
  f.quit = f.dir / "src/quit";
  MakeTree(f.quit, rng, CountFromEnv("VELMORA_BENCH_QUIT_FILES", 20000), 100, 200, 1200);
  f.quitLarge = f.dir / "src/quit_large";
  if (!WriteLargeFile(f.quitLarge / "big.dat", rng, CountFromEnv("VELMORA_BENCH_QUIT_LARGE_MB", 4096)))
    return Fail("the large file could not be written");
  // The game's release: one small layer the saves keep.
  WriteBytes(f.dir / "src/game/Bin/game.bin", MakeContent(rng, 4096));
  f.spWarehouse = std::make_unique<velmora_test::TestWarehouse>(f.dir / "tw");
  if (!f.spWarehouse->Start()) return Fail("the warehouse did not start");
  f.built = f.spWarehouse->Build(f.dir / "src/game", kProduct, kVersion, "main", "");
  return f.built.is_object() || Fail("the game's release could not be built");
}

bool PrintTable() {
  bool bAllMet = true;
  std::printf("\nEach side's median time over the rounds [range] (s), the ratio of the medians [each round's]:\n");
  for (auto& [strName, r] : Results()) {
    std::printf("  %s\n", strName.c_str());
    if (!r.ours.empty()) {
      const Samples ratios = Ratios(r.ours, r.floor);
      const Samples toolRatios = Ratios(r.floor, r.tools);
      std::printf("    floor %s\n", Spread(r.floor, "%.3f [%.3f-%.3f]").c_str());
      std::printf("    tools %s  floor/tools %.2f [%.2f-%.2f], ours/tools %.2f\n",
                  Spread(r.tools, "%.3f [%.3f-%.3f]").c_str(), Median(r.floor) / Median(r.tools), Min(toolRatios),
                  Max(toolRatios), Median(r.ours) / Median(r.tools));
      std::printf("    ours  %s  service's peak memory %s MiB  log lines per save %s\n",
                  Spread(r.ours, "%.3f [%.3f-%.3f]").c_str(), Spread(r.oursPeak, "%.1f [%.1f-%.1f]").c_str(),
                  Spread(r.oursLogLines, "%.0f [%.0f-%.0f]").c_str());
      std::printf("    ours/floor %.2f [%.2f-%.2f]\n", Median(r.ours) / Median(r.floor), Min(ratios), Max(ratios));
      if (!r.base.empty()) {
        const Samples baseRatios = Ratios(r.ours, r.base);
        std::printf("    base  %s  service's peak memory %s MiB  log lines per save %s (%s)\n",
                    Spread(r.base, "%.3f [%.3f-%.3f]").c_str(), Spread(r.basePeak, "%.1f [%.1f-%.1f]").c_str(),
                    Spread(r.baseLogLines, "%.0f [%.0f-%.0f]").c_str(), LibrarianService::BaselineProgram().c_str());
        std::printf("    ours/base %.2f [%.2f-%.2f], base/floor %.2f\n", Median(r.ours) / Median(r.base),
                    Min(baseRatios), Max(baseRatios), Median(r.base) / Median(r.floor));
        const auto [dLow, dHigh] = velmora_bench::MedianInterval(baseRatios);
        std::printf("    ours/base per round: median %.3f, its 95 %% interval [%.3f-%.3f] (%zu rounds)\n",
                    Median(baseRatios), dLow, dHigh, baseRatios.size());
      }
    }
    if (!r.quit.empty()) {
      std::printf("    from the quit's answer to the service's end:");
      for (const double d : r.quit) std::printf(" %.3f", d);
      std::printf(" s\n");
    }
    if (!r.quitFloor.empty()) {
      std::printf("    floor, from SIGTERM to cp's end:");
      for (const double d : r.quitFloor) std::printf(" %.3f", d);
      std::printf(" s\n");
    }
    bAllMet = velmora_bench::PrintGoals(r.vecGoals, "    ") && bAllMet;
  }
  return velmora_bench::PrintVerdict(bAllMet);
}

}  // namespace

int main(int argc, char** argv) {
  return velmora_bench::RunGoalProgram(
      argc, argv,
      {"save_bench: the fixture could not be made (warehouse, trees or release)", Prepare,
       [] { return TheFixture().strError; }, PrintTable, [] { TheFixture().CleanUp(); }});
}
