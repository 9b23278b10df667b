// The median of a benchmark's samples: what its tables and goals are stated on, so that one
// slow or one lucky round does not move them.
#pragma once

#include <algorithm>
#include <vector>

namespace velmora_bench {

// The middle sample, or the mean of the two middle ones; 0 for no samples.
inline double Median(std::vector<double> vec) {
  if (vec.empty()) return 0;
  std::sort(vec.begin(), vec.end());
  const size_t n = vec.size();
  return n % 2 == 1 ? vec[n / 2] : (vec[n / 2 - 1] + vec[n / 2]) / 2;
}

}  // namespace velmora_bench
