// Comparison of a model's outputs with reference arrays: cosine similarity,
// largest absolute error and an allclose verdict. The companion program and
// the deployment demo print the same figures through these functions.
#ifndef ZORV_TOOLS_ZORV_COMPARE_H_
#define ZORV_TOOLS_ZORV_COMPARE_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/nd_array.h"

namespace zorv::check {

// An output passes when every element satisfies
// |actual - reference| <= atol + rtol * |reference|; with `min_cosine`,
// when its cosine similarity is at least that instead, whatever allclose
// says (for a quantised model judged against its float graph).
struct Tolerance {
  double rtol = 1e-3;
  double atol = 1e-5;
  std::optional<double> min_cosine;
};

struct Comparison {
  std::string name;      // the output's name
  // Empty when the arrays could be compared; otherwise what kept them from
  // it (a missing reference, another shape or element type), and the
  // output fails.
  std::string problem;
  double cosine = 0;     // dot(a, b) / (|a| |b|); 1 when both are all zero
  double max_abs = 0;    // largest |actual - reference|; NaN when any is NaN
  bool allclose = false;
  std::optional<double> min_cosine;  // the tolerance's: the verdict's rule
  bool passed() const {
    if (!problem.empty()) return false;
    return min_cosine ? cosine >= *min_cosine : allclose;
  }
};

// Compares `actual` with `reference` element by element. Arrays of another
// shape or element type, or of complex elements, are not compared: the
// result names the problem.
Comparison compare_arrays(const std::string& name, const NdArray& actual,
                          const NdArray& reference, const Tolerance& tolerance);

// Compares output i (named names[i]) with <reference_dir>/<names[i]>.npy,
// for every output in order. A reference file that is missing or not a
// readable .npy file makes that output's problem, naming the file.
std::vector<Comparison> compare_with_references(
    const std::filesystem::path& reference_dir,
    const std::vector<std::string>& names, const std::vector<NdArray>& actual,
    const Tolerance& tolerance);

// The cosine similarity of two arrays from their dot product and squared
// norms: 1 when both norms are zero and 0 when only one is.
double cosine_from_sums(double dot, double norm_a2, double norm_b2);

// "rtol 0.001, atol 1e-05", then "; verdict: cosine >= 0.99" with
// min_cosine: the tolerances, for the line before the comparisons.
std::string tolerance_text(const Tolerance& tolerance);

// One line for one output, without a line feed:
// "prob: cosine 0.999999, max abs error 2.3e-06, allclose yes: PASS", or
// "prob: FAIL: <problem>". With min_cosine the verdict follows the cosine:
// "prob: cosine 0.998000, max abs error 0.02, allclose no: PASS (cosine at
// least 0.99)", or "... FAIL (cosine below 0.99)".
std::string comparison_line(const Comparison& comparison);

}  // namespace zorv::check

#endif  // ZORV_TOOLS_ZORV_COMPARE_H_
