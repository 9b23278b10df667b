// The interval the benchmarks give beside a median of rounds' ratios: the order statistics
// that hold the median with at least 95 % confidence, whatever order the rounds came in.
#include "bench/sample_median.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace velmora_test {
namespace {

using velmora_bench::MedianInterval;

TEST(SampleMedianTest, IntervalIsTheBinomialOrderStatistics) {
  // Rounds, and the 1-based ranks of the interval's ends (the published table for a 95 %
  // interval of a median; under six rounds none reaches it, and the range is given).
  struct Case {
    size_t nRounds;
    size_t nLow;
    size_t nHigh;
  };
  const Case cases[] = {{1, 1, 1},   {5, 1, 5},   {6, 1, 6},   {8, 1, 8},  {9, 2, 8},
                        {12, 3, 10}, {15, 4, 12}, {20, 6, 15}, {21, 6, 16}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    // The samples are 1..n shuffled: each end is then its own rank.
    std::vector<double> vec;
    for (size_t i = 1; i <= c.nRounds; ++i) vec.push_back(static_cast<double>(i));
    std::shuffle(vec.begin(), vec.end(), rng);
    const auto [dLow, dHigh] = MedianInterval(vec);
    EXPECT_EQ(dLow, static_cast<double>(c.nLow)) << c.nRounds << " rounds";
    EXPECT_EQ(dHigh, static_cast<double>(c.nHigh)) << c.nRounds << " rounds";
  }
  EXPECT_EQ(MedianInterval({}), std::make_pair(0.0, 0.0));
}

}  // namespace
}  // namespace velmora_test
