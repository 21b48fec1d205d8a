/*
 * Checks the figures, verdicts and text lines of the comparison functions on small arrays whose
 * results can be worked out by hand. Most cases go through compare_arrays and then read passed()
 * or comparison_line() from its result, so the verdict is tested along with the numbers behind it.
 * The last test writes .npy files to a temporary folder and compares a list of outputs with them,
 * including references that are missing, unreadable or of another shape.
 */
#include "tools/zorv/compare.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/npy.h"
#include "common/scoped_temp_dir.h"

namespace zorv::check {
namespace {

using ::testing::HasSubstr;

// Puts n values in shape [1, n], so even a single value has two axes; the shape message expected
// in the last test relies on that.
NdArray f32(std::vector<float> values) {
  const int64_t n = static_cast<int64_t>(values.size());
  return NdArray::from<float>({1, n}, values);
}

TEST(CompareArraysTest, FiguresAndVerdicts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> actual, reference;
    double cosine, max_abs;
    bool allclose;
  };
  // A NaN in the cosine column means that the figure is not checked, as with infinite elements,
  // where it has no defined value.
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 1, 0, true},
      // 1e-3 * 1000 + 1e-5 allows an error just above 1.
      {{1001}, {1000}, 1, 1, true},
      {{1002}, {1000}, 1, 2, false},
      // Near zero only atol counts.
      {{2e-5f}, {0}, 0, 2e-5, false},
      {{0, 0}, {0, 0}, 1, 0, true},
      {{1, 0}, {0, 1}, 0, 1, false},
      {{-1, -2}, {1, 2}, -1, 4, false},
      {{inf, 1}, {inf, 1}, std::nan(""), 0, true},
      {{-inf}, {inf}, std::nan(""), inf, false},
  };
  for (const Case& c : cases) {
    const Comparison r =
        compare_arrays("out", f32(c.actual), f32(c.reference), {});
    SCOPED_TRACE(testing::PrintToString(c.actual));
    EXPECT_TRUE(r.problem.empty());
    EXPECT_EQ(r.allclose, c.allclose);
    EXPECT_EQ(r.passed(), c.allclose);
    if (!std::isnan(c.cosine)) {
      EXPECT_NEAR(r.cosine, c.cosine, 1e-6);
    }
    // EXPECT_NEAR would subtract infinity from infinity and get NaN, so an infinite error is
    // compared for equality.
    if (std::isinf(c.max_abs)) {
      EXPECT_EQ(r.max_abs, c.max_abs);
    } else if (!std::isnan(c.max_abs)) {
      EXPECT_NEAR(r.max_abs, c.max_abs, 1e-6);
    }
  }
  // Kept out of the table, where a NaN max_abs would be skipped instead of asserted.
  const Comparison with_nan = compare_arrays("out", f32({nan, 1}), f32({1, 1}), {});
  EXPECT_FALSE(with_nan.allclose);
  EXPECT_TRUE(std::isnan(with_nan.max_abs));
}

TEST(CompareArraysTest, ToleranceOptionsAreUsed) {
  // The error is 0.5. An atol of 0.5 just admits it, as the bound is inclusive, while an rtol of
  // 0.4 allows only 0.4 * 1.
  EXPECT_TRUE(compare_arrays("o", f32({1.5}), f32({1}), {.rtol = 0, .atol = 0.5})
                  .passed());
  EXPECT_FALSE(compare_arrays("o", f32({1.5}), f32({1}), {.rtol = 0.4, .atol = 0})
                   .passed());
}

