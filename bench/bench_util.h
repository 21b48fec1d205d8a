// Timing helpers shared by the benchmarks: elapsed wall-clock seconds and
// the median of repeated measurements.
#ifndef ZORV_BENCH_BENCH_UTIL_H_
#define ZORV_BENCH_BENCH_UTIL_H_

#include <algorithm>
#include <chrono>
#include <vector>

namespace zorv::bench {

using Clock = std::chrono::steady_clock;

// Seconds from `start` until now.
inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median of `v`, which must not be empty (the upper middle one of an
// even count).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace zorv::bench

#endif  // ZORV_BENCH_BENCH_UTIL_H_
