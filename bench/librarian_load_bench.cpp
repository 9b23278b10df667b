// The librarian service under load: 100 client sockets, each holding one petition (a
// status-of-install for a product of its own) and polling it every 100 ms, plus one client
// polling its own petition as fast as it can, all against one service (gateway and engine
// in this process) on loopback. The same load is first run against a bare ZeroMQ REQ/REP
// echo of the same message sizes, so the two round trips are measured in the same run on
// the same machine. Reports per side the round trip p50 and p99 of the 100 pollers, the
// polls per second served, the fast client's polls per second, and the petitions lost
// (a poll refused or answered ERROR) or answered for another token (the cost of another
// product). Goal: librarian p50 <= 1.5 x echo p50, nothing lost or wrong.
//
// VELMORA_BENCH_LOAD_SECONDS sets each side's run (10 s by default); scratch files go to
// VELMORA_BENCH_DIR, else the system's temporary folder.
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

#include "core/librarian/content_librarian.h"
#include "core/librarian/librarian_change_plan_install.h"
#include "core/librarian_service/content_librarian_gateway.h"
#include "core/model/content_locator.h"
#include "core/model/cw_product_ref.h"
#include "core/model/vl_version.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_req_petition_status.h"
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
constexpr auto kPollPeriod = 100ms;

int SecondsFromEnv() {
  const char* sz = std::getenv("VELMORA_BENCH_LOAD_SECONDS");
  const int n = sz != nullptr ? std::atoi(sz) : 0;
  return n > 0 ? n : 10;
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

Result RunEcho(int nSeconds, const std::string& strRequest, const std::string& strReply) {
  zmq::context_t context;
  zmq::socket_t server(context, zmq::socket_type::rep);
  server.set(zmq::sockopt::linger, 0);
  server.bind("tcp://127.0.0.1:*");
  const std::string strEndpoint = server.get(zmq::sockopt::last_endpoint);
  std::atomic<bool> bStop{false};
  std::thread echo([&] {
    server.set(zmq::sockopt::rcvtimeo, 100);
    while (!bStop) {
      zmq::message_t request;
      if (!server.recv(request)) continue;
      server.send(zmq::buffer(strReply), zmq::send_flags::none);
    }
  });
  std::vector<std::unique_ptr<zmq::socket_t>> vecClients;
  for (int i = 0; i <= kPollers; ++i) {
    auto spSocket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::req);
    spSocket->set(zmq::sockopt::linger, 0);
    spSocket->set(zmq::sockopt::rcvtimeo, 10000);
    spSocket->connect(strEndpoint);
    vecClients.push_back(std::move(spSocket));
  }
  Result result = RunLoad(nSeconds, [&](int nClient) {
    zmq::socket_t& socket = *vecClients[static_cast<size_t>(nClient)];
    socket.send(zmq::buffer(strRequest), zmq::send_flags::none);
    zmq::message_t reply;
    return socket.recv(reply).has_value() && reply.size() == strReply.size();
  });
  bStop = true;
  echo.join();
  return result;
}

// ---- The librarian ----

struct Fixture {
  fs::path dir;
  std::unique_ptr<velmora_test::TestWarehouse> spWarehouse;
  std::vector<uint64_t> vecProductBytes;  // each product's bytes to install
};

std::string ProductName(int i) { return "Load " + std::to_string(i); }

