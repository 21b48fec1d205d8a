/*
 * Checks range choice on samples whose best range is known in advance, and the step from a range
 * to scale and zero point. Each range test fills a TensorStats, built with `true` where the
 * algorithm needs a histogram, and passes it to choose_range. The random samples use fixed seeds,
 * so a run can be repeated.
 */
#include "quant/range_choice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "common/error.h"
#include "quant/implemented_settings.h"

namespace zorv::quant {
namespace {

TEST(RangeChoiceTest, ParsesImplementedAlgorithmsAndRefusesOthers) {
  EXPECT_EQ(parse_algorithm("normal"), Algorithm::kNormal);
  EXPECT_EQ(parse_algorithm("mmse"), Algorithm::kMmse);
  EXPECT_EQ(parse_algorithm("kl_divergence"), Algorithm::kKlDivergence);
  for (std::string_view name : kAlgorithmValues) {
    // The round trip alone would pass for any enum order, as both directions use the same index;
    // the three checks above pin the order.
    EXPECT_EQ(algorithm_name(parse_algorithm(name)), name);
  }
  for (const char* name : {"entropy", "Normal", ""}) {
    try {
      parse_algorithm(name);
      // Reached only if parse_algorithm returns instead of throwing.
      ADD_FAILURE() << name;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("'" + std::string(name) +
                                                 "' is not implemented"));
      EXPECT_THAT(e.what(),
                  ::testing::HasSubstr("normal, mmse, kl_divergence"));
    }
  }
}

TEST(RangeChoiceTest, NormalTakesTheRangeSeenWithZero) {
  TensorStats s;
  s.add(std::vector<float>{2.0f, 5.0f});
  const Range r = choose_range(s, Algorithm::kNormal);
  EXPECT_EQ(r.lo, 0.0);
  EXPECT_EQ(r.hi, 5.0);
}

// Over many values, one far outlier costs more in rounding error (coarser
// steps for everything) than clipping it: mmse clips it, and its choice has
// less error than min/max.
TEST(RangeChoiceTest, MmseClipsARareOutlier) {
  TensorStats s(true);
  std::mt19937 rng(5);
  std::normal_distribution<float> d(0, 1);
  std::vector<float> sample(1000000);
  for (float& v : sample) v = d(rng);
  // One value far outside the bell curve sets the range seen. The upper clipping points tried are
  // then 30/128 = 0.23 apart.
  sample[0] = 30.0f;
  s.add(sample);
  const Range normal = choose_range(s, Algorithm::kNormal);
  const Range mmse = choose_range(s, Algorithm::kMmse);
  EXPECT_EQ(normal.hi, 30.0);
  EXPECT_LT(mmse.hi, 20.0);
  EXPECT_GT(mmse.hi, 2.0);
  EXPECT_LT(mmse.lo, -2.0);
  // The search starts from the error of the range seen and replaces it only by a smaller one, so a
  // strict "less" shows that a clipped range won.
  EXPECT_LT(expected_squared_error(*s.histogram(), mmse),
            expected_squared_error(*s.histogram(), normal));
}

TEST(RangeChoiceTest, KlDivergenceClipsALongTailAndKeepsAnEvenSpread) {
  TensorStats tail(true);
  std::mt19937 rng(9);
  std::exponential_distribution<float> d(1);
  // The sample has to be large: below 16 * Histogram::kMaxBins values choose_range returns the
  // range seen without trying to clip.
  std::vector<float> sample(200000);
  for (float& v : sample) v = d(rng);
  sample[0] = 40.0f;
  tail.add(sample);
  const Range r = choose_range(tail, Algorithm::kKlDivergence);
  EXPECT_EQ(r.lo, 0.0);
  EXPECT_LT(r.hi, 20.0);
  EXPECT_GT(r.hi, 4.0);
  TensorStats even(true);
  std::vector<float> spread;
  for (int i = 0; i <= 10000; ++i) spread.push_back(i / 1000.0f - 5.0f);
  even.add(spread);
  const Range whole = choose_range(even, Algorithm::kKlDivergence);
  // Clipping points on each side are 5/32 = 0.16 apart, so 0.2 admits the full range or one step
  // inside it.
  EXPECT_NEAR(whole.lo, -5.0, 0.2);
  EXPECT_NEAR(whole.hi, 5.0, 0.2);
}

TEST(RangeChoiceTest, MmseKeepsAnEvenSpreadWhole) {
  TensorStats s(true);
  std::vector<float> sample;
  for (int i = 0; i <= 1000; ++i) sample.push_back(i / 100.0f);
  s.add(sample);
  const Range r = choose_range(s, Algorithm::kMmse);
  EXPECT_EQ(r.lo, 0.0);
  // Candidates are 10/128 = 0.08 apart, so the choice may lie at most two steps below 10.
  EXPECT_NEAR(r.hi, 10.0, 0.2);
}

TEST(RangeChoiceTest, AsymmetricParamsMapTheRangeOntoInt8) {
  const QuantParams p = asymmetric_params({-1.0, 3.0});
  EXPECT_FLOAT_EQ(p.scale, 4.0f / 255);
  // The scale is 4/255 = 0.0157, and -128 + 1/0.0157 = -64.25 rounds to -64. Rounding shifts the
  // range that comes back to about [-1.004, 2.996], hence the tolerance of one step below.
  EXPECT_EQ(p.zero_point, -64);
  const Range back = represented_range(p);
  EXPECT_NEAR(back.lo, -1.0, p.scale);
  EXPECT_NEAR(back.hi, 3.0, p.scale);
  // ReLU outputs: zero is the lowest value, exactly.
  EXPECT_EQ(asymmetric_params({0.0, 6.0}).zero_point, -128);
  // A range that misses zero is widened to hold it.
  EXPECT_EQ(asymmetric_params({2.0, 6.0}).zero_point, -128);
  // A range of zero width would give a scale of 0, so the default parameters come back instead.
  const QuantParams flat = asymmetric_params({0.0, 0.0});
  EXPECT_EQ(flat.scale, 1.0f);
  EXPECT_EQ(flat.zero_point, 0);
}

}  // namespace
}  // namespace zorv::quant
