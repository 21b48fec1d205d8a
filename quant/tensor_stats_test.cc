#include "quant/tensor_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace zorv::quant {
namespace {

uint64_t total(const Histogram& h) {
  return std::accumulate(h.counts.begin(), h.counts.end(), uint64_t{0});
}

TEST(TensorStatsTest, TracksExtremesOverSamples) {
  TensorStats s;
  EXPECT_EQ(s.min(), 0);
  EXPECT_EQ(s.max(), 0);
  s.add(std::vector<float>{1.5f, 2.0f});
  s.add(std::vector<float>{-3.0f, 0.5f});
  s.add(std::vector<float>{});
  EXPECT_EQ(s.min(), -3.0);
  EXPECT_EQ(s.max(), 2.0);
  EXPECT_EQ(s.count(), 4u);
  EXPECT_EQ(s.histogram(), nullptr);
}

TEST(TensorStatsTest, LeavesOutNonFiniteValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  TensorStats s(true);
  s.add(std::vector<float>{1.0f, nan, -inf, 4.0f});
  s.add(std::vector<float>{nan});
  EXPECT_EQ(s.min(), 1.0);
  EXPECT_EQ(s.max(), 4.0);
  EXPECT_EQ(s.count(), 2u);
  EXPECT_EQ(s.nonfinite(), 3u);
  EXPECT_EQ(total(*s.histogram()), 2u);
}

// Samples are scanned many values at a time: an extreme, a NaN or an
// infinity counts wherever it lies, first, in a full block, in the tail.
TEST(TensorStatsTest, FindsExtremesAndNonFiniteValuesAnywhere) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-1, 1);
  for (const size_t n : {1, 7, 8, 31, 32, 33, 100}) {
    for (size_t at : {size_t{0}, n / 2, n - 1}) {
      std::vector<float> values(n);
      for (float& v : values) v = uniform(random);
      values[at] = -5;
      if (n > 1) values[(at + 1) % n] = 7;
      SCOPED_TRACE(std::to_string(n) + " values, the least at " +
                   std::to_string(at));
      const TensorStats s = TensorStats::of_sample(values, false);
      EXPECT_EQ(s.min(), -5);
      EXPECT_EQ(s.max(), n > 1 ? 7 : -5);
      EXPECT_EQ(s.nonfinite(), 0u);
      for (const float odd : {nan, inf, -inf}) {
        std::vector<float> with = values;
        with[at] = odd;
        const TensorStats t = TensorStats::of_sample(with, false);
        EXPECT_EQ(t.nonfinite(), 1u);
        EXPECT_EQ(t.count(), n - 1);
        EXPECT_GT(t.min(), -5);
        EXPECT_EQ(t.max(), n > 1 ? 7 : 0);
      }
    }
  }
}

// A histogram that widens as later samples spread further keeps every
// value, stays within its bin budget and puts each value in the bin that
// covers it.
TEST(TensorStatsTest, HistogramWidensWithoutLosingValues) {
  TensorStats s(true);
  std::mt19937 rng(3);
  std::vector<float> all;
  for (const float spread : {0.01f, 1.0f, 50.0f, 0.5f, 3000.0f}) {
    std::normal_distribution<float> d(spread / 4, spread);
    std::vector<float> sample(5000);
    for (float& v : sample) v = d(rng);
    s.add(sample);
    all.insert(all.end(), sample.begin(), sample.end());
  }
  const Histogram& h = *s.histogram();
  EXPECT_EQ(total(h), all.size());
  EXPECT_LE(h.counts.size(), Histogram::kMaxBins);
  EXPECT_LE(h.bin_low(0), s.min());
  EXPECT_GT(h.bin_low(h.counts.size()), s.max());
  // Bins are no wider than needed: the range spans at least a quarter.
  EXPECT_GT((s.max() - s.min()) / h.width, Histogram::kMaxBins / 4.0);
  std::vector<uint64_t> expected(h.counts.size());
  for (const float v : all) {
    ++expected[static_cast<size_t>(std::floor(v / h.width) - h.first)];
  }
  EXPECT_EQ(h.counts, expected);
}

TEST(TensorStatsTest, ConstantSamplesGetAHistogram) {
  TensorStats s(true);
  s.add(std::vector<float>(10, 0.0f));
  s.add(std::vector<float>(10, 7.0f));
  EXPECT_EQ(total(*s.histogram()), 20u);
  EXPECT_EQ(s.max(), 7.0);
}

// A first sample of zeros takes the narrowest bins; values far out later
// widen them many times over, past what bin numbers of the first width
// could count.
TEST(TensorStatsTest, WidensFromZerosToValuesFarOut) {
  TensorStats s(true);
  s.add(std::vector<float>(4, 0.0f));
  s.add(std::vector<float>{3e30f, -1.0f});
  const Histogram& h = *s.histogram();
  EXPECT_EQ(total(h), 6u);
  EXPECT_LE(h.counts.size(), Histogram::kMaxBins);
  EXPECT_EQ(h.counts.front(), 1u);  // -1 alone
  EXPECT_EQ(h.counts.back(), 1u);   // 3e30 alone
  EXPECT_EQ(h.counts[static_cast<size_t>(-h.first)], 4u);  // the zeros
}

// Statistics of each sample taken apart and merged in order are those of
// the samples added in order, bit for bit: over random runs of samples
// that narrow, widen, shift, repeat one value or hold no finite value.
TEST(TensorStatsTest, MergingSamplesInOrderEqualsAddingThem) {
  std::mt19937 rng(11);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int run = 0; run < 300; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TensorStats added(true), merged(true);
    const int samples = 1 + run % 7;
    for (int k = 0; k < samples; ++k) {
      std::vector<float> values(std::uniform_int_distribution<int>(0, 60)(rng));
      const float center = std::uniform_real_distribution<float>(-50, 50)(rng);
      const float spread =
          std::pow(10.0f, std::uniform_real_distribution<float>(-6, 6)(rng));
      std::normal_distribution<float> d(center, spread);
      const int kind = std::uniform_int_distribution<int>(0, 5)(rng);
      for (float& v : values) {
        v = kind == 0 ? center : kind == 1 ? 0.0f : d(rng);
      }
      if (kind == 2 && !values.empty()) values[0] = nan;
      added.add(values);
      merged.merge(TensorStats::of_sample(values, true));
    }
    ASSERT_EQ(merged.count(), added.count());
    ASSERT_EQ(merged.nonfinite(), added.nonfinite());
    ASSERT_EQ(merged.min(), added.min());
    ASSERT_EQ(merged.max(), added.max());
    ASSERT_EQ(merged.histogram()->width, added.histogram()->width);
    ASSERT_EQ(merged.histogram()->first, added.histogram()->first);
    ASSERT_EQ(merged.histogram()->counts, added.histogram()->counts);
  }
}

}  // namespace
}  // namespace zorv::quant