bool Prepare(Fixture& f) {
  const char* szBase = std::getenv("VELMORA_BENCH_DIR");
  f.dir = fs::path(szBase != nullptr ? szBase : fs::temp_directory_path().c_str()) /
          ("velmora-load-bench-" + std::to_string(getpid()));
  fs::create_directories(f.dir / "home/Brackwater Software");
  setenv("HOME", f.dir.c_str(), 1);
  setenv("XDG_DATA_HOME", (f.dir / "home").c_str(), 1);
  for (const char* sz : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    unsetenv(sz);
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

Result RunLibrarian(Fixture& f, int nSeconds) {
  Result failed;
  failed.uLost = 1;
  const int nPort = FreePort();
  CLibrarianChangePlan_InstallCWProductRef::RegisterMaker();
  CContentLibrarianGatewayPtr spGateway = CContentLibrarianGateway::Create(
      CContentLocator(CBWString((f.dir / "content").string())), LAYER_MATCH_BY_HASH_THEN_NAME, false, false, nPort);
  if (!spGateway) return failed;
  CContentLibrarianPtr spEngine = spGateway->GetLibrarian();
  std::atomic<bool> bStop{false};
  std::thread main([&] {
    while (!bStop) spEngine->MainThreadUpdate();
  });

  const CCWConnectData objConnect(CBWString("127.0.0.1"), f.spWarehouse->WarehousePort(), CProxyCredentials());
  std::vector<CLibrarianUserPtr> vecClients;
  std::vector<int> vecTokens;
  bool bPetitioned = true;
  for (int i = 0; i <= kPollers; ++i) {
    vecClients.push_back(CLibrarianUser::Create(nPort, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 10s));
    int nToken = -1;
    bPetitioned = bPetitioned && vecClients.back() &&
                  vecClients.back()->PetitionStatusOfInstallCWProductRef(
                      &nToken, CCWProductRef::CreateForRelease(ProductName(i).c_str(), CVLVersion("1.0")), objConnect);
    vecTokens.push_back(nToken);
  }
  std::atomic<uint64_t> uWrong{0};
  Result result;
  if (bPetitioned) {
    result = RunLoad(nSeconds, [&](int nClient) {
      const size_t n = static_cast<size_t>(nClient);
      CChangePlanStatus objStatus;
      if (!vecClients[n]->RequestPetitionStatus(vecTokens[n], &objStatus)) return false;
      if (objStatus.GetState() == CHANGE_STATE_ERROR) return false;
      if (objStatus.GetState() == CHANGE_STATE_READY_TO_START &&
          objStatus.GetCost().m_uBytesToInstall != f.vecProductBytes[n])
        ++uWrong;
      return true;
    });
    result.uWrong = uWrong;
    // Every petition must have come as far as its cost.
    for (size_t n = 0; n < vecClients.size(); ++n) {
      CChangePlanStatus objStatus;
      if (!vecClients[n]->RequestPetitionStatus(vecTokens[n], &objStatus) ||
          objStatus.GetState() != CHANGE_STATE_READY_TO_START)
        ++result.uLost;
      vecClients[n]->RequestPetitionForget(vecTokens[n]);
    }
  } else {
    result = failed;
  }
  vecClients.clear();
  bStop = true;
  main.join();
  spEngine.reset();
  spGateway.reset();
  return result;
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
  const int nSeconds = SecondsFromEnv();
  // Echo messages as long as a status poll and its answer.
  json::Object objRequest;
  CLibrarianReq_PetitionStatus(7).ToJSON(objRequest);
  CChangePlanStatus objStatus;
  objStatus.SetState(CHANGE_STATE_READY_TO_START);
  json::Object objReply;
  objStatus.ToJSON(objReply);
  const std::string strRequest = objRequest.ToText();
  const std::string strReply = R"({"type":"ChangePlanStatus",)" + objReply.ToText().substr(1);

  for (auto _ : state) {
    const auto start = Clock::now();
    const Result echo = RunEcho(nSeconds, strRequest, strReply);
    const Result librarian = RunLibrarian(f, nSeconds);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ReportSide(state, "echo", echo);
    ReportSide(state, "librarian", librarian);
    const double dEcho = Percentile(echo.vecPollerUs, 0.50);
    state.counters["p50_over_echo"] = dEcho > 0 ? Percentile(librarian.vecPollerUs, 0.50) / dEcho : 0;
    if (librarian.uLost != 0 || librarian.uWrong != 0) state.SkipWithError("petitions lost or answered wrongly");
  }
  f.spWarehouse.reset();
  std::error_code ec;
  fs::remove_all(f.dir, ec);
}

BENCHMARK(BM_LibrarianLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
