// What an update that waits for a running game costs the machine: the processor time the
// librarian service spends while an authorized update is held back by a game's PLAY locks,
// against the same service with the game alone. Each round runs in a scratch home:
//
// Ours: the release service process (velmora_content_librarian, started as a child on its
//   port 11112, the proxy resolver on as shipped) with product "Waiting" 1.0 installed
//   through it: a layer of VELMORA_BENCH_WAIT_FILES (3,000) small files of 100 to 400
//   bytes. A game's play petition for 1.0's playable is filed and polled every second with
//   no warehouse, as the game client does, until it reads IN_PROGRESS; then an authorized
//   update to 2.0 (20 of the files changed) is filed and polled every second, as the update
//   page does, until it reads BLOCKED. Measured over VELMORA_BENCH_WAIT_SECONDS (5) while both are
//   polled: the service's processor time (user and system, from /proc/<pid>/stat) over the
//   wall time, the warehouse requests (counted by the tests' warehouse), the state changes
//   the service logs, and the update's status at every poll. Then the game ends (its
//   petition forgotten) and the update must finish, installing 2.0's files, within 120 s;
//   the time it took is reported (the update's status is read once a second).
// Floor: the same service in the same round, with the play petition alone, measured over
//   the same time just before the update is filed.
//
// Goals: the service waiting takes under 10 % of one core (the median of the rounds);
// in every round, while waiting, no warehouse request, no state change logged and the
// update BLOCKED at every poll, and the update done after the game ends. The program exits
// with status 1 when a goal is missed or a round fails.
//
// Rounds: VELMORA_BENCH_RUNS (3). The tests' own warehouse (tests/support/test_warehouse.py)
// serves the product; scratch files go to VELMORA_BENCH_DIR, else the system's temporary
// folder, and stay there when VELMORA_BENCH_KEEP is set. Uses port 11112: run it under
// `flock /tmp/velmora_port_11112.lock` (scripts/bench.sh does).
//
// Last measured (release build, 8-core machine shared with other work, 3 rounds of 5 s, two
// runs): floor 0.2 and 0.4 % of one core, ours 0.4 and 0.6 % [0.2-0.6]; while waiting no
// warehouse request, no state change and BLOCKED at every poll; the update done at the first
// poll after the game ended. All goals met. The service as it was before its plans waited
// for locks, in runs interleaved with those: ours 14.8 and 16.6 % [14.6-18.6] of one core,
// 124 to 129 state changes logged in 5 s (the update going round BLOCKED, UNKNOWN,
// READY_TO_START, IN_PROGRESS about eight times a second, each round a diff of the 3,000
// files; the wanted layers kept their chunk lists, so no manifest was asked for again), and
// other states than BLOCKED read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_environment.h"
#include "bench/bench_goals.h"
#include "bench/installed_tree.h"
#include "bench/librarian_bench_fixture.h"
#include "bench/librarian_service.h"
#include "bench/sample_median.h"
#include "core/model/cw_product_ref.h"
#include "core/model/vl_version.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_petition_request_thread.h"
#include "core/protocol/librarian_req_authorize_install_cw_product_ref.h"
#include "core/protocol/librarian_req_play_cw_product_ref.h"
#include "core/protocol/librarian_req_status_of_install_cw_product_ref.h"
#include "core/protocol/librarian_user.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProduct = "Waiting";
constexpr double kGoalShareOfOneCore = 0.10;
// The game client's and the update page's poll interval.
constexpr auto kPollInterval = 1s;

using velmora_bench::CountFromEnv;
using velmora_bench::Goal;
using velmora_bench::LibrarianService;
using velmora_bench::Max;
using velmora_bench::Median;
using velmora_bench::Min;
using velmora_bench::SecondsSince;

