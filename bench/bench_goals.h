// The goals a benchmark program states and the program around them: it prepares its
// fixture, runs the benchmarks the command line selects, prints its table with each goal and
// whether it is met, cleans up, and exits with status 1 when a goal is missed or the fixture
// could not be made.
//
// Benchmark thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace velmora_bench {

// What a goal says, with the figure it was judged on, and whether it is met.
struct Goal {
  std::string strText;
  bool bMet;
};

// Prints each goal on a line of its own after szIndent; whether every one is met.
inline bool PrintGoals(const std::vector<Goal>& vecGoals, const char* szIndent) {
  bool bAllMet = true;
  for (const Goal& goal : vecGoals) {
    std::printf("%sgoal %s: %s\n", szIndent, goal.strText.c_str(), goal.bMet ? "met" : "NOT met");
    bAllMet = bAllMet && goal.bMet;
  }
  return bAllMet;
}

// Prints the closing line of the table; returns bAllMet.
inline bool PrintVerdict(bool bAllMet) {
  std::printf(bAllMet ? "All goals met.\n" : "A goal was NOT met.\n");
  return bAllMet;
}

// The parts of a benchmark program with goals.
struct GoalProgram {
  // "<program>: the fixture could not be made (<what it makes>)", printed when fnPrepare fails.
  const char* szNoFixture;
  std::function<bool()> fnPrepare;
  // Why fnPrepare failed, printed after szNoFixture and ": "; not asked when empty.
  std::function<std::string()> fnWhyNoFixture;
  // Prints the table and the goals; true when every goal is met.
  std::function<bool()> fnReport;
  // Ends what fnPrepare started and removes the scratch files; runs whether or not it worked.
  std::function<void()> fnCleanUp;
};

inline int RunGoalProgram(int argc, char** argv, const GoalProgram& program) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!program.fnPrepare()) {
    if (program.fnWhyNoFixture)
      std::fprintf(stderr, "%s: %s\n", program.szNoFixture, program.fnWhyNoFixture().c_str());
    else
      std::fprintf(stderr, "%s\n", program.szNoFixture);
    program.fnCleanUp();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const bool bAllMet = program.fnReport();
  program.fnCleanUp();
  return bAllMet ? 0 : 1;
}

}  // namespace velmora_bench
