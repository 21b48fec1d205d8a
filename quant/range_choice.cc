#include "quant/range_choice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/error.h"

namespace zorv::quant {

namespace {

constexpr int kLevels = 255;     // steps between the 256 int8 values
constexpr int kCandidates = 128;  // clipping points tried on each side

// Sums over bins [0, k) of n, n*c and n*c*c, for O(1) range errors.
struct PrefixSums {
  std::vector<double> n{0}, nc{0}, ncc{0};

  explicit PrefixSums(const Histogram& h) {
    for (size_t k = 0; k < h.counts.size(); ++k) {
      const double count = static_cast<double>(h.counts[k]);
      const double c = h.bin_center(k);
      n.push_back(n.back() + count);
      nc.push_back(nc.back() + count * c);
      ncc.push_back(ncc.back() + count * c * c);
    }
  }
  // Sum of n*(c - x)^2 over bins [a, b).
  double spread(size_t a, size_t b, double x) const {
    const double cnt = n[b] - n[a];
    return (ncc[b] - ncc[a]) - 2 * x * (nc[b] - nc[a]) + x * x * cnt;
  }
};

// Index of the first bin whose centre is >= x.
size_t first_center_at_least(const Histogram& h, double x) {
  const double k = std::ceil((x - h.width / 2) / h.width) -
                   static_cast<double>(h.first);
  return static_cast<size_t>(
      std::clamp(k, 0.0, static_cast<double>(h.counts.size())));
}

double range_error(const Histogram& h, const PrefixSums& sums, Range r) {
  const size_t bins = h.counts.size();
  const size_t a = first_center_at_least(h, r.lo);
  // Bins whose centre is > hi: the first centre >= hi, past exact ties.
  size_t b = first_center_at_least(h, r.hi);
  while (b < bins && h.bin_center(b) <= r.hi) ++b;
  const double step = (r.hi - r.lo) / kLevels;
  const double inside = sums.n[b] - sums.n[a];
  return sums.spread(0, a, r.lo) + sums.spread(b, bins, r.hi) +
         inside * step * step / 12;
}

}  // namespace

Algorithm parse_algorithm(std::string_view name) {
  if (name == "normal") return Algorithm::kNormal;
  if (name == "mmse") return Algorithm::kMmse;
  throw Error("quantized_algorithm '" + std::string(name) +
              "' is not implemented; use one of: normal, mmse");
}

std::string_view algorithm_name(Algorithm algorithm) {
  return algorithm == Algorithm::kMmse ? "mmse" : "normal";
}

bool needs_histogram(Algorithm algorithm) {
  return algorithm == Algorithm::kMmse;
}

double expected_squared_error(const Histogram& histogram, Range range) {
  if (histogram.counts.empty()) return 0;
  return range_error(histogram, PrefixSums(histogram), range);
}

Range choose_range(const TensorStats& stats, Algorithm algorithm) {
  const Range seen{std::min(stats.min(), 0.0), std::max(stats.max(), 0.0)};
  const Histogram* h = stats.histogram();
  if (algorithm == Algorithm::kNormal || h == nullptr || h->counts.empty() ||
      seen.hi - seen.lo <= 0) {
    return seen;
  }
  const PrefixSums sums(*h);
  Range best = seen;
  double best_error = range_error(*h, sums, seen);
  // A side that holds no values keeps its clipping point at 0.
  const int lo_steps = seen.lo < 0 ? kCandidates : 1;
  const int hi_steps = seen.hi > 0 ? kCandidates : 1;
  for (int i = 1; i <= lo_steps; ++i) {
    const double lo = seen.lo * i / lo_steps;
    for (int j = 1; j <= hi_steps; ++j) {
      const Range r{lo, seen.hi * j / hi_steps};
      if (r.hi - r.lo <= 0) continue;
      const double e = range_error(*h, sums, r);
      if (e < best_error) {
        best_error = e;
        best = r;
      }
    }
  }
  return best;
}

QuantParams asymmetric_params(Range range) {
  const double lo = std::min(range.lo, 0.0);
  const double hi = std::max(range.hi, 0.0);
  if (!(hi - lo > 0) || !std::isfinite(hi - lo)) return {};
  QuantParams p;
  p.scale = static_cast<float>((hi - lo) / kLevels);
  if (!(p.scale > 0)) p.scale = std::numeric_limits<float>::min();
  const double zero = std::round(-128.0 - lo / p.scale);
  p.zero_point = static_cast<int8_t>(std::clamp(zero, -128.0, 127.0));
  return p;
}

Range represented_range(QuantParams params) {
  return {params.scale * (-128.0 - params.zero_point),
          params.scale * (127.0 - params.zero_point)};
}

}  // namespace zorv::quant
