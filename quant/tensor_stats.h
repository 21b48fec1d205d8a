// Calibration statistics of one tensor, gathered one sample at a time: the
// smallest and largest value seen, how many values, and optionally a
// histogram whose bins widen as the values spread, so that memory stays
// fixed however many samples go through. Samples may also be summed up
// apart (of_sample, on any thread) and merged in sample order, with exactly
// the result of adding them in that order.
#ifndef ZORV_QUANT_TENSOR_STATS_H_
#define ZORV_QUANT_TENSOR_STATS_H_

#include <cstdint>
#include <span>
#include <vector>

namespace zorv::quant {

// Counts of values in equal bins. Bin k covers
// [(first + k) * width, (first + k + 1) * width); `width` is a power of two,
// so widening merges pairs of bins exactly. At most kMaxBins bins are used.
struct Histogram {
  static constexpr size_t kMaxBins = 2048;

  double width = 0;  // 0 until the first value arrives
  int64_t first = 0;
  std::vector<uint64_t> counts;

  double bin_low(size_t k) const {
    return static_cast<double>(first + static_cast<int64_t>(k)) * width;
  }
  double bin_center(size_t k) const { return bin_low(k) + width / 2; }

  // Adds `values`, all finite and inside [lo, hi] (their own extremes).
  void add(std::span<const float> values, double lo, double hi);

  // The histogram of one sample's `values` (as for add) alone, in bins half
  // as wide as a first add of them would take. No histogram holding these
  // values has narrower bins, so each of these bins nests exactly in one
  // of the histogram it is merged into.
  static Histogram of_sample(std::span<const float> values, double lo,
                             double hi);
  // Does exactly what add(values, lo, hi) would, given the values'
  // of_sample(values, lo, hi).
  void merge(const Histogram& sample, double lo, double hi);

 private:
  // Sets the width at the first values, widens the bins until [lo, hi]
  // fits with what is held, and extends them to cover it.
  void make_room(double lo, double hi);
  void count(std::span<const float> values);
};

class TensorStats {
 public:
  explicit TensorStats(bool keep_histogram = false)
      : keep_histogram_(keep_histogram) {}

  // Adds the values of one sample. NaN and infinite values are counted in
  // nonfinite() and left out of everything else.
  void add(std::span<const float> values);

  // The statistics of one sample alone, for merge into statistics that
  // were given the samples before it. `keep_histogram` as theirs.
  static TensorStats of_sample(std::span<const float> values,
                               bool keep_histogram);
  // Does exactly what add of the sample's values would.
  void merge(const TensorStats& sample);

  uint64_t count() const { return count_; }
  uint64_t nonfinite() const { return nonfinite_; }
  // Extremes of the finite values; both 0 while none was seen.
  double min() const { return count_ ? min_ : 0; }
  double max() const { return count_ ? max_ : 0; }
  // Null unless asked for at construction.
  const Histogram* histogram() const {
    return keep_histogram_ ? &histogram_ : nullptr;
  }

 private:
  // Takes in `count` finite values whose extremes are lo and hi.
  void include(double lo, double hi, uint64_t count);

  bool keep_histogram_;
  uint64_t count_ = 0;
  uint64_t nonfinite_ = 0;
  double min_ = 0;
  double max_ = 0;
  Histogram histogram_;
  std::vector<float> finite_;  // scratch for samples holding NaN or inf
};

}  // namespace zorv::quant

#endif  // ZORV_QUANT_TENSOR_STATS_H_
