/*
 * Accumulates how closely one output follows its reference over many samples. add() takes one pair
 * of arrays, stores its cosine and updates the totals for noise, largest error and class
 * agreement; the other methods derive their figures from these. Cosines are kept in the order of
 * the add() calls, so the index from worst_sample() also identifies the caller's sample. Without
 * any sample, the cosine, SQNR and agreement figures are NaN.
 */
#include "tools/zorv/eval_stats.h"

#include <cmath>
#include <limits>

#include "common/error.h"
#include "tools/zorv/compare.h"

namespace zorv::tools {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shapes [10] and [1, 10] count as one set of class scores; [1, 1] and [2, 10] do not.
bool is_class_scores(const std::vector<int64_t>& shape) {
  if (shape.size() == 1) return shape[0] >= 2;
  return shape.size() == 2 && shape[0] == 1 && shape[1] >= 2;
}

// The index of the highest element, the first one on ties; NaN elements
// are passed over.
size_t arg_max(const std::vector<double>& values) {
  size_t best = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    // A NaN is never greater than a number, so it cannot win, and a NaN in the lead gives way to
    // the next element: {NaN, 0.2, 0.9} gives 2.
    if (values[i] > values[best] || std::isnan(values[best])) best = i;
  }
  return best;
}

}  // namespace

// Both checks come before any member changes, so a refused pair leaves the totals as they were.
void OutputAccuracy::add(const NdArray& actual, const NdArray& reference) {
  if (actual.shape() != reference.shape()) {
    throw Error("shape " + shape_text(actual.shape()) +
                " differs from the reference's " +
                shape_text(reference.shape()));
  }
  for (DType dtype : {actual.dtype(), reference.dtype()}) {
    if (dtype == DType::kComplex64 || dtype == DType::kComplex128) {
      throw Error("complex elements (" + std::string(dtype_name(dtype)) +
                  ") are not compared");
    }
  }
  const bool scores = is_class_scores(actual.shape());
  std::vector<double> a_values, r_values;
  if (scores) {
    a_values.reserve(actual.size());
    r_values.reserve(actual.size());
  }
  double dot = 0, norm_a = 0, norm_r = 0, noise = 0;
  double max_abs = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    const double a = actual.real_at(i);
    const double r = reference.real_at(i);
    dot += a * r;
    norm_a += a * a;
    norm_r += r * r;
    // Equal infinities are no error.
    const double error = a == r ? 0 : a - r;
    noise += error * error;
    const double abs_error = std::fabs(error);
    // NaN has to be tested for, as a plain comparison would pass over it. Once found it stays,
    // here and in max_abs_ across samples.
    if (std::isnan(abs_error)) {
      max_abs = abs_error;
    } else if (!std::isnan(max_abs) && abs_error > max_abs) {
      max_abs = abs_error;
    }
    if (scores) {
      a_values.push_back(a);
      r_values.push_back(r);
    }
  }
  cosines_.push_back(check::cosine_from_sums(dot, norm_a, norm_r));
  signal_ += norm_r;
  noise_ += noise;
  if (std::isnan(max_abs)) {
    max_abs_ = max_abs;
  } else if (!std::isnan(max_abs_) && max_abs > max_abs_) {
    max_abs_ = max_abs;
  }
  if (!scores) return;
  ++classified_;
  const size_t reference_class = arg_max(r_values);
  if (arg_max(a_values) == reference_class) ++top1_;
  const double score = a_values[reference_class];
  // Only strictly higher scores count against the reference's class, so ties do not push it out: 4
  // above is within the top five, 5 is not. A NaN score would have none above it, hence the extra
  // test.
  size_t above = 0;
  for (double a : a_values) {
    if (a > score) ++above;
  }
  if (above < 5 && !std::isnan(score)) ++top5_;
}

double OutputAccuracy::mean_cosine() const {
  if (cosines_.empty()) return kNaN;
  double sum = 0;
  for (double c : cosines_) sum += c;
  return sum / static_cast<double>(cosines_.size());
}

double OutputAccuracy::min_cosine() const {
  return cosines_.empty() ? kNaN : cosines_[worst_sample()];
}

size_t OutputAccuracy::worst_sample() const {
  size_t worst = 0;
  for (size_t i = 0; i < cosines_.size(); ++i) {
    // The first NaN counts as worst, ahead of any number; otherwise the earliest of equal minima
    // is returned.
    if (std::isnan(cosines_[i])) return i;
    if (cosines_[i] < cosines_[worst]) worst = i;
  }
  return worst;
}

double OutputAccuracy::sqnr_db() const {
  if (cosines_.empty()) return kNaN;
  if (noise_ == 0) return std::numeric_limits<double>::infinity();
  // Signal and noise are summed over all samples before the division, so this is no average of
  // decibels: signal 100 and noise 0.01 give 40 dB.
  return 10 * std::log10(signal_ / noise_);
}

bool OutputAccuracy::classifier() const {
  // A single sample of another shape is enough to make this false.
  return classified_ > 0 && classified_ == cosines_.size();
}

double OutputAccuracy::top1_agreement() const {
  return classified_ == 0 ? kNaN
                          : static_cast<double>(top1_) /
                                static_cast<double>(classified_);
}

double OutputAccuracy::top5_agreement() const {
  return classified_ == 0 ? kNaN
                          : static_cast<double>(top5_) /
                                static_cast<double>(classified_);
}

}  // namespace zorv::tools
