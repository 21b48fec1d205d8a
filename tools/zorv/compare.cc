/*
 * Judges a model's output arrays against reference arrays and words the verdict as text. For
 * references on disk, compare_with_references loads each file and hands the pair to
 * compare_arrays, which gathers cosine, largest error and closeness in one pass. A pair that
 * cannot be compared gets an explanation in its result's `problem` instead of ending the whole
 * comparison. The type and shape check is shared by both paths, so its wording is the same in
 * either.
 */
#include "tools/zorv/compare.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "common/error.h"
#include "common/npy.h"

namespace zorv::check {

namespace {

std::string number_text(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

// The relative part scales with the reference only, so swapping the arguments can change the
// answer. Infinities need the separate test: an infinite reference would make the limit infinite
// and let any finite value pass. NaN is close to nothing, not even to another NaN.
bool close(double actual, double reference, const Tolerance& tolerance) {
  if (std::isinf(actual) || std::isinf(reference)) return actual == reference;
  return std::fabs(actual - reference) <=
         tolerance.atol + tolerance.rtol * std::fabs(reference);
}

// Why an array of `dtype` and `shape` cannot be compared with `actual`, or
// "" when it can.
std::string mismatch(const NdArray& actual, DType dtype,
                     const std::vector<int64_t>& shape) {
  if (actual.dtype() != dtype) {
    return "element type " + std::string(dtype_name(actual.dtype())) +
           " differs from the reference's " + std::string(dtype_name(dtype));
  }
  if (actual.shape() != shape) {
    return "shape " + shape_text(actual.shape()) +
           " differs from the reference's " + shape_text(shape);
  }
  return "";
}

}  // namespace

Comparison compare_arrays(const std::string& name, const NdArray& actual,
                          const NdArray& reference,
                          const Tolerance& tolerance) {
  Comparison result;
  result.name = name;
  result.min_cosine = tolerance.min_cosine;
  result.problem = mismatch(actual, reference.dtype(), reference.shape());
  // The figures keep their initial values from here on; read `problem` before them.
  if (!result.problem.empty()) return result;
  if (actual.dtype() == DType::kComplex64 ||
      actual.dtype() == DType::kComplex128) {
    result.problem = "complex elements are not compared";
    return result;
  }
  double dot = 0, norm_a = 0, norm_b = 0, max_abs = 0;
  bool all_close = true;
  for (size_t i = 0; i < actual.size(); ++i) {
    const double a = actual.real_at(i);
    const double b = reference.real_at(i);
    dot += a * b;
    norm_a += a * a;
    norm_b += b * b;
    // Equal infinities count as no error; subtracting them would give NaN.
    const double error = a == b ? 0 : std::fabs(a - b);
    // Once a NaN is met it stays the largest error, so it cannot be hidden by later elements.
    if (std::isnan(error)) {
      max_abs = error;
    } else if (!std::isnan(max_abs) && error > max_abs) {
      max_abs = error;
    }
    if (!close(a, b, tolerance)) all_close = false;
  }
  result.cosine = cosine_from_sums(dot, norm_a, norm_b);
  result.max_abs = max_abs;
  result.allclose = all_close;
  return result;
}

std::vector<Comparison> compare_with_references(
    const std::filesystem::path& reference_dir,
    const std::vector<std::string>& names, const std::vector<NdArray>& actual,
    const Tolerance& tolerance) {
  std::vector<Comparison> results;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::filesystem::path file = reference_dir / (names[i] + ".npy");
    Comparison failed;
    failed.name = names[i];
    failed.min_cosine = tolerance.min_cosine;
    // Must come before any use of actual[i], which would otherwise read past the end.
    if (i >= actual.size()) {
      failed.problem = "the model gave no array for this output";
      results.push_back(failed);
      continue;
    }
    // With an error code the check returns false instead of throwing, so an unreachable path is
    // reported as a missing file.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
      failed.problem = "no reference file " + file.string();
      results.push_back(failed);
      continue;
    }
    try {
      // A reference of another type or shape is refused from its header,
      // before its data is read.
      const NdArray reference = load_npy(
          file, nullptr, [&](DType dtype, const std::vector<int64_t>& shape) {
            const std::string problem = mismatch(actual[i], dtype, shape);
            if (!problem.empty()) throw Error(problem);
          });
      results.push_back(
          compare_arrays(names[i], actual[i], reference, tolerance));
    } catch (const std::exception& e) {
      failed.problem = e.what();
      results.push_back(failed);
    }
  }
  return results;
}

// Two zero vectors count as equal and one alone as unrelated, which avoids dividing by 0. The
// roots are taken separately because the product of the squares could overflow: 1e200 * 1e200
// does, 1e100 * 1e100 does not.
double cosine_from_sums(double dot, double norm_a2, double norm_b2) {
  if (norm_a2 == 0 && norm_b2 == 0) return 1;
  if (norm_a2 == 0 || norm_b2 == 0) return 0;
  return dot / (std::sqrt(norm_a2) * std::sqrt(norm_b2));
}

std::string tolerance_text(const Tolerance& tolerance) {
  std::string text = "rtol " + number_text(tolerance.rtol) + ", atol " +
                     number_text(tolerance.atol);
  if (tolerance.min_cosine) {
    text += "; verdict: cosine >= " + number_text(*tolerance.min_cosine);
  }
  return text;
}

std::string comparison_line(const Comparison& c) {
  if (!c.problem.empty()) return c.name + ": FAIL: " + c.problem;
  char cosine[32];
  std::snprintf(cosine, sizeof cosine, "%.6f", c.cosine);
  return c.name + ": cosine " + cosine + ", max abs error " +
         number_text(c.max_abs) + ", allclose " +
         (c.allclose ? "yes" : "no") + ": " + (c.passed() ? "PASS" : "FAIL") +
         (c.min_cosine ? std::string(c.passed() ? " (cosine at least "
                                                : " (cosine below ") +
                             number_text(*c.min_cosine) + ")"
                       : "");
}

}  // namespace zorv::check
