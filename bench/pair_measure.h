// Timing our code against bare library code doing the same work on the same bytes. Each
// iteration runs both sides back to back, so that drift of a busy machine hits both alike,
// and the fastest run of each side is kept for the closing ratio.
//
// Benchmark thread only; the results live for the whole program.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace velmora_bench {

// One side of a pair: true when it did the work correctly.
using Work = std::function<bool()>;

// What a benchmark calls the two sides in its errors and counters.
struct PairNames {
  const char* szRawFailed;     // "bare code failed"
  const char* szOursFailed;    // "model failed"
  const char* szOursCounter;   // "model_ms"
  const char* szRatioCounter;  // "raw_over_model": always raw time / our time
};

struct PairResult {
  double rawSeconds = 1e300;
  double oursSeconds = 1e300;
  double goal = 0;
};

// By pair name, in name order.
inline std::map<std::string, PairResult>& Results() {
  static std::map<std::string, PairResult> results;
  return results;
}

inline double TimeSeconds(const Work& work, bool& bOk) {
  const auto start = std::chrono::steady_clock::now();
  bOk = work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The iteration time is our side's; uBytes, when not 0, gives a throughput as well.
// fnUntimed, when given, runs after each pair outside both times (removing what the two
// sides wrote, so that neither pays for clearing the other's or its own output).
inline void MeasurePair(benchmark::State& state, const PairNames& names, const char* szName, double goal,
                        uint64_t uBytes, const Work& raw, const Work& ours,
                        const std::function<void()>& fnUntimed = {}) {
  PairResult& result = Results()[szName];
  result.goal = goal;
  for (auto _ : state) {
    bool bRawOk = false;
    bool bOursOk = false;
    const double rawSeconds = TimeSeconds(raw, bRawOk);
    const double oursSeconds = TimeSeconds(ours, bOursOk);
    if (fnUntimed) fnUntimed();
    if (!bRawOk || !bOursOk) {
      state.SkipWithError(bRawOk ? names.szOursFailed : names.szRawFailed);
      return;
    }
    state.SetIterationTime(oursSeconds);
    result.rawSeconds = std::min(result.rawSeconds, rawSeconds);
    result.oursSeconds = std::min(result.oursSeconds, oursSeconds);
  }
  if (uBytes != 0) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * uBytes));
  state.counters["raw_ms"] = result.rawSeconds * 1e3;
  state.counters[names.szOursCounter] = result.oursSeconds * 1e3;
  state.counters[names.szRatioCounter] = result.rawSeconds / result.oursSeconds;
}

// Whether every pair that ran did its work on both sides and met its goal (raw time / our
// time at least the goal).
inline bool EveryGoalMet() {
  bool bMet = true;
  for (const auto& [strName, result] : Results()) {
    const bool bRan = result.rawSeconds < 1e300 && result.oursSeconds < 1e300;
    if (!bRan || result.rawSeconds / result.oursSeconds < result.goal) {
      std::printf("  %s: %s\n", strName.c_str(), bRan ? "goal NOT met" : "failed");
      bMet = false;
    }
  }
  return bMet;
}

// The program around the pairs: prepares the fixture, runs the benchmarks the command line
// selects, prints the ratios and removes the scratch folder fnScratchDir names. Status 1
// when a pair failed or missed its goal.
inline int RunPairBenchmarks(int argc, char** argv, const std::function<void()>& fnPrepare,
                             const std::function<void()>& fnPrintRatios,
                             const std::function<std::filesystem::path()>& fnScratchDir) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fnPrepare();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fnPrintRatios();
  const bool bMet = EveryGoalMet();
  std::error_code ec;
  std::filesystem::remove_all(fnScratchDir(), ec);
  return bMet ? 0 : 1;
}

}  // namespace velmora_bench
