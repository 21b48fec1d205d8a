// Summary figures of a set of latencies.
#ifndef ZORV_TOOLS_ZORV_BENCH_STATS_H_
#define ZORV_TOOLS_ZORV_BENCH_STATS_H_

#include <vector>

namespace zorv::tools {

// Seconds. Percentiles are nearest-rank (p90 of 10 runs is the 9th
// fastest); the median of an even count is the mean of the middle two.
// `throughput` is runs per second over the sum of the latencies.
struct LatencyStats {
  double min = 0, median = 0, p90 = 0, p99 = 0, max = 0;
  double throughput = 0;
};

// Throws zorv::Error for an empty set.
LatencyStats latency_stats(std::vector<double> seconds);

}  // namespace zorv::tools

#endif  // ZORV_TOOLS_ZORV_BENCH_STATS_H_
