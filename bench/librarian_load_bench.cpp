// The librarian service under load: 100 client sockets, each holding one petition (a
// status-of-install for a product of its own) and polling it every 100 ms, plus one client
// polling its own petition as fast as it can, all against one service (gateway and engine
// in this process) on loopback. Against it, a bare ZeroMQ REQ/REP echo under the same load
// and with the same JSON work: each echo client writes the same status request with the same
// request class and reads the reply into the same response class, and the echo server reads
// the request into its class and writes the same status reply; every client has a messaging
// context of its own, as each CLibrarianUser has. What the echo lacks is the librarian's own
// path: the type registries, the engine and its petitions, the gateway and the client's
// exchange logic.
//
// The two sides take turns, VELMORA_BENCH_LOAD_ROUNDS times (4 by default) for
// VELMORA_BENCH_LOAD_SECONDS each (3 s by default), so drift of a busy machine hits both
// alike. Reports per side the round trip p50 and p99 of the 100 pollers over all rounds, the
// polls per second served, the fast client's polls per second, the petitions lost (a poll
// refused or answered ERROR) or answered for another token (the cost of another product),
// and the ratio librarian p50 / echo p50 of each round. Goal: librarian p50 <= 1.5 x echo p50
// in every round, nothing lost or wrong; the program exits with status 1 when it is missed.
//
// Scratch files go to VELMORA_BENCH_DIR, else the system's temporary folder.
//
// Last measured (release build, shared and busy machine): echo p50 542-944 us, librarian p50
// 592-947 us, ratio per round 0.86-1.21, over all rounds 1.01; nothing lost or wrong.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bench/bench_environment.h"
#include "core/librarian/content_librarian.h"
#include "core/librarian/librarian_change_plan_install.h"
#include "core/librarian_service/content_librarian_gateway.h"
#include "core/model/content_locator.h"
#include "core/model/cw_product_ref.h"
#include "core/model/vl_version.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_req_petition_status.h"
#include "core/protocol/librarian_res_change_plan_status.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "core/warehouse/cw_connect_data.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kPollers = 100;

// Whether the run met its goal with nothing lost or wrong (false until it ran).
bool& GoalMet() {
  static bool bMet = false;
  return bMet;
}
constexpr auto kPollPeriod = 100ms;

int EnvCount(const char* szName, int nDefault) {
  const char* sz = std::getenv(szName);
  const int n = sz != nullptr ? std::atoi(sz) : 0;
  return n > 0 ? n : nDefault;
}

// A port nothing listens on now: bound by ZeroMQ to any free port, then let go.
int FreePort() {
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::rep);
  socket.bind("tcp://127.0.0.1:*");
  const std::string strEndpoint = socket.get(zmq::sockopt::last_endpoint);
  return std::atoi(strEndpoint.substr(strEndpoint.rfind(':') + 1).c_str());
}

// What one side of the run measured.
struct Result {
  std::vector<double> vecPollerUs;  // every round trip of the 100 pollers
  uint64_t uFastPolls = 0;
  uint64_t uLost = 0;
  uint64_t uWrong = 0;
  double dSeconds = 0;
};

double Percentile(std::vector<double> vec, double dWhere) {
  if (vec.empty()) return 0;
  std::sort(vec.begin(), vec.end());
  return vec[std::min(vec.size() - 1, static_cast<size_t>(dWhere * static_cast<double>(vec.size())))];
}

