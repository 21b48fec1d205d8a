#include "quant/tensor_stats.h"

#include <algorithm>
#include <cmath>

namespace zorv::quant {

namespace {

int64_t floor_div2(int64_t k) { return k >= 0 ? k / 2 : -((-k + 1) / 2); }

// The smallest power of two not below `x` (x > 0).
double pow2_at_least(double x) {
  int exponent = 0;
  const double mantissa = std::frexp(x, &exponent);
  return mantissa == 0.5 ? x : std::ldexp(1.0, exponent);
}

}  // namespace

void Histogram::add(std::span<const float> values, double lo, double hi) {
  if (values.empty()) return;
  if (width == 0) {
    const double span = hi - lo;
    const double magnitude = std::max(std::fabs(lo), std::fabs(hi));
    const double wanted = span > 0 ? span / (kMaxBins - 2)
                                   : (magnitude > 0 ? magnitude / kMaxBins
                                                    : std::ldexp(1.0, -60));
    width = pow2_at_least(wanted);
    first = static_cast<int64_t>(std::floor(lo / width));
  }
  int64_t lo_bin = std::min<int64_t>(first, std::floor(lo / width));
  int64_t hi_bin = std::max<int64_t>(first + counts.size() - 1,
                                     std::floor(hi / width));
  if (counts.empty()) hi_bin = std::floor(hi / width);
  while (hi_bin - lo_bin + 1 > static_cast<int64_t>(kMaxBins)) {
    std::vector<uint64_t> merged;
    const int64_t new_first = floor_div2(first);
    for (size_t k = 0; k < counts.size(); ++k) {
      const size_t to = static_cast<size_t>(
          floor_div2(first + static_cast<int64_t>(k)) - new_first);
      if (to >= merged.size()) merged.resize(to + 1, 0);
      merged[to] += counts[k];
    }
    counts = std::move(merged);
    first = new_first;
    width *= 2;
    lo_bin = floor_div2(lo_bin);
    hi_bin = floor_div2(hi_bin);
  }
  if (counts.empty()) {
    first = lo_bin;
    counts.assign(static_cast<size_t>(hi_bin - lo_bin + 1), 0);
  } else {
    if (lo_bin < first) {
      counts.insert(counts.begin(), static_cast<size_t>(first - lo_bin), 0);
      first = lo_bin;
    }
    const size_t needed = static_cast<size_t>(hi_bin - first + 1);
    if (needed > counts.size()) counts.resize(needed, 0);
  }
  const double inverse = 1.0 / width;  // exact: width is a power of two
  const int64_t last = static_cast<int64_t>(counts.size()) - 1;
  for (const float v : values) {
    const int64_t k = static_cast<int64_t>(std::floor(v * inverse)) - first;
    ++counts[static_cast<size_t>(std::clamp<int64_t>(k, 0, last))];
  }
}

void TensorStats::add(std::span<const float> values) {
  std::span<const float> finite = values;
  bool all_finite = true;
  float lo = 0;
  float hi = 0;
  if (!values.empty()) {
    lo = hi = values[0];
    bool nan = false;
    for (const float v : values) {
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
      nan |= v != v;
    }
    all_finite = !nan && std::isfinite(lo) && std::isfinite(hi);
  }
  if (!all_finite) {
    finite_.clear();
    for (const float v : values) {
      if (std::isfinite(v)) finite_.push_back(v);
    }
    nonfinite_ += values.size() - finite_.size();
    finite = finite_;
    if (finite.empty()) return;
    const auto [l, h] = std::minmax_element(finite.begin(), finite.end());
    lo = *l;
    hi = *h;
  }
  if (finite.empty()) return;
  if (count_ == 0) {
    min_ = lo;
    max_ = hi;
  } else {
    min_ = std::min<double>(min_, lo);
    max_ = std::max<double>(max_, hi);
  }
  count_ += finite.size();
  if (keep_histogram_) histogram_.add(finite, lo, hi);
}

}  // namespace zorv::quant
