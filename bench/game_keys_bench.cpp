// Key-press latency through the whole game road: from the page host's key injection into
// the plug-in's game page (the browser handing the page a key-down event) to the game module's
// journal line of the call that delivers it (VX2_HandleInputEvent in the release game client,
// journalled with the steady clock all processes share). In between: the page's message
// queued for the gateway's receive thread, which wakes, sends it to the game client over
// ZeroMQ, and the game client's main thread, which hands it to the module.
//
// Three conditions at 1280 x 720, each with a game page of its own:
//   idle:     the module drew one frame at its start and draws nothing more;
//   flow 60:  the module draws 60 frames a second (a game's pace) and the page composites
//             its window between the keys;
//   flow full: the module draws frames as fast as it can, the page compositing as well.
// Keys come 5 to 25 ms apart (a key-up follows each down and is not timed). Prints p50, p99
// and the largest. VELMORA_BENCH_KEYS sets the number of keys per condition (default 100).
// Uses the librarian's port 11112: run it under `flock /tmp/velmora_port_11112.lock` on a
// shared machine. Run: build/<dir>/bench/game_keys_bench
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/game_road.h"
#include "platform/render/vl_image.h"

namespace {

using velmora_bench::CGameRoad;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr const char* kInputCall = "VX2_HandleInputEvent";

// Turns the page's loop for the time, compositing its window all along when bCompose.
bool Pass(CGameRoad& road, std::chrono::microseconds tdTime, bool bCompose) {
  const auto tpEnd = std::chrono::steady_clock::now() + tdTime;
  vl::CImage image;
  std::string strError;
  while (std::chrono::steady_clock::now() < tpEnd) {
    if (bCompose) {
      road.Host().RunFor(std::chrono::milliseconds(0));
      if (!road.Host().ComposeWindow(road.PageId(), image, strError)) return road.Fail(strError);
    } else {
      road.Host().RunFor(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// Waits (turning the loop) until the journal holds nCount input calls; their times.
std::vector<int64_t> WaitForInputCalls(CGameRoad& road, size_t nCount) {
  const auto tpEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<int64_t> vecTimes = road.JournalTimes(kInputCall);
  while (vecTimes.size() < nCount && std::chrono::steady_clock::now() < tpEnd) {
    road.Host().RunFor(std::chrono::milliseconds(0));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    vecTimes = road.JournalTimes(kInputCall);
  }
  return vecTimes;
}

bool MeasureKeys(CGameRoad& road, const char* szCondition, bool bCompose, int nKeys) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> gap(5000, 25000);
  std::vector<double> latencyMs;
  size_t nCalls = road.JournalTimes(kInputCall).size();
  for (int i = 0; i < nKeys; ++i) {
    if (!Pass(road, std::chrono::microseconds(gap(random)), bCompose)) return false;
    const int64_t nInjectedNs = velmora_bench::SteadyNowNs();
    road.Host().InjectKey(road.PageId(), CPageHost::KeyKind::kDown, 36, 'a');
    std::vector<int64_t> vecTimes = WaitForInputCalls(road, nCalls + 1);
    if (vecTimes.size() < nCalls + 1) return road.Fail(std::string(szCondition) + ": a key press did not arrive");
    latencyMs.push_back(static_cast<double>(vecTimes[nCalls] - nInjectedNs) / 1e6);
    road.Host().InjectKey(road.PageId(), CPageHost::KeyKind::kUp, 36, 'a');
    if (WaitForInputCalls(road, nCalls + 2).size() < nCalls + 2)
      return road.Fail(std::string(szCondition) + ": a key release did not arrive");
    nCalls += 2;
  }
  std::printf("road_key %s %dx%d: keys=%d p50=%.3f ms p99=%.3f ms max=%.3f ms\n", szCondition, kWidth, kHeight, nKeys,
              velmora_bench::Percentile(latencyMs, 0.5), velmora_bench::Percentile(latencyMs, 0.99),
              velmora_bench::Percentile(latencyMs, 1.0));
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  const int nKeys = velmora_bench::EnvNumber("VELMORA_BENCH_KEYS", 100);
  struct Condition {
    const char* szName;
    const char* szSettings;
    bool bCompose;
  };
  const Condition arrConditions[] = {
      {"idle", "frame=surface;paint=3366cc", false},
      {"flow_60", "frame=stream;stream_fps=60;paint=3366cc", true},
      {"flow_full", "frame=stream;paint=3366cc", true},
  };
  CGameRoad road;
  if (!road.Open()) return 1;
  bool bOk = true;
  int nPage = 0;
  for (const Condition& condition : arrConditions) {
    if (!road.OpenPage(kWidth, kHeight, condition.szSettings, "keys" + std::to_string(++nPage) + ".journal")) {
      bOk = false;
      break;
    }
    // The first frame shows before the keys start.
    bOk = Pass(road, std::chrono::milliseconds(500), condition.bCompose) &&
          MeasureKeys(road, condition.szName, condition.bCompose, nKeys) && bOk;
    road.ClosePage();
  }
  road.Close();
  return bOk ? 0 : 1;
}