struct Fixture : velmora_bench::LibrarianBenchFixture {
  fs::path source1, source2;
  // 1.0's playable, which the game names as the game client does.
  std::string strPlayable1;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// ---- The service and its petitions ----

// The processor time (user and system) a process has used so far, in seconds.
std::optional<double> ProcessCpuSeconds(int nPid) {
  std::ifstream in("/proc/" + std::to_string(nPid) + "/stat");
  std::string strStat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name, in parentheses, may hold spaces: the fields are counted after it.
  const size_t nClose = strStat.rfind(')');
  if (nClose == std::string::npos) return std::nullopt;
  std::istringstream fields(strStat.substr(nClose + 2));
  std::string strField;
  unsigned long long uUser = 0, uSystem = 0;
  // Fields 3 to 13 come first (state to cmajflt); utime and stime are fields 14 and 15.
  for (int nField = 3; nField <= 13 && fields >> strField; ++nField) {
  }
  if (!(fields >> uUser >> uSystem)) return std::nullopt;
  return static_cast<double>(uUser + uSystem) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A petition followed by a petition thread of its own, polled every second as the game
// client and the update page poll theirs. Remembers the last status and, from StartWatch
// on, whether every status read was BLOCKED.
class FollowedPetition {
 public:
  ~FollowedPetition() { Stop(); }

  bool Start(const CLibrarianUserPtr& spUser, const CLibrarianReq_PetitionPtr& spRequest) {
    return m_thread.Start(spUser, spRequest, &FollowedPetition::Callback, this, 0, kPollInterval);
  }
  // Forgets the petition.
  void Stop() { m_thread.Stop(); }
  // Waits until a status in eState is read; false at ERROR or after tdLimit.
  bool WaitFor(ChangeState eState, std::chrono::seconds tdLimit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, tdLimit, [&] {
      return m_oLast && (m_oLast->GetState() == eState || m_oLast->GetState() == CHANGE_STATE_ERROR);
    });
    return m_oLast && m_oLast->GetState() == eState;
  }
  void StartWatch() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bWatching = true;
    m_nWatched = 0;
    m_bLeftBlocked = false;
  }
  // The statuses read since StartWatch, and whether one of them was not BLOCKED.
  std::pair<size_t, bool> EndWatch() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bWatching = false;
    return {m_nWatched, m_bLeftBlocked};
  }

 private:
  static bool Callback(void* pContext, const CChangePlanStatus& rStatus) {
    auto* pThis = static_cast<FollowedPetition*>(pContext);
    std::lock_guard<std::mutex> lock(pThis->m_mutex);
    pThis->m_oLast = rStatus;
    if (pThis->m_bWatching) {
      ++pThis->m_nWatched;
      pThis->m_bLeftBlocked = pThis->m_bLeftBlocked || rStatus.GetState() != CHANGE_STATE_BLOCKED;
    }
    pThis->m_cv.notify_all();
    return true;
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::optional<CChangePlanStatus> m_oLast;
  bool m_bWatching = false;
  size_t m_nWatched = 0;
  bool m_bLeftBlocked = false;
  CLibrarianPetitionRequestThread m_thread;
};

CCWProductRef Ref(const char* szVersion) { return CCWProductRef::CreateForRelease(kProduct, CVLVersion(szVersion)); }

CCWConnectData Warehouse() {
  return CCWConnectData(CBWString("127.0.0.1"), TheFixture().spWarehouse->WarehousePort(), CProxyCredentials());
}

// Cost, then authorized install of 1.0, through the service.
bool InstallFirst(const CLibrarianUserPtr& spUser) {
  FollowedPetition status;
  if (!status.Start(spUser, CLibrarianReq_StatusOfInstallCWProductRef::Create(Ref("1.0"), Warehouse())) ||
      !status.WaitFor(CHANGE_STATE_READY_TO_START, 120s))
    return false;
  FollowedPetition install;
  return install.Start(spUser, CLibrarianReq_AuthorizeInstallCWProductRef::Create(Ref("1.0"), Warehouse(), false)) &&
         install.WaitFor(CHANGE_STATE_FINISHED, 120s);
}

// The lines the service logged from byte nFrom of its log on that tell a plan's state change.
size_t StateChangesLogged(const fs::path& log, std::streamoff nFrom) {
  std::ifstream in(log);
  in.seekg(nFrom);
  size_t nChanges = 0;
  for (std::string strLine; std::getline(in, strLine);)
    if (strLine.find(" ==> ") != std::string::npos) ++nChanges;
  return nChanges;
}

std::streamoff LogSize(const fs::path& log) {
  std::error_code ec;
  const auto uSize = fs::file_size(log, ec);
  return ec ? 0 : static_cast<std::streamoff>(uSize);
}

// The service's share of one core over the wait.
std::optional<double> ShareOfOneCore(int nPid, std::chrono::seconds tdWait) {
  const std::optional<double> oBefore = ProcessCpuSeconds(nPid);
  const auto tp = Clock::now();
  std::this_thread::sleep_for(tdWait);
  const std::optional<double> oAfter = ProcessCpuSeconds(nPid);
  const double dWall = SecondsSince(tp);
  if (!oBefore || !oAfter) return std::nullopt;
  return (*oAfter - *oBefore) / dWall;
}

// ---- One round ----

