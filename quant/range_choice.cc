#include "quant/range_choice.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "quant/implemented_settings.h"

namespace zorv::quant {

namespace {

constexpr int kLevels = 255;     // steps between the 256 int8 values
constexpr int kCandidates = 128;  // clipping points tried on each side
constexpr uint64_t kKlMinValues = 16 * Histogram::kMaxBins;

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

// Kullback-Leibler divergence between the histogram's bins [a, b), with
// the counts outside moved onto the edge bins, and the same bins folded
// onto kLevels + 1 levels (each level's count spread evenly over its
// non-empty bins). Requires b - a > kLevels.
double kl_divergence(const Histogram& h, const PrefixSums& sums, size_t a,
                     size_t b, std::vector<double>& p) {
  const size_t n = b - a;
  p.assign(h.counts.begin() + a, h.counts.begin() + b);
  p.front() += sums.n[a];
  p.back() += sums.n[h.counts.size()] - sums.n[b];
  const double total = sums.n[h.counts.size()];
  double kl = 0;
  constexpr size_t kBuckets = kLevels + 1;
  for (size_t j = 0; j < kBuckets; ++j) {
    const size_t s = j * n / kBuckets;
    const size_t e = (j + 1) * n / kBuckets;
    double sum = 0;
    size_t nonzero = 0;
    for (size_t k = s; k < e; ++k) {
      sum += p[k];
      nonzero += p[k] > 0;
    }
    if (nonzero == 0) continue;
    const double q = sum / nonzero / total;
    for (size_t k = s; k < e; ++k) {
      if (p[k] > 0) {
        const double pk = p[k] / total;
        kl += pk * std::log(pk / q);
      }
    }
  }
  return kl;
}

Range choose_kl_range(const Histogram& h, Range seen) {
  constexpr int kSteps = 32;
  const PrefixSums sums(h);
  const size_t bins = h.counts.size();
  std::vector<double> scratch;
  Range best = seen;
  double best_kl = std::numeric_limits<double>::infinity();
  const int lo_steps = seen.lo < 0 ? kSteps : 1;
  const int hi_steps = seen.hi > 0 ? kSteps : 1;
  for (int i = 1; i <= lo_steps; ++i) {
    const Range lo_only{seen.lo * i / lo_steps, 0};
    const size_t a = std::min(first_center_at_least(h, lo_only.lo), bins);
    for (int j = 1; j <= hi_steps; ++j) {
      const double hi = seen.hi * j / hi_steps;
      size_t b = first_center_at_least(h, hi);
      while (b < bins && h.bin_center(b) <= hi) ++b;
      if (b <= a || b - a <= static_cast<size_t>(kLevels)) continue;
      const double kl = kl_divergence(h, sums, a, b, scratch);
      if (kl < best_kl) {
        best_kl = kl;
        best = {lo_only.lo, hi};
      }
    }
  }
  return best;
}

}  // namespace

Algorithm parse_algorithm(std::string_view name) {
  check_implemented(kQuantizedAlgorithm, name);
  const auto* found =
      std::find(std::begin(kAlgorithmValues), std::end(kAlgorithmValues), name);
  return static_cast<Algorithm>(found - std::begin(kAlgorithmValues));
}

static_assert(std::size(kAlgorithmValues) ==
              static_cast<size_t>(Algorithm::kKlDivergence) + 1);

std::string_view algorithm_name(Algorithm algorithm) {
  return kAlgorithmValues[static_cast<size_t>(algorithm)];
}

bool needs_histogram(Algorithm algorithm) {
  return algorithm != Algorithm::kNormal;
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
  if (algorithm == Algorithm::kKlDivergence) {
    // Too few values leave most bins empty, and the divergence then
    // rewards clipping away real values: keep the range seen.
    if (stats.count() < kKlMinValues) return seen;
    return choose_kl_range(*h, seen);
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
