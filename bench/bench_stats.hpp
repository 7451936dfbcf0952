#pragma once
// Small statistics for the benchmarks' reports.
#include <algorithm>
#include <vector>

namespace tallyglow::bench {

// The p-quantile (0..1) of `values` by nearest rank; `values` must not be empty.
inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace tallyglow::bench