struct Round {
  double dFloorShare = 0;
  double dOursShare = 0;
  size_t nRequests = 0;
  size_t nStateChanges = 0;
  size_t nStatuses = 0;
  bool bStayedBlocked = false;
  double dDoneAfterGame = 0;
};

bool RunRound(Round& round, std::chrono::seconds tdWait) {
  Fixture& f = TheFixture();
  const fs::path home = f.NextScratch("home");
  const fs::path log = home / "librarian.log";
  if (!f.StartServiceIn(home, VELMORA_CONTENT_LIBRARIAN)) return false;
  const CLibrarianUserPtr spUser = CLibrarianUser::CreateForClient(-1);
  if (!spUser || !InstallFirst(spUser)) return (f.strError = "installing 1.0 failed (" + home.string() + ")"), false;

  FollowedPetition game;
  const CCWProductRef objGameRef = CCWProductRef::CreateForPlayableHash(kProduct, CBWString(f.strPlayable1.c_str()));
  if (!game.Start(spUser, CLibrarianReq_PlayCWProductRef::Create(objGameRef, CCWConnectData())) ||
      !game.WaitFor(CHANGE_STATE_IN_PROGRESS, 60s))
    return (f.strError = "the game's play petition never read IN_PROGRESS"), false;
  const std::optional<double> oFloor = ShareOfOneCore(f.spService->Pid(), tdWait);

  FollowedPetition update;
  if (!update.Start(spUser, CLibrarianReq_AuthorizeInstallCWProductRef::Create(Ref("2.0"), Warehouse(), false)) ||
      !update.WaitFor(CHANGE_STATE_BLOCKED, 120s))
    return (f.strError = "the update never read BLOCKED while the game played"), false;
  const size_t nRequestsBefore = f.spWarehouse->Requests().size();
  const std::streamoff nLogBefore = LogSize(log);
  update.StartWatch();
  const std::optional<double> oOurs = ShareOfOneCore(f.spService->Pid(), tdWait);
  const auto [nStatuses, bLeftBlocked] = update.EndWatch();
  round.nRequests = f.spWarehouse->Requests().size() - nRequestsBefore;
  round.nStateChanges = StateChangesLogged(log, nLogBefore);
  round.nStatuses = nStatuses;
  round.bStayedBlocked = !bLeftBlocked && nStatuses > 0;
  if (!oFloor || !oOurs) return (f.strError = "the service's processor time could not be read"), false;
  round.dFloorShare = *oFloor;
  round.dOursShare = *oOurs;

  const auto tpGameEnds = Clock::now();
  game.Stop();
  if (!update.WaitFor(CHANGE_STATE_FINISHED, 120s))
    return (f.strError = "the update did not finish after the game ended (" + home.string() + ")"), false;
  round.dDoneAfterGame = SecondsSince(tpGameEnds);
  update.Stop();
  f.StopService();
  const fs::path installed = LibrarianService::ContentRootIn(home) / kProduct;
  if (const std::optional<std::string> difference = velmora_bench::FirstDifference(f.source2, installed))
    return (f.strError = "the installed files differ from 2.0's: " + *difference + " (" + home.string() + ")"), false;
  velmora_bench::RemoveUnlessKept(home);
  return true;
}

// ---- The case ----

std::vector<Round>& Rounds() {
  static std::vector<Round> rounds;
  return rounds;
}

void BM_WaitingUpdate(benchmark::State& state) {
  const size_t nRounds = CountFromEnv("VELMORA_BENCH_RUNS", 3);
  const std::chrono::seconds tdWait(CountFromEnv("VELMORA_BENCH_WAIT_SECONDS", 5));
  for (auto _ : state) {
    for (size_t n = 0; n < nRounds; ++n) {
      Round round;
      if (!RunRound(round, tdWait)) {
        TheFixture().StopService();
        state.SkipWithError(TheFixture().strError.c_str());
        return;
      }
      Rounds().push_back(round);
    }
    state.SetIterationTime(static_cast<double>(nRounds * tdWait.count()));
  }
}
BENCHMARK(BM_WaitingUpdate)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- The program ----

