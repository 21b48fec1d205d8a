// The accuracy of one model output against a reference over a set of
// samples: cosine similarity per sample (its mean and minimum), the
// signal-to-quantisation-noise ratio of all samples together, the largest
// absolute error, and for a classifier output how often the model's top
// classes agree with the reference's.
#ifndef ZORV_TOOLS_ZORV_EVAL_STATS_H_
#define ZORV_TOOLS_ZORV_EVAL_STATS_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/nd_array.h"

namespace zorv::tools {

class OutputAccuracy {
 public:
  explicit OutputAccuracy(std::string name) : name_(std::move(name)) {}

  // Adds one sample. The arrays must have the same shape; their element
  // types may differ (a float64 reference for a float32 output). Throws
  // zorv::Error naming both shapes, or the element type when it is complex;
  // nothing is added then.
  void add(const NdArray& actual, const NdArray& reference);

  const std::string& name() const { return name_; }
  size_t samples() const { return cosines_.size(); }
  // Per sample, in the order added: dot(a, r) / (|a| |r|), 1 when both are
  // all zero and 0 when only one is.
  const std::vector<double>& cosines() const { return cosines_; }

  // Figures over the samples; NaN when a sample's figure is NaN (an output
  // holding NaN) and when no sample was added.
  double mean_cosine() const;
  double min_cosine() const;
  // The sample (counted from 0) of the lowest cosine, the first NaN one
  // when there is one.
  size_t worst_sample() const;
  // 10 log10(sum r^2 / sum (a - r)^2) over every element of every sample:
  // +inf when the output equals the reference.
  double sqnr_db() const;
  // The largest |a - r| over the samples; NaN when one is NaN.
  double max_abs_error() const { return max_abs_; }

  // True when every sample's output is a vector of class scores: shape [C]
  // or [1, C] with C >= 2.
  bool classifier() const;
  // The share of samples whose highest score is at the reference's highest
  // class (the first such class on ties, as numpy's argmax).
  double top1_agreement() const;
  // The share of samples whose reference class is among the model's five
  // highest scores: fewer than five of its scores are above the score it
  // gives that class.
  double top5_agreement() const;

 private:
  std::string name_;
  std::vector<double> cosines_;
  double signal_ = 0;  // sum of r^2
  double noise_ = 0;   // sum of (a - r)^2
  double max_abs_ = 0;
  size_t classified_ = 0;
  size_t top1_ = 0;
  size_t top5_ = 0;
};

}  // namespace zorv::tools

#endif  // ZORV_TOOLS_ZORV_EVAL_STATS_H_