TEST(CompareArraysTest, MinCosineMakesTheVerdictTheCosines) {
  struct Case {
    std::vector<float> actual, reference;
    double min_cosine;
    bool passed;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // For {1, 3} against {1, 2} the cosine is 7 / sqrt(10 * 5) = 0.98995, so the limits 0.98 and
  // 0.99 fall on either side of it. A NaN cosine fails even the limit -1, since comparisons with
  // NaN are false.
  const Case cases[] = {
      // cosine 0.989949, far outside allclose
      {{1, 3}, {1, 2}, 0.98, true},
      {{1, 3}, {1, 2}, 0.99, false},
      // allclose, yet below the cosine asked for
      {{1e-6f, 0}, {0, 1e-6f}, 0.5, false},
      {{nan, 1}, {1, 1}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_cosine);
    const Comparison r = compare_arrays("o", f32(c.actual), f32(c.reference),
                                        {.min_cosine = c.min_cosine});
    EXPECT_EQ(r.passed(), c.passed);
  }
  // Every real cosine reaches -1, so only the shape problem can make this fail.
  const Comparison shape = compare_arrays(
      "o", f32({1, 2}), NdArray(DType::kFloat32, {2}), {.min_cosine = -1});
  EXPECT_FALSE(shape.passed());
}

TEST(CompareArraysTest, ShapeAndTypeMismatchesAreNamed) {
  const Comparison shape = compare_arrays(
      "prob", NdArray(DType::kFloat32, {1, 10}), NdArray(DType::kFloat32, {1, 5}), {});
  EXPECT_FALSE(shape.passed());
  EXPECT_EQ(shape.problem, "shape [1, 10] differs from the reference's [1, 5]");
  EXPECT_EQ(comparison_line(shape),
            "prob: FAIL: shape [1, 10] differs from the reference's [1, 5]");

  const Comparison type = compare_arrays(
      "prob", NdArray(DType::kInt8, {2}), NdArray(DType::kFloat32, {2}), {});
  EXPECT_EQ(type.problem, "element type int8 differs from the reference's float32");
}

TEST(CompareArraysTest, LinesShowFiguresAndVerdict) {
  EXPECT_EQ(comparison_line(compare_arrays("prob", f32({1, 2}), f32({1, 2}), {})),
            "prob: cosine 1.000000, max abs error 0, allclose yes: PASS");
  EXPECT_EQ(comparison_line(compare_arrays("prob", f32({1, 3}), f32({1, 2}), {})),
            "prob: cosine 0.989949, max abs error 1, allclose no: FAIL");
  EXPECT_EQ(tolerance_text({}), "rtol 0.001, atol 1e-05");
}

TEST(CompareWithReferencesTest, ReadsOneFilePerOutputAndNamesMissingOnes) {
  ScopedTempDir tmp;
  save_npy(tmp.path() / "a.npy", f32({1, 2}));
  tmp.write("c.npy", "not an array");
  // A 3 GiB reference, sparse on disk, of another shape: refused from its
  // header, never read.
  std::string big = npy_bytes(NdArray(DType::kFloat32, {4}));
  const std::string declared = "(805306368,)";
  big.replace(big.find("(4,)"), 4, declared);
  // Takes as many padding spaces out of the header as the longer shape text added, here 12 - 4 =
  // 8, so the header length stored in the file stays right.
  big.erase(big.find(" \n") - declared.size() + 4, declared.size() - 4);
  const size_t header = big.size() - 4 * sizeof(float);
  const std::filesystem::path d = tmp.write("d.npy", big.substr(0, header));
  // 805306368 floats of 4 bytes are exactly 3 GiB, so the file size agrees with the declared shape
  // and the shape is the only mismatch.
  std::filesystem::resize_file(d, header + (uint64_t{3} << 30));
  const std::vector<Comparison> r = compare_with_references(
      tmp.path(), {"a", "b", "c", "d"},
      {f32({1, 2}), f32({1}), f32({1}), f32({1})}, {});
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[3].problem, "shape [1, 1] differs from the reference's [805306368]");
  EXPECT_TRUE(r[0].passed());
  EXPECT_EQ(r[1].problem, "no reference file " + (tmp.path() / "b.npy").string());
  EXPECT_THAT(r[2].problem, HasSubstr((tmp.path() / "c.npy").string()));
  EXPECT_FALSE(r[2].passed());
}

}  // namespace
}  // namespace zorv::check
