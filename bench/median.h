// The median of a benchmark's repetitions (the mean of the middle two when
// their count is even).
#pragma once

#include <algorithm>
#include <vector>

namespace bench_support {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace bench_support
