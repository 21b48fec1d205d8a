/*
 * Reduces a list of run times to its extremes, median, two percentiles and throughput.
 * latency_stats rejects an empty list and sorts its own copy first, because nearest_rank and the
 * median index into ascending values.
 */
#include "tools/zorv/bench_stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/error.h"

namespace zorv::tools {

namespace {

double nearest_rank(const std::vector<double>& sorted, double fraction) {
  const size_t rank =
      static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  // Ranks count from 1: five values at 0.90 give ceil(4.5) = 5, the slowest, at index 4.
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

LatencyStats latency_stats(std::vector<double> seconds) {
  if (seconds.empty()) throw Error("no timed runs");
  std::sort(seconds.begin(), seconds.end());
  const size_t n = seconds.size();
  LatencyStats stats;
  stats.min = seconds.front();
  stats.max = seconds.back();
  stats.median = n % 2 == 1 ? seconds[n / 2]
                            : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
  stats.p90 = nearest_rank(seconds, 0.90);
  stats.p99 = nearest_rank(seconds, 0.99);
  const double total = std::accumulate(seconds.begin(), seconds.end(), 0.0);
  stats.throughput = total > 0 ? static_cast<double>(n) / total : 0;
  return stats;
}

}  // namespace zorv::tools
