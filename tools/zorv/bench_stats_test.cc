/*
 * Checks latency_stats on a hundred evenly spaced values with known results, on a single value and
 * on an empty list.
 */
#include "tools/zorv/bench_stats.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace zorv::tools {
namespace {

TEST(LatencyStatsTest, NearestRankPercentilesAndThroughput) {
  std::vector<double> seconds;
  // Added slowest first, so the checks fail if the sorting is lost.
  for (int i = 100; i >= 1; --i) seconds.push_back(i * 0.001);
  const LatencyStats s = latency_stats(seconds);
  EXPECT_DOUBLE_EQ(s.min, 0.001);
  EXPECT_DOUBLE_EQ(s.max, 0.100);
  EXPECT_DOUBLE_EQ(s.median, 0.0505);
  EXPECT_DOUBLE_EQ(s.p90, 0.090);
  EXPECT_DOUBLE_EQ(s.p99, 0.099);
  // The latencies 0.001 to 0.100 add up to 5.05 s.
  EXPECT_NEAR(s.throughput, 100 / 5.05, 1e-9);

  const LatencyStats one = latency_stats({0.002});
  EXPECT_DOUBLE_EQ(one.median, 0.002);
  EXPECT_DOUBLE_EQ(one.p99, 0.002);
  EXPECT_THROW(latency_stats({}), Error);
}

}  // namespace
}  // namespace zorv::tools
