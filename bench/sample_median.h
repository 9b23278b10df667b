// The figures a benchmark takes once a round (seconds, MiB, bytes or a ratio) and what its
// tables and goals are stated on: the median, so that one slow or one lucky round does not
// move them, the range, and each round's ratio of two sides.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace velmora_bench {

// One figure per round.
using Samples = std::vector<double>;

// The middle sample, or the mean of the two middle ones; 0 for no samples.
inline double Median(std::vector<double> vec) {
  if (vec.empty()) return 0;
  std::sort(vec.begin(), vec.end());
  const size_t n = vec.size();
  return n % 2 == 1 ? vec[n / 2] : (vec[n / 2 - 1] + vec[n / 2]) / 2;
}

// The smallest and the largest sample; 0 for no samples.
inline double Min(const Samples& vec) { return vec.empty() ? 0 : *std::min_element(vec.begin(), vec.end()); }
inline double Max(const Samples& vec) { return vec.empty() ? 0 : *std::max_element(vec.begin(), vec.end()); }

// Each round's a / b, for the rounds both sides have.
inline Samples Ratios(const Samples& a, const Samples& b) {
  Samples vec;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) vec.push_back(a[i] / b[i]);
  return vec;
}

// The interval that holds the true median with at least 95 % confidence, whatever the
// samples' distribution (two order statistics, from the binomial law of how many samples fall
// below the median): a median of ratios at a load that moves single rounds by a third is
// judged by this, not by its range. Under six samples no two order statistics reach 95 %:
// the range then, which holds it with less.
inline std::pair<double, double> MedianInterval(std::vector<double> vec) {
  if (vec.empty()) return {0, 0};
  std::sort(vec.begin(), vec.end());
  const size_t n = vec.size();
  // The largest k with P(fewer than k of n fair coins fall heads) <= 2.5 %.
  size_t k = 0;
  double dBelow = 0;                                     // P(X < k + 1), summed as k grows
  double dTerm = std::pow(0.5, static_cast<double>(n));  // P(X = 0)
  for (size_t j = 0; j < n; ++j) {
    dBelow += dTerm;
    if (dBelow > 0.025) break;
    k = j + 1;
    dTerm = dTerm * static_cast<double>(n - j) / static_cast<double>(j + 1);
  }
  if (k == 0) return {vec.front(), vec.back()};
  return {vec[k - 1], vec[n - k]};
}

// The median, the smallest and the largest sample, in that order, through a printf format
// that takes three doubles ("%.3f [%.3f-%.3f]").
inline std::string Spread(const Samples& vec, const char* szFormat) {
  char sz[80];
  std::snprintf(sz, sizeof sz, szFormat, Median(vec), Min(vec), Max(vec));
  return sz;
}

// The seconds from tpStart until now, on the steady clock.
inline double SecondsSince(std::chrono::steady_clock::time_point tpStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - tpStart).count();
}

}  // namespace velmora_bench
