/*
 * Measures how far one array strays from another in a single pass that tracks the largest
 * difference and the largest reference magnitude.
 */
#include "importers/reference_check.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorv::importers {

double relative_difference(const NdArray& actual, const NdArray& reference) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (actual.shape() != reference.shape()) return kInf;
  double worst = 0, scale = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    const double want = reference.real_at(i);
    const double diff = std::abs(actual.real_at(i) - want);
    // std::max would drop a NaN, since comparisons with it are false, so it is caught first.
    if (std::isnan(diff)) return kInf;
    worst = std::max(worst, diff);
    scale = std::max(scale, std::abs(want));
  }
  return worst / (scale > 0 ? scale : 1.0);
}

}  // namespace zorv::importers
