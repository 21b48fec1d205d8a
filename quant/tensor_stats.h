// Calibration statistics of one tensor, gathered one sample at a time: the
// smallest and largest value seen, how many values, and optionally a
// histogram whose bins widen as the values spread, so that memory stays
// fixed however many samples go through.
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
};

class TensorStats {
 public:
  explicit TensorStats(bool keep_histogram = false)
      : keep_histogram_(keep_histogram) {}

  // Adds the values of one sample. NaN and infinite values are counted in
  // nonfinite() and left out of everything else.
  void add(std::span<const float> values);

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