bool Prepare() {
  Fixture& f = TheFixture();
  if (!f.Begin("velmora-waiting-update-bench")) return false;

  // 1.0: a "Data" layer of small files and a "Bin" layer; 2.0: 20 of the small files changed.
  std::mt19937_64 rng(7);
  const size_t nFiles = CountFromEnv("VELMORA_BENCH_WAIT_FILES", 3000);
  f.source1 = f.dir / "src/1.0";
  f.source2 = f.dir / "src/2.0";
  const auto fnWrite = [](const fs::path& path, const std::string& strBytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << strBytes;
  };
  for (size_t i = 0; i < nFiles; ++i) {
    const fs::path rel = fs::path("Data") / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i) + ".txt");
    std::string strBytes(100 + rng() % 301, 'a');
    for (char& c : strBytes) c = static_cast<char>('a' + rng() % 26);
    fnWrite(f.source1 / rel, strBytes);
    if (i % (nFiles / 20 + 1) == 7) strBytes[0] = strBytes[0] == 'z' ? 'y' : 'z';
    fnWrite(f.source2 / rel, strBytes);
  }
  for (const fs::path& source : {f.source1, f.source2}) fnWrite(source / "Bin/game.bin", std::string(4096, 'g'));

  f.spWarehouse = std::make_unique<velmora_test::TestWarehouse>(f.dir / "tw");
  if (!f.spWarehouse->Start()) return false;
  f.spWarehouse->SetBuildTimeLimit(std::chrono::minutes(5));
  const Json built = f.spWarehouse->Build(f.source1, kProduct, "1.0", "main", "");
  if (!built.is_object() || !f.spWarehouse->Build(f.source2, kProduct, "2.0", "main", "").is_object()) return false;
  f.strPlayable1 = built["playable_hash"].get<std::string>();
  return true;
}

std::string Spread(std::vector<double> vec, double dScale, const char* szUnit) {
  if (vec.empty()) return "none";
  char sz[100];
  std::snprintf(sz, sizeof sz, "%.1f%s [%.1f-%.1f]", Median(vec) * dScale, szUnit, Min(vec) * dScale,
                Max(vec) * dScale);
  return sz;
}

// Prints the figures and the goals; true when every goal was met.
bool PrintResults() {
  const std::vector<Round>& rounds = Rounds();
  std::vector<double> vecFloor, vecOurs, vecDone;
  size_t nMaxRequests = 0, nMaxChanges = 0, nMinStatuses = ~size_t{0};
  bool bStayedBlocked = true;
  for (const Round& r : rounds) {
    vecFloor.push_back(r.dFloorShare);
    vecOurs.push_back(r.dOursShare);
    vecDone.push_back(r.dDoneAfterGame);
    nMaxRequests = std::max(nMaxRequests, r.nRequests);
    nMaxChanges = std::max(nMaxChanges, r.nStateChanges);
    nMinStatuses = std::min(nMinStatuses, r.nStatuses);
    bStayedBlocked = bStayedBlocked && r.bStayedBlocked;
  }
  std::printf("\nThe service's share of one core while the game plays, median [range] over %zu rounds:\n",
              rounds.size());
  std::printf("  floor (the game alone)          %s\n", Spread(vecFloor, 100, " %").c_str());
  std::printf("  ours (an update waiting too)    %s\n", Spread(vecOurs, 100, " %").c_str());
  std::printf(
      "  while waiting, in the worst round: %zu warehouse requests, %zu state changes logged, %s at every "
      "poll (at least %zu polls)\n",
      nMaxRequests, nMaxChanges, bStayedBlocked ? "BLOCKED" : "NOT always BLOCKED",
      rounds.empty() ? size_t{0} : nMinStatuses);
  std::printf("  the update done after the game ended: %s (its status read once a second)\n",
              Spread(vecDone, 1, " s").c_str());
  char sz[120];
  std::snprintf(sz, sizeof sz, "the service waiting takes under %.0f %% of one core (%.1f %%)",
                kGoalShareOfOneCore * 100, Median(vecOurs) * 100);
  const bool bRan = !rounds.empty();
  const std::vector<Goal> vecGoals = {
      {sz, bRan && Median(vecOurs) < kGoalShareOfOneCore},
      {"no warehouse request while waiting", bRan && nMaxRequests == 0},
      {"no state change while waiting", bRan && nMaxChanges == 0},
      {"the update reads BLOCKED at every poll while waiting", bRan && bStayedBlocked},
      {"every round runs, and the update finishes once the game ends: " +
           (TheFixture().strError.empty() ? std::string("yes") : TheFixture().strError),
       bRan && TheFixture().strError.empty()},
  };
  return velmora_bench::PrintVerdict(velmora_bench::PrintGoals(vecGoals, "  "));
}

}  // namespace

int main(int argc, char** argv) {
  return velmora_bench::RunGoalProgram(
      argc, argv,
      {"waiting_update_bench: the fixture could not be made (warehouse or product)", Prepare, {}, PrintResults, [] {
         TheFixture().CleanUp();
       }});
}
