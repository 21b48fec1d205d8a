// Choosing the range an int8 tensor represents from its calibration
// statistics, and the scale and zero point of that range.
#ifndef ZORV_QUANT_RANGE_CHOICE_H_
#define ZORV_QUANT_RANGE_CHOICE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "quant/tensor_stats.h"

namespace zorv::quant {

// Named by kAlgorithmValues (implemented_settings.h), in this order.
enum class Algorithm {
  kNormal,  // the range seen: [min, max]
  kMmse,    // the clipping range with the least squared quantisation error
  kKlDivergence,  // the clipping range whose 8-bit histogram diverges least
};

// The algorithm named by the configuration's quantized_algorithm. Throws
// zorv::Error naming the value and listing the implemented ones otherwise.
Algorithm parse_algorithm(std::string_view name);
std::string_view algorithm_name(Algorithm algorithm);
// Whether the algorithm needs a histogram of the values.
bool needs_histogram(Algorithm algorithm);

// A closed range of real values; always holds 0, so that zero (padding,
// a ReLU's floor) is represented exactly.
struct Range {
  double lo = 0;
  double hi = 0;
};

// The range chosen for a tensor. kMmse needs stats.histogram(); it searches
// lower and upper clipping points (no wider than the range seen) that
// minimise the expected squared error of 8-bit quantisation over the
// histogram: rounding error inside the range, clipping error outside.
// kKlDivergence also needs the histogram; it searches the clipping points
// whose histogram, folded onto 256 levels, keeps the least Kullback-Leibler
// divergence from the histogram with clipped values moved to its edges.
Range choose_range(const TensorStats& stats, Algorithm algorithm);

// The squared error that quantising the histogram's values to 256 levels
// over `range` is expected to cause (bin centres stand for their values).
double expected_squared_error(const Histogram& histogram, Range range);

// Asymmetric signed 8-bit quantisation: real = scale * (q - zero_point),
// q in [-128, 127].
struct QuantParams {
  float scale = 1;
  int8_t zero_point = 0;
};

// The parameters that map `range` (widened to hold 0) onto [-128, 127]. A
// range of zero width gets scale 1 and zero point 0.
QuantParams asymmetric_params(Range range);

// The real values q = -128 and q = 127 stand for under `params`.
Range represented_range(QuantParams params);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_RANGE_CHOICE_H_