// Runs the pollers and the fast client until the time is up. fnPoll(client, when) makes one
// round trip for that client (0..kPollers-1 pollers, kPollers the fast one); false counts
// as lost.
Result RunLoad(int nSeconds, const std::function<bool(int)>& fnPoll) {
  Result result;
  std::mutex mutex;
  std::atomic<bool> bStop{false};
  std::atomic<uint64_t> uLost{0};
  std::vector<std::thread> vecThreads;
  const auto start = Clock::now();
  for (int i = 0; i < kPollers; ++i) {
    vecThreads.emplace_back([&, i] {
      std::vector<double> vecMine;
      // Spread over the period, as independent pages would be.
      auto next = Clock::now() + kPollPeriod * i / kPollers;
      while (!bStop) {
        std::this_thread::sleep_until(next);
        next += kPollPeriod;
        const auto before = Clock::now();
        if (!fnPoll(i)) ++uLost;
        vecMine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      }
      std::lock_guard<std::mutex> lock(mutex);
      result.vecPollerUs.insert(result.vecPollerUs.end(), vecMine.begin(), vecMine.end());
    });
  }
  std::atomic<uint64_t> uFast{0};
  vecThreads.emplace_back([&] {
    while (!bStop) {
      if (!fnPoll(kPollers)) ++uLost;
      ++uFast;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
  bStop = true;
  for (std::thread& t : vecThreads) t.join();
  result.dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.uFastPolls = uFast;
  result.uLost = uLost;
  return result;
}

// ---- The bare echo ----

// The echo server and its clients, kept over all rounds.
class Echo {
 public:
  Echo() : m_server(m_serverContext, zmq::socket_type::rep) {
    m_server.set(zmq::sockopt::linger, 0);
    m_server.set(zmq::sockopt::rcvtimeo, 100);
    m_server.bind("tcp://127.0.0.1:*");
    const std::string strEndpoint = m_server.get(zmq::sockopt::last_endpoint);
    m_thread = std::thread([this] { Serve(); });
    for (int i = 0; i <= kPollers; ++i) {
      // A context per client, as every CLibrarianUser has.
      auto spContext = std::make_unique<zmq::context_t>(1);
      auto spSocket = std::make_unique<zmq::socket_t>(*spContext, zmq::socket_type::req);
      spSocket->set(zmq::sockopt::linger, 0);
      spSocket->set(zmq::sockopt::rcvtimeo, 10000);
      spSocket->connect(strEndpoint);
      m_vecContexts.push_back(std::move(spContext));
      m_vecClients.push_back(std::move(spSocket));
    }
  }
  ~Echo() {
    m_bStop = true;
    m_thread.join();
    m_vecClients.clear();
    m_vecContexts.clear();
  }

  Result Run(int nSeconds) {
    return RunLoad(nSeconds, [&](int nClient) {
      zmq::socket_t& socket = *m_vecClients[static_cast<size_t>(nClient)];
      json::Object objRequest;
      if (!CLibrarianReq_PetitionStatus(nClient).ToJSON(objRequest)) return false;
      const std::string strRequest = objRequest.ToText();
      socket.send(zmq::buffer(strRequest), zmq::send_flags::none);
      zmq::message_t reply;
      if (!socket.recv(reply)) return false;
      json::Object objReply;
      CLibrarianRes_ChangePlanStatus response;
      return json::Object::FromText(reply.to_string(), objReply, nullptr) && response.FromJSON(objReply) &&
             response.m_objStatus.GetState() == CHANGE_STATE_READY_TO_START;
    });
  }

 private:
  void Serve() {
    CChangePlanStatus objStatus;
    objStatus.SetState(CHANGE_STATE_READY_TO_START);
    while (!m_bStop) {
      zmq::message_t request;
      if (!m_server.recv(request)) continue;
      json::Object objRequest;
      CLibrarianReq_PetitionStatus objPetitionStatus;
      CBWString strError;
      std::string strReply;
      if (json::Object::FromText(request.to_string(), objRequest, nullptr) &&
          objPetitionStatus.FromJSON(objRequest, strError)) {
        json::Object objReply;
        CLibrarianRes_ChangePlanStatus::Create(objStatus)->ToJSON(objReply);
        strReply = objReply.ToText();
      }
      m_server.send(zmq::buffer(strReply), zmq::send_flags::none);
    }
  }

  zmq::context_t m_serverContext{1};
  zmq::socket_t m_server;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
  std::vector<std::unique_ptr<zmq::context_t>> m_vecContexts;
  std::vector<std::unique_ptr<zmq::socket_t>> m_vecClients;
};

// ---- The librarian ----

struct Fixture {
  fs::path dir;
  std::unique_ptr<velmora_test::TestWarehouse> spWarehouse;
  std::vector<uint64_t> vecProductBytes;  // each product's bytes to install
};

std::string ProductName(int i) { return "Load " + std::to_string(i); }

bool Prepare(Fixture& f) {
  f.dir = velmora_bench::MakeScratchFolder("velmora-load-bench");
  fs::create_directories(f.dir / "home/Brackwater Software");
  setenv("HOME", f.dir.c_str(), 1);
  setenv("XDG_DATA_HOME", (f.dir / "home").c_str(), 1);
  velmora_bench::UnsetProxyVariables();
  CVelmoraLib::InitLibrary();
  f.spWarehouse = std::make_unique<velmora_test::TestWarehouse>(f.dir / "tw");
  if (!f.spWarehouse->Start()) return false;
  fs::copy_file(f.spWarehouse->CAFile(), f.dir / "home/Brackwater Software/ca-cert.pem");
  // One product per poller and one for the fast client, each of a size of its own, so a
  // status answered for another petition shows in its cost.
  for (int i = 0; i <= kPollers; ++i) {
    const fs::path source = f.dir / "src" / std::to_string(i);
    fs::create_directories(source / "Data");
    const uint64_t uBytes = 1000 + static_cast<uint64_t>(i) * 7;
    std::ofstream(source / "Data/file.bin", std::ios::binary) << std::string(uBytes, 'x');
    if (!f.spWarehouse->Build(source, ProductName(i), "1.0", "main", "").is_object()) return false;
    f.vecProductBytes.push_back(uBytes);
  }
  fs::create_directories(f.dir / "content");
  return true;
}

// The service in small (its gateway and engine with a main thread of their own) and its
// clients, each holding a petition that has come as far as its cost; kept over all rounds.
class Librarian {
 public:
  explicit Librarian(Fixture& f) : m_f(f) {
    const int nPort = FreePort();
    CLibrarianChangePlan_InstallCWProductRef::RegisterMaker();
    m_spGateway = CContentLibrarianGateway::Create(CContentLocator(CBWString((f.dir / "content").string())),
                                                   LAYER_MATCH_BY_HASH_THEN_NAME, false, false, nPort);
    if (!m_spGateway) return;
    m_spEngine = m_spGateway->GetLibrarian();
    m_main = std::thread([this] {
      while (!m_bStop) m_spEngine->MainThreadUpdate();
    });
    const CCWConnectData objConnect(CBWString("127.0.0.1"), f.spWarehouse->WarehousePort(), CProxyCredentials());
    m_bReady = true;
    for (int i = 0; i <= kPollers; ++i) {
      m_vecClients.push_back(CLibrarianUser::Create(nPort, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 10s));
      int nToken = -1;
      m_bReady = m_bReady && m_vecClients.back() &&
                 m_vecClients.back()->PetitionStatusOfInstallCWProductRef(
                     &nToken, CCWProductRef::CreateForRelease(ProductName(i).c_str(), CVLVersion("1.0")), objConnect);
      m_vecTokens.push_back(nToken);
    }
    // Every petition comes as far as its cost before the rounds begin.
    const auto tpEnd = Clock::now() + 60s;
    for (size_t n = 0; m_bReady && n < m_vecClients.size(); ++n) {
      CChangePlanStatus objStatus;
      while (m_vecClients[n]->RequestPetitionStatus(m_vecTokens[n], &objStatus) &&
             objStatus.GetState() != CHANGE_STATE_READY_TO_START && Clock::now() < tpEnd)
        std::this_thread::sleep_for(10ms);
      m_bReady = objStatus.GetState() == CHANGE_STATE_READY_TO_START;
    }
  }
  ~Librarian() {
    for (size_t n = 0; n < m_vecClients.size(); ++n)
      if (m_vecClients[n]) m_vecClients[n]->RequestPetitionForget(m_vecTokens[n]);
    m_vecClients.clear();
    m_bStop = true;
    if (m_spEngine) m_spEngine->WakeMainThread();
    if (m_main.joinable()) m_main.join();
    m_spEngine.reset();
    m_spGateway.reset();
  }
  bool IsReady() const { return m_bReady; }

  Result Run(int nSeconds) {
    std::atomic<uint64_t> uWrong{0};
    Result result = RunLoad(nSeconds, [&](int nClient) {
      const size_t n = static_cast<size_t>(nClient);
      CChangePlanStatus objStatus;
      if (!m_vecClients[n]->RequestPetitionStatus(m_vecTokens[n], &objStatus)) return false;
      if (objStatus.GetState() != CHANGE_STATE_READY_TO_START) return false;
      if (objStatus.GetCost().m_uBytesToInstall != m_f.vecProductBytes[n]) ++uWrong;
      return true;
    });
    result.uWrong = uWrong;
    return result;
  }

 private:
  Fixture& m_f;
  CContentLibrarianGatewayPtr m_spGateway;
  CContentLibrarianPtr m_spEngine;
  std::atomic<bool> m_bStop{false};
  std::thread m_main;
  std::vector<CLibrarianUserPtr> m_vecClients;
  std::vector<int> m_vecTokens;
  bool m_bReady = false;
};

void Append(Result& rAll, const Result& r) {
  rAll.vecPollerUs.insert(rAll.vecPollerUs.end(), r.vecPollerUs.begin(), r.vecPollerUs.end());
  rAll.uFastPolls += r.uFastPolls;
  rAll.uLost += r.uLost;
  rAll.uWrong += r.uWrong;
  rAll.dSeconds += r.dSeconds;
}

void ReportSide(benchmark::State& state, const char* szSide, const Result& r) {
  const std::string strSide = szSide;
  state.counters[strSide + "_p50_us"] = Percentile(r.vecPollerUs, 0.50);
  state.counters[strSide + "_p99_us"] = Percentile(r.vecPollerUs, 0.99);
  state.counters[strSide + "_polls_per_s"] =
      static_cast<double>(r.vecPollerUs.size() + r.uFastPolls) / std::max(r.dSeconds, 1e-9);
  state.counters[strSide + "_fast_polls_per_s"] = static_cast<double>(r.uFastPolls) / std::max(r.dSeconds, 1e-9);
  state.counters[strSide + "_lost"] = static_cast<double>(r.uLost);
  state.counters[strSide + "_wrong"] = static_cast<double>(r.uWrong);
}

void BM_LibrarianLoad(benchmark::State& state) {
  Fixture f;
  if (!Prepare(f)) {
    state.SkipWithError("the test warehouse did not start or build");
    return;
  }
  const int nSeconds = EnvCount("VELMORA_BENCH_LOAD_SECONDS", 3);
  const int nRounds = EnvCount("VELMORA_BENCH_LOAD_ROUNDS", 4);
  for (auto _ : state) {
    const auto start = Clock::now();
    Echo echo;
    Librarian librarian(f);
    if (!librarian.IsReady()) {
      state.SkipWithError("the petitions did not come as far as their cost");
      break;
    }
    Result echoAll, librarianAll;
    std::vector<double> vecRatios;
    for (int nRound = 0; nRound < nRounds; ++nRound) {
      const Result e = echo.Run(nSeconds);
      const Result l = librarian.Run(nSeconds);
      const double dEcho = Percentile(e.vecPollerUs, 0.50);
      vecRatios.push_back(dEcho > 0 ? Percentile(l.vecPollerUs, 0.50) / dEcho : 0);
      std::printf("  round %d: echo p50 %.1f us, librarian p50 %.1f us, ratio %.3f\n", nRound + 1, dEcho,
                  Percentile(l.vecPollerUs, 0.50), vecRatios.back());
      Append(echoAll, e);
      Append(librarianAll, l);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ReportSide(state, "echo", echoAll);
    ReportSide(state, "librarian", librarianAll);
    const double dEcho = Percentile(echoAll.vecPollerUs, 0.50);
    state.counters["p50_over_echo"] = dEcho > 0 ? Percentile(librarianAll.vecPollerUs, 0.50) / dEcho : 0;
    state.counters["round_ratio_low"] = *std::min_element(vecRatios.begin(), vecRatios.end());
    state.counters["round_ratio_high"] = *std::max_element(vecRatios.begin(), vecRatios.end());
    const bool bMet = state.counters["round_ratio_high"].value <= 1.5;
    std::printf("  librarian p50 / echo p50 per round: %.3f to %.3f (goal <= 1.5 in every round: %s)\n",
                state.counters["round_ratio_low"].value, state.counters["round_ratio_high"].value,
                bMet ? "met" : "NOT met");
    const bool bWhole = librarianAll.uLost == 0 && librarianAll.uWrong == 0;
    if (!bWhole) state.SkipWithError("petitions lost or answered wrongly");
    GoalMet() = bMet && bWhole;
  }
  f.spWarehouse.reset();
  std::error_code ec;
  fs::remove_all(f.dir, ec);
}

BENCHMARK(BM_LibrarianLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return GoalMet() ? 0 : 1;
}
