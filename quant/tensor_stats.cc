#include "quant/tensor_stats.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace zorv::quant {

namespace {

// The smallest power of two not below `x` (x > 0).
double pow2_at_least(double x) {
  int exponent = 0;
  const double mantissa = std::frexp(x, &exponent);
  return mantissa == 0.5 ? x : std::ldexp(1.0, exponent);
}

// The width a histogram takes at its first values, whose extremes are lo
// and hi: [lo, hi] then spans at most kMaxBins bins.
double first_width(double lo, double hi) {
  const double span = hi - lo;
  const double magnitude = std::max(std::fabs(lo), std::fabs(hi));
  return pow2_at_least(span > 0 ? span / (Histogram::kMaxBins - 2)
                                : (magnitude > 0
                                       ? magnitude / Histogram::kMaxBins
                                       : std::ldexp(1.0, -60)));
}

// The finite values of one sample, with their extremes: the values
// themselves, or the finite ones copied into a scratch vector.
struct FiniteValues {
  std::span<const float> values;
  float lo = 0;
  float hi = 0;
  uint64_t nonfinite = 0;
};

// The smallest and largest of values[begin, end) not NaN, starting from
// lo and hi, and whether any is NaN.
struct Extremes {
  float lo, hi;
  bool nan;
};
Extremes scan(const float* values, size_t begin, size_t end, Extremes e) {
  for (size_t i = begin; i < end; ++i) {
    const float v = values[i];
    e.lo = v < e.lo ? v : e.lo;
    e.hi = v > e.hi ? v : e.hi;
    e.nan |= v != v;
  }
  return e;
}

// As scan over every value, 32 at a time. minps(v, lo) keeps lo when v is
// NaN, as scan does; a zero may come out with the other sign.
__attribute__((target("avx2"))) Extremes scan_avx2(const float* values,
                                                   size_t n) {
  constexpr size_t kLanes = 4;
  __m256 lo[kLanes], hi[kLanes], nan[kLanes];
  for (size_t k = 0; k < kLanes; ++k) {
    lo[k] = hi[k] = _mm256_set1_ps(values[0]);
    nan[k] = _mm256_setzero_ps();
  }
  size_t i = 0;
  for (; i + 8 * kLanes <= n; i += 8 * kLanes) {
    for (size_t k = 0; k < kLanes; ++k) {
      const __m256 v = _mm256_loadu_ps(values + i + 8 * k);
      lo[k] = _mm256_min_ps(v, lo[k]);
      hi[k] = _mm256_max_ps(v, hi[k]);
      nan[k] = _mm256_or_ps(nan[k], _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    }
  }
  for (size_t k = 1; k < kLanes; ++k) {
    lo[0] = _mm256_min_ps(lo[k], lo[0]);
    hi[0] = _mm256_max_ps(hi[k], hi[0]);
    nan[0] = _mm256_or_ps(nan[k], nan[0]);
  }
  alignas(32) float l[8], h[8];
  _mm256_store_ps(l, lo[0]);
  _mm256_store_ps(h, hi[0]);
  Extremes e{values[0], values[0], _mm256_movemask_ps(nan[0]) != 0};
  e = scan(l, 0, 8, e);
  e = scan(h, 0, 8, e);
  return scan(values, i, n, e);
}

FiniteValues finite_values(std::span<const float> values,
                           std::vector<float>& scratch) {
  FiniteValues f{values};
  if (values.empty()) return f;
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const Extremes e =
      avx2 ? scan_avx2(values.data(), values.size())
           : scan(values.data(), 0, values.size(),
                  {values[0], values[0], false});
  const float lo = e.lo, hi = e.hi;
  if (!e.nan && std::isfinite(lo) && std::isfinite(hi)) {
    f.lo = lo;
    f.hi = hi;
    return f;
  }
  scratch.clear();
  for (const float v : values) {
    if (std::isfinite(v)) scratch.push_back(v);
  }
  f.values = scratch;
  f.nonfinite = values.size() - scratch.size();
  if (!scratch.empty()) {
    const auto [l, h] = std::minmax_element(scratch.begin(), scratch.end());
    f.lo = *l;
    f.hi = *h;
  }
  return f;
}

}  // namespace

void Histogram::make_room(double lo, double hi) {
  if (width == 0) width = first_width(lo, hi);
  // Bin numbers as doubles, which halve exactly: in bins this narrow a new
  // extreme may lie beyond the range of int64_t.
  double lo_bin = std::floor(lo / width);
  double hi_bin = std::floor(hi / width);
  if (!counts.empty()) {
    lo_bin = std::min(lo_bin, static_cast<double>(first));
    hi_bin = std::max(hi_bin, static_cast<double>(first) +
                                  static_cast<double>(counts.size() - 1));
  }
  int doublings = 0;
  while (hi_bin - lo_bin + 1 > static_cast<double>(kMaxBins)) {
    lo_bin = std::floor(lo_bin / 2);
    hi_bin = std::floor(hi_bin / 2);
    ++doublings;
  }
  if (doublings > 0) {
    // Bin k of width w lies in bin floor(k / 2^d) of width w * 2^d.
    const int shift = std::min(doublings, 63);
    const int64_t new_first = first >> shift;
    std::vector<uint64_t> merged;
    for (size_t k = 0; k < counts.size(); ++k) {
      const size_t to = static_cast<size_t>(
          ((first + static_cast<int64_t>(k)) >> shift) - new_first);
      if (to >= merged.size()) merged.resize(to + 1, 0);
      merged[to] += counts[k];
    }
    counts = std::move(merged);
    first = new_first;
    width = std::ldexp(width, doublings);
  }
  const auto lo_index = static_cast<int64_t>(lo_bin);
  const auto hi_index = static_cast<int64_t>(hi_bin);
  if (counts.empty()) {
    first = lo_index;
    counts.assign(static_cast<size_t>(hi_index - lo_index + 1), 0);
    return;
  }
  if (lo_index < first) {
    counts.insert(counts.begin(), static_cast<size_t>(first - lo_index), 0);
    first = lo_index;
  }
  const size_t needed = static_cast<size_t>(hi_index - first + 1);
  if (needed > counts.size()) counts.resize(needed, 0);
}

void Histogram::count(std::span<const float> values) {
  const double inverse = 1.0 / width;  // exact: width is a power of two
  const int64_t last = static_cast<int64_t>(counts.size()) - 1;
  for (const float v : values) {
    const int64_t k = static_cast<int64_t>(std::floor(v * inverse)) - first;
    ++counts[static_cast<size_t>(std::clamp<int64_t>(k, 0, last))];
  }
}

void Histogram::add(std::span<const float> values, double lo, double hi) {
  if (values.empty()) return;
  make_room(lo, hi);
  count(values);
}

Histogram Histogram::of_sample(std::span<const float> values, double lo,
                               double hi) {
  Histogram h;
  if (values.empty()) return h;
  h.width = first_width(lo, hi) / 2;
  h.first = static_cast<int64_t>(std::floor(lo / h.width));
  const auto hi_bin = static_cast<int64_t>(std::floor(hi / h.width));
  h.counts.assign(static_cast<size_t>(hi_bin - h.first + 1), 0);
  h.count(values);
  return h;
}

void Histogram::merge(const Histogram& sample, double lo, double hi) {
  if (sample.counts.empty()) return;
  make_room(lo, hi);
  if (lo == hi) {
    // Every value is lo, whatever the sample's bins.
    const float v = static_cast<float>(lo);
    const uint64_t n = std::accumulate(sample.counts.begin(),
                                       sample.counts.end(), uint64_t{0});
    counts[static_cast<size_t>(
        static_cast<int64_t>(std::floor(v * (1.0 / width))) - first)] += n;
    return;
  }
  // [lo, hi] spans more than (kMaxBins - 2) sample bins but fits in
  // kMaxBins of ours: ours are at least as wide, by a power of two.
  const int shift = std::ilogb(width / sample.width);
  if (shift < 0) {
    throw std::logic_error("a sample histogram wider than the one it joins");
  }
  for (size_t k = 0; k < sample.counts.size(); ++k) {
    const int64_t bin =
        (sample.first + static_cast<int64_t>(k)) >> std::min(shift, 63);
    counts[static_cast<size_t>(bin - first)] += sample.counts[k];
  }
}

void TensorStats::add(std::span<const float> values) {
  const FiniteValues f = finite_values(values, finite_);
  nonfinite_ += f.nonfinite;
  if (f.values.empty()) return;
  include(f.lo, f.hi, f.values.size());
  if (keep_histogram_) histogram_.add(f.values, f.lo, f.hi);
}

TensorStats TensorStats::of_sample(std::span<const float> values,
                                   bool keep_histogram) {
  TensorStats s(keep_histogram);
  std::vector<float> scratch;
  const FiniteValues f = finite_values(values, scratch);
  s.nonfinite_ = f.nonfinite;
  if (f.values.empty()) return s;
  s.include(f.lo, f.hi, f.values.size());
  if (keep_histogram) {
    s.histogram_ = Histogram::of_sample(f.values, f.lo, f.hi);
  }
  return s;
}

void TensorStats::merge(const TensorStats& sample) {
  nonfinite_ += sample.nonfinite_;
  if (sample.count_ == 0) return;
  include(sample.min_, sample.max_, sample.count_);
  if (keep_histogram_) {
    histogram_.merge(sample.histogram_, sample.min_, sample.max_);
  }
}

void TensorStats::include(double lo, double hi, uint64_t count) {
  if (count_ == 0) {
    min_ = lo;
    max_ = hi;
  } else {
    min_ = std::min(min_, lo);
    max_ = std::max(max_, hi);
  }
  count_ += count;
}

}  // namespace zorv::quant
