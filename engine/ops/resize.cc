// Resize (opsets 10 to latest) and Upsample (7 to 9). Each resized axis is
// planned on its own: every output coordinate is mapped back to the input
// by the coordinate transformation mode and given its taps (input index and
// weight) by the interpolation mode. Axes are then resized one after the
// other, each a pass of weighted rows, which keeps the common 4-D NCHW
// cases (nearest, bilinear over H and W) to two cheap passes.
//
// Nearest moves bytes and so takes every element type; linear and cubic
// take float32 and float64. Opset 10 Resize and Upsample use the
// asymmetric transformation, rounding down when enlarging and up when
// shrinking. Antialiasing (linear and cubic shrinking) is refused.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/ops/families.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

namespace {

enum class Interp { kNearest, kLinear, kCubic };

// Everything a node's attributes say about how to resize.
struct Options {
  Interp interp = Interp::kNearest;
  // These defaults are what opset 10 Resize and Upsample run with, since options_of overwrites
  // them only for Resize from opset 11. "legacy" is absent from kNearestModes, so a node cannot
  // ask for it through nearest_mode.
  std::string coord = "asymmetric";
  std::string nearest = "legacy";  // opset 10 Resize and Upsample
  double cubic_a = -0.75;
  bool exclude_outside = false;
  double extrapolation = 0;
};

// original_coord has a branch for each of these names except asymmetric, which is its
// fall-through. A name added here without a branch there would pass the check and be computed as
// asymmetric.
const char* const kCoordModes[] = {
    "half_pixel",   "half_pixel_symmetric", "pytorch_half_pixel",
    "align_corners", "asymmetric",          "tf_half_pixel_for_nn",
    "tf_crop_and_resize"};
const char* const kNearestModes[] = {"round_prefer_floor", "round_prefer_ceil",
                                     "floor", "ceil"};

bool is_resize11(const Node& node) {
  return node.op == "Resize" && node.opset >= 11;
}

// Returns the reason for refusing the node, or an empty string to accept it. It runs as the
// registered check and again from options_of, which passes an empty Graph; a tensor or dtype that
// is not known passes here, and resize tests the real input's type later.
std::string check_resize(const Node& node, const Graph& graph) {
  const std::string mode = node.s("mode", "nearest");
  const bool upsample7 = node.op == "Upsample";
  // Cubic needs Resize from opset 11, and the spelling "bilinear" is taken from Upsample alone.
  if (mode != "nearest" && mode != "linear" &&
      !(mode == "cubic" && is_resize11(node)) &&
      !(mode == "bilinear" && upsample7)) {
    return "mode '" + mode + "' is not supported";
  }
  if (is_resize11(node)) {
    const std::string coord =
        node.s("coordinate_transformation_mode", "half_pixel");
    if (std::find(std::begin(kCoordModes), std::end(kCoordModes), coord) ==
        std::end(kCoordModes)) {
      return "coordinate_transformation_mode '" + coord + "' is not supported";
    }
    const std::string nearest = node.s("nearest_mode", "round_prefer_floor");
    if (std::find(std::begin(kNearestModes), std::end(kNearestModes),
                  nearest) == std::end(kNearestModes)) {
      return "nearest_mode '" + nearest + "' is not supported";
    }
    if (node.opset >= 18) {
      const std::string policy = node.s("keep_aspect_ratio_policy", "stretch");
      if (policy != "stretch" && policy != "not_larger" &&
          policy != "not_smaller") {
        return "keep_aspect_ratio_policy '" + policy + "' is not supported";
      }
      // With mode nearest the attribute is accepted and has no effect, as options_of does not read
      // it.
      if (node.i("antialias", 0) != 0 && mode != "nearest") {
        return "antialias with mode '" + mode + "' is not supported";
      }
    }
  }
  // The element type comes last, so a node with both a bad attribute and a bad type is refused for
  // the attribute.
  if (mode != "nearest" && node.has_input(0)) {
    const TensorInfo* x = graph.find(node.inputs[0]);
    if (x != nullptr && x->dtype && *x->dtype != DType::kFloat32 &&
        *x->dtype != DType::kFloat64) {
      return "mode '" + mode + "' on " + std::string(dtype_name(*x->dtype)) +
             " is not supported";
    }
  }
  return "";
}

Options options_of(const Node& node) {
  if (const std::string why = check_resize(node, Graph()); !why.empty()) {
    fail(node, why);
  }
  Options o;
  const std::string mode = node.s("mode", "nearest");
  // "linear" and Upsample's "bilinear" both end up as kLinear; the check above has already ruled
  // out other spellings.
  o.interp = mode == "nearest" ? Interp::kNearest
             : mode == "cubic" ? Interp::kCubic
                               : Interp::kLinear;
  if (is_resize11(node)) {
    o.coord = node.s("coordinate_transformation_mode", "half_pixel");
    o.nearest = node.s("nearest_mode", "round_prefer_floor");
    o.cubic_a = node.f("cubic_coeff_a", -0.75f);
    o.exclude_outside = node.i("exclude_outside", 0) != 0;
    o.extrapolation = node.f("extrapolation_value", 0);
  }
  return o;
}

// The input coordinate that output coordinate `x` maps to along an axis of
// `in` elements resized to `out` by `scale`; roi_* bound the crop. As the
// formulas are written, the resized length is in × scale, which is not an
// integer when scales are given.
double original_coord(const std::string& coord, double x, double scale,
                      int64_t in, int64_t out, double roi_start,
                      double roi_end) {
  const auto n_in = static_cast<double>(in);
  const double resized = n_in * scale;
  // Pixel centres are lined up: with scale 2, outputs 0 and 1 map to -0.25 and 0.25. Results may
  // fall below 0 or beyond in - 1, and plan_axis clamps the taps.
  if (coord == "half_pixel") return (x + 0.5) / scale - 0.5;
  if (coord == "half_pixel_symmetric") {
    // Spreads what flooring cut off the length over both ends. For in 4 and scale 1.6, resized is
    // 6.4 and out is 6, so adjustment is 0.9375 and every coordinate shifts by 2 × 0.0625 = 0.125.
    // When in × scale is whole the shift is 0.
    const double adjustment = static_cast<double>(out) / resized;
    const double center = n_in / 2;
    return center * (1 - adjustment) + (x + 0.5) / scale - 0.5;
  }
  if (coord == "pytorch_half_pixel") {
    return resized > 1 ? (x + 0.5) / scale - 0.5 : 0;
  }
  if (coord == "align_corners") {
    // A resized length of 1 would divide by zero, so it reads the first element. Otherwise the
    // ends meet: in 5 and resized 9 give a step of 4 / 8, and output 8 reads input 4.
    return resized == 1 ? 0 : x * (n_in - 1) / (resized - 1);
  }
  if (coord == "tf_half_pixel_for_nn") return (x + 0.5) / scale;
  if (coord == "tf_crop_and_resize") {
    // Output 0 lands on roi_start × (in - 1) and output resized - 1 on roi_end × (in - 1). At a
    // resized length of 1 or less the middle of the crop is read.
    return resized > 1 ? roi_start * (n_in - 1) +
                             x * (roi_end - roi_start) * (n_in - 1) /
                                 (resized - 1)
                       : 0.5 * (roi_start + roi_end) * (n_in - 1);
  }
  return x / scale;  // asymmetric
}

int64_t round_nearest(const std::string& mode, double x, double scale) {
  const double f = std::floor(x);
  if (mode == "floor") return static_cast<int64_t>(f);
  if (mode == "ceil") return static_cast<int64_t>(std::ceil(x));
  // The only mode that looks at the scale: ceil when the axis shrinks, floor otherwise.
  if (mode == "legacy") {
    return static_cast<int64_t>(scale < 1 ? std::ceil(x) : f);
  }
  // d lies in [0, 1) for negative x too: -0.25 has floor -1 and d 0.75, which rounds to 0. Only an
  // exact half depends on the mode, so 2.5 gives 2 or, with round_prefer_ceil, 3.
  const double d = x - f;
  if (d < 0.5) return static_cast<int64_t>(f);
  if (d > 0.5) return static_cast<int64_t>(f) + 1;
  return static_cast<int64_t>(mode == "round_prefer_ceil" ? f + 1 : f);
}

// The taps of one axis: output coordinate x reads input indices
// index[begin[x]..begin[x+1]) with their weights; none means the
// extrapolation value.
struct AxisPlan {
  int64_t in = 0, out = 0;
  // begin has out + 1 entries and starts with 0; index and weight run in parallel. Taps are
  // already clamped to [0, in), and one index may occur twice in a row after clamping, in which
  // case its weights add up.
  std::vector<int64_t> begin, index;
  std::vector<double> weight;

  // True when applying the plan would copy the axis unchanged, so that resize can leave the pass
  // out.
  bool identity() const {
    if (in != out) return false;
    for (int64_t x = 0; x < out; ++x) {
      const auto b = static_cast<size_t>(begin[static_cast<size_t>(x)]);
      // The tap count is tested first because a row with no taps may have b at the end of index
      // and weight; the order of the conditions keeps those reads in bounds.
      if (begin[static_cast<size_t>(x) + 1] != static_cast<int64_t>(b) + 1 ||
          index[b] != x || weight[b] != 1) {
        return false;
      }
    }
    return true;
  }
};

// Weights of the four taps from floor - 1 to floor + 2, at distances 1 + r, r, 1 - r and 2 - r
// from the coordinate. They sum to 1 for any a: with r = 0.5 and a = -0.75 they are -0.09375,
// 0.59375, 0.59375 and -0.09375.
void cubic_coeffs(double r, double a, double c[4]) {
  const double s = r + 1, t = 1 - r, u = 2 - r;
  c[0] = ((a * s - 5 * a) * s + 8 * a) * s - 4 * a;
  c[1] = ((a + 2) * r - (a + 3)) * r * r + 1;
  c[2] = ((a + 2) * t - (a + 3)) * t * t + 1;
  c[3] = ((a * u - 5 * a) * u + 8 * a) * u - 4 * a;
}

// Needs in of at least 1, because taps are clamped to in - 1; resize makes sure of it. The scale
// is passed separately since it need not equal out / in.
AxisPlan plan_axis(const Options& o, int64_t in, int64_t out, double scale,
                   double roi_start, double roi_end) {
  AxisPlan p;
  p.in = in;
  p.out = out;
  p.begin.push_back(0);
  const auto n_in = static_cast<double>(in);
  for (int64_t x = 0; x < out; ++x) {
    double xo = original_coord(o.coord, static_cast<double>(x), scale, in, out,
                               roi_start, roi_end);
    // Only the crop mode leaves outputs without taps. NaN is named explicitly because both
    // comparisons are false for it, and it must not reach the integer conversions below.
    const bool outside = o.coord == "tf_crop_and_resize" &&
                         (xo < 0 || xo > n_in - 1 || std::isnan(xo));
    if (!outside) {
      // Far outside the axis every tap clamps to the border alike.
      xo = std::clamp(xo, -4.0, n_in + 3);
      if (o.interp == Interp::kNearest) {
        p.index.push_back(std::clamp<int64_t>(round_nearest(o.nearest, xo, scale),
                                              0, in - 1));
        p.weight.push_back(1);
      } else {
        const double f = std::floor(xo), r = xo - f;
        const auto base = static_cast<int64_t>(f);
        // Linear uses the first two weights: coordinate 2.25 takes 0.75 of input 2 and 0.25 of
        // input 3.
        double c[4] = {1 - r, r, 0, 0};
        int64_t first = base, n = 2;
        if (o.interp == Interp::kCubic) {
          cubic_coeffs(r, o.cubic_a, c);
          first = base - 1;
          n = 4;
        }
        double sum = 0;
        for (int64_t k = 0; k < n; ++k) {
          const int64_t i = first + k;
          // Zeroed before the sum so that the taps left over can be scaled back to a total of 1.
          // In the cubic example above at coordinate 0.5, tap -1 goes, the sum becomes 1.09375 and
          // input 0 gets 0.59375 / 1.09375, about 0.543.
          if (o.exclude_outside && (i < 0 || i >= in)) c[k] = 0;
          sum += c[k];
        }
        for (int64_t k = 0; k < n; ++k) {
          // The sum is zero when every tap was excluded; dividing would give NaN. The zero weights
          // are then skipped and the row is left without taps.
          const double w = o.exclude_outside && sum != 0 ? c[k] / sum : c[k];
          // Dropping zero weights saves work and leaves a single tap of weight 1 on whole
          // coordinates, which is what identity() looks for.
          if (w == 0) continue;
          p.index.push_back(std::clamp<int64_t>(first + k, 0, in - 1));
          p.weight.push_back(w);
        }
      }
    }
    // Appended for rows without taps as well: two equal neighbours in begin are how the passes
    // recognise them.
    p.begin.push_back(static_cast<int64_t>(p.index.size()));
  }
  return p;
}

// Output row x of one block of the last axis: each element copied from
// its tap, or `fill`; E is the element size.
template <size_t E>
void nearest_elements(const AxisPlan& p, const std::byte* s, std::byte* d,
                      const std::byte* fill) {
  for (int64_t x = 0; x < p.out; ++x, d += E) {
    // b may be used as an index only when the row has a tap, so the conditional looks at index
    // only in that case.
    const int64_t b = p.begin[static_cast<size_t>(x)];
    std::memcpy(d,
                b == p.begin[static_cast<size_t>(x) + 1]
                    ? fill
                    : s + p.index[static_cast<size_t>(b)] * static_cast<int64_t>(E),
                E);
  }
}

// Resizes the middle axis of `src` ([outer, plan.in, inner] elements of
// `esize` bytes) into `dst` ([outer, plan.out, inner]) by copying the one
// tap each output row has, or `fill` where it has none.
void nearest_pass(const AxisPlan& p, const std::byte* src, std::byte* dst,
                  int64_t outer, int64_t inner, size_t esize,
                  const std::byte* fill, int threads) {
  const auto row = static_cast<int64_t>(esize) * inner;
#pragma omp parallel for num_threads(threads) if (threads > 1 && outer > 1)
  // Each outer block reads and writes its own range, so threads need no locking. With a single
  // outer block the pass runs on one thread.
  for (int64_t o = 0; o < outer; ++o) {
    const std::byte* s = src + o * p.in * row;
    std::byte* d = dst + o * p.out * row;
    // Along the last axis a row is a single element; a copy of constant size for the 4-byte and
    // 1-byte types spares a memcpy of variable length per element. Other sizes take the general
    // loop.
    if (inner == 1 && esize == 4) {
      nearest_elements<4>(p, s, d, fill);
      continue;
    }
    if (inner == 1 && esize == 1) {
      nearest_elements<1>(p, s, d, fill);
      continue;
    }
    for (int64_t x = 0; x < p.out; ++x, d += row) {
      const int64_t b = p.begin[static_cast<size_t>(x)];
      if (b == p.begin[static_cast<size_t>(x) + 1]) {
        // fill holds one element, so it is repeated across the row.
        for (int64_t j = 0; j < inner; ++j) {
          std::memcpy(d + j * static_cast<int64_t>(esize), fill, esize);
        }
      } else {
        std::memcpy(d, s + p.index[static_cast<size_t>(b)] * row,
                    static_cast<size_t>(row));
      }
    }
  }
}

// As nearest_pass, but each output row is the weighted sum of its taps.
template <typename T>
void weighted_pass(const AxisPlan& p, const T* src, T* dst, int64_t outer,
                   int64_t inner, T fill, int threads) {
#pragma omp parallel for num_threads(threads) if (threads > 1 && outer > 1)
  for (int64_t o = 0; o < outer; ++o) {
    const T* s = src + o * p.in * inner;
    T* d = dst + o * p.out * inner;
    // Declared inside the parallel loop so that every block has its own accumulator. Sums are kept
    // in double and narrowed to T once per element, at the end.
    std::vector<double> acc(inner > 1 ? static_cast<size_t>(inner) : 0);
    for (int64_t x = 0; x < p.out; ++x, d += inner) {
      const auto b = static_cast<size_t>(p.begin[static_cast<size_t>(x)]);
      const auto e = static_cast<size_t>(p.begin[static_cast<size_t>(x) + 1]);
      if (b == e) {
        std::fill(d, d + inner, fill);
      } else if (inner == 1) {
        double sum = 0;
        for (size_t t = b; t < e; ++t) {
          sum += p.weight[t] * static_cast<double>(s[p.index[t]]);
        }
        *d = static_cast<T>(sum);
      } else {
        // acc is reused from row to row and must be cleared before the taps are added.
        std::fill(acc.begin(), acc.end(), 0.0);
        for (size_t t = b; t < e; ++t) {
          const T* r = s + p.index[t] * inner;
          const double w = p.weight[t];
          // Adding whole input rows, one tap at a time, walks memory in order instead of jumping
          // between rows for each element.
          for (int64_t j = 0; j < inner; ++j) acc[static_cast<size_t>(j)] += w * r[j];
        }
        for (int64_t j = 0; j < inner; ++j) d[j] = static_cast<T>(acc[static_cast<size_t>(j)]);
      }
    }
  }
}

std::vector<double> read_reals(const Node& node, const Tensor& t,
                               const std::string& what) {
  std::vector<double> v(static_cast<size_t>(t.size()));
  const auto* p = static_cast<const std::byte*>(t.data);
  for (size_t i = 0; i < v.size(); ++i) {
    if (t.dtype == DType::kFloat32) {
      float x;
      std::memcpy(&x, p + i * 4, 4);
      // Widening is exact, so a float32 scale of 0.7 goes on as about 0.69999999, not as 0.7.
      v[i] = x;
    } else if (t.dtype == DType::kFloat64) {
      std::memcpy(&v[i], p + i * 8, 8);
    } else {
      fail(node, what + " is " + std::string(dtype_name(t.dtype)) +
                     ", want float32 or float64");
    }
  }
  return v;
}

std::vector<int64_t> read_sizes(const Node& node, const Tensor& t) {
  if (t.dtype != DType::kInt64) {
    fail(node, "sizes is " + std::string(dtype_name(t.dtype)) + ", want int64");
  }
  std::vector<int64_t> v(static_cast<size_t>(t.size()));
  // An empty vector may return a null data(), which memcpy must not be given.
  if (!v.empty()) std::memcpy(v.data(), t.data, v.size() * 8);
  return v;
}

void resize(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Options o = options_of(node);
  const Tensor* x_in = ctx.input(0);
  if (x_in == nullptr) fail(node, "input 0 is missing");
  const Tensor& x = *x_in;
  const size_t rank = x.rank();
  const auto r = static_cast<int64_t>(rank);

  // The axes resized (all, unless opset 18's axes attribute names some).
  std::vector<size_t> axes;
  if (is_resize11(node) && node.opset >= 18 && node.has("axes")) {
    std::vector<bool> seen(rank, false);
    // The order listed is kept: axes[k] belongs to scales[k] or sizes[k], and to roi[k] and roi[k
    // + axes.size()]. On rank 3, {-1, 1} becomes {2, 1}.
    for (int64_t a : node.ints("axes")) {
      if (a < -r || a >= r) {
        fail(node, "axis " + std::to_string(a) + " is out of range for rank " +
                       std::to_string(rank));
      }
      const auto k = static_cast<size_t>(a < 0 ? a + r : a);
      // Tested after negative axes are normalised, so -1 and 2 on rank 3 count as the same axis.
      if (seen[k]) fail(node, "axis " + std::to_string(a) + " is repeated");
      seen[k] = true;
      axes.push_back(k);
    }
  } else {
    for (size_t a = 0; a < rank; ++a) axes.push_back(a);
  }

  // Scales, or sizes, of the axes.
  std::vector<double> scales;
  std::vector<int64_t> sizes;
  std::vector<double> roi;
  if (node.op == "Upsample" && node.opset < 9) {
    for (float s : node.floats("scales")) scales.push_back(s);
  } else if (!is_resize11(node)) {
    const Tensor* s = ctx.input(1);
    if (s == nullptr) fail(node, "input 1 (scales) is missing");
    scales = read_reals(node, *s, "scales");
  } else {
    const Tensor* s = ctx.input(2);
    const Tensor* z = ctx.input(3);
    // An input that is present but empty counts as not given, for scales, sizes and roi alike.
    if (s != nullptr && s->size() > 0) scales = read_reals(node, *s, "scales");
    if (z != nullptr && z->size() > 0) sizes = read_sizes(node, *z);
    // The two emptiness flags are equal both when neither is given and when both are.
    if (scales.empty() == sizes.empty()) {
      fail(node, "exactly one of scales and sizes must be given");
    }
    if (o.coord == "tf_crop_and_resize") {
      const Tensor* t = ctx.input(1);
      if (t != nullptr && t->size() > 0) roi = read_reals(node, *t, "roi");
      if (roi.size() != 2 * axes.size()) {
        fail(node, "roi of " + std::to_string(roi.size()) +
                       " values given for " + std::to_string(axes.size()) +
                       " axes");
      }
    }
  }
  const size_t given = scales.empty() ? sizes.size() : scales.size();
  if (given != axes.size()) {
    fail(node, std::string(scales.empty() ? "sizes" : "scales") + " of " +
                   std::to_string(given) + " values given for " +
                   std::to_string(axes.size()) + " axes");
  }

  Shape shape = x.shape;
  std::vector<double> axis_scale(rank, 1.0);
  if (!scales.empty()) {
    for (size_t k = 0; k < axes.size(); ++k) {
      const double s = scales[k];
      // Written as !(s > 0) so that NaN fails too.
      if (!(s > 0) || !std::isfinite(s)) {
        fail(node, "scale " + std::to_string(s) + " of axis " +
                       std::to_string(axes[k]) + " is not positive");
      }
      const double n = std::floor(static_cast<double>(x.shape[axes[k]]) * s);
      // 9e15 is below 2^53, so a length that passes is exact as a double and the conversion to
      // int64_t cannot overflow.
      if (n > 9e15) fail(node, "scale " + std::to_string(s) + " is too large");
      shape[axes[k]] = static_cast<int64_t>(n);
      // The scale as given is kept, not out / in: 4 elements at 1.6 give 6, yet coordinates are
      // computed with 1.6, not 1.5.
      axis_scale[axes[k]] = s;
    }
  } else {
    const std::string policy = node.opset >= 18
                                   ? node.s("keep_aspect_ratio_policy", "stretch")
                                   : "stretch";
    for (size_t k = 0; k < axes.size(); ++k) {
      if (sizes[k] < 0) {
        fail(node, "size " + std::to_string(sizes[k]) + " of axis " +
                       std::to_string(axes[k]) + " is negative");
      }
      if (x.shape[axes[k]] == 0 && sizes[k] > 0) {
        fail(node, "axis " + std::to_string(axes[k]) + " is empty");
      }
    }
    if (policy != "stretch") {
      // Infinity and 0 are the neutral starts for the minimum and the maximum taken below.
      double s = policy == "not_larger" ? std::numeric_limits<double>::infinity()
                                        : 0;
      for (size_t k = 0; k < axes.size(); ++k) {
        if (x.shape[axes[k]] == 0) continue;
        const double q = static_cast<double>(sizes[k]) /
                         static_cast<double>(x.shape[axes[k]]);
        s = policy == "not_larger" ? std::min(s, q) : std::max(s, q);
      }
      for (size_t k = 0; k < axes.size(); ++k) {
        // One ratio serves all the axes, rounded to the nearest length. Lengths 4 and 5 with sizes
        // 6 and 20 give ratios 1.5 and 4; not_larger takes 1.5 and yields 6 and floor(7.5 + 0.5) =
        // 8.
        sizes[k] = static_cast<int64_t>(
            std::floor(s * static_cast<double>(x.shape[axes[k]]) + 0.5));
      }
    }
    for (size_t k = 0; k < axes.size(); ++k) {
      shape[axes[k]] = sizes[k];
      if (x.shape[axes[k]] > 0) {
        // Taken from the final size, after the policy: the axis going from 5 to 8 uses 1.6, not
        // the common ratio 1.5.
        axis_scale[axes[k]] = static_cast<double>(sizes[k]) /
                              static_cast<double>(x.shape[axes[k]]);
      }
    }
  }

  Tensor& y = ctx.output(0, x.dtype, shape);
  // Past this point every output axis has at least one element.
  if (y.size() == 0) return;
  const bool weighted = o.interp != Interp::kNearest;
  if (weighted && x.dtype != DType::kFloat32 && x.dtype != DType::kFloat64) {
    fail(node, "mode linear or cubic on " + std::string(dtype_name(x.dtype)) +
                   " is not supported");
  }

  // Plans of the axes that change, shrinking ones first.
  std::vector<std::pair<size_t, AxisPlan>> plans;
  for (size_t k = 0; k < axes.size(); ++k) {
    const size_t a = axes[k];
    if (x.shape[a] == 0 && shape[a] > 0) {
      fail(node, "axis " + std::to_string(a) + " is empty");
    }
    const double roi_start = roi.empty() ? 0 : roi[k];
    const double roi_end = roi.empty() ? 1 : roi[k + axes.size()];
    AxisPlan p = plan_axis(o, x.shape[a], shape[a], axis_scale[a], roi_start,
                           roi_end);
    // The plan is tested, not the lengths: linear tf_half_pixel_for_nn at scale 1 maps x to x +
    // 0.5 and blends neighbours although the length stays the same. Untouched batch and channel
    // axes usually drop out here.
    if (!p.identity()) plans.emplace_back(a, std::move(p));
  }
  // Shrinking first leaves less for later passes. Taking 5×7 to 8×3, width first needs an
  // intermediate of 15 elements per channel, height first one of 56.
  std::stable_sort(plans.begin(), plans.end(), [](const auto& l, const auto& m) {
    return static_cast<double>(l.second.out) / static_cast<double>(l.second.in) <
           static_cast<double>(m.second.out) / static_cast<double>(m.second.in);
  });

  const size_t esize = dtype_size(x.dtype);
  std::vector<std::byte> fill(esize, std::byte{0});
  store_value(node, "extrapolation_value", x.dtype, o.extrapolation, fill.data());
  // Every axis kept its length and its values, so y has exactly x's bytes.
  if (plans.empty()) {
    std::memcpy(y.data, x.data, x.byte_count());
    return;
  }
  // Each pass reads the previous one's result; the last writes y.
  Shape current = x.shape;
  // Two buffers alternate because pass k reads what pass k - 1 wrote; with one, the resize below
  // could free or overwrite the source.
  std::vector<std::byte> buffers[2];
  const std::byte* src = static_cast<const std::byte*>(x.data);
  for (size_t k = 0; k < plans.size(); ++k) {
    const auto& [axis, p] = plans[k];
    Shape next = current;
    next[axis] = p.out;
    std::byte* dst = static_cast<std::byte*>(y.data);
    if (k + 1 < plans.size()) {
      buffers[k % 2].resize(static_cast<size_t>(element_count(next)) * esize);
      dst = buffers[k % 2].data();
    }
    int64_t outer = 1, inner = 1;
    // Taken from current, not x.shape, as earlier passes have changed lengths. With {2, 3, 5, 3}
    // and axis 2, outer is 6 and inner is 3.
    for (size_t a = 0; a < axis; ++a) outer *= current[a];
    for (size_t a = axis + 1; a < rank; ++a) inner *= current[a];
    if (!weighted) {
      nearest_pass(p, src, dst, outer, inner, esize, fill.data(), ctx.threads());
    } else if (x.dtype == DType::kFloat32) {
      weighted_pass<float>(p, reinterpret_cast<const float*>(src),
                           reinterpret_cast<float*>(dst), outer, inner,
                           static_cast<float>(o.extrapolation), ctx.threads());
    } else {
      weighted_pass<double>(p, reinterpret_cast<const double*>(src),
                            reinterpret_cast<double*>(dst), outer, inner,
                            o.extrapolation, ctx.threads());
    }
    src = dst;
    current = next;
  }
}

}  // namespace

void register_resize(Registry& r) {
  // Both operators share one check and one kernel, which branch on node.op and node.opset;
  // changing a range here means revisiting those branches.
  r.add({.domain = "", .op = "Resize", .since = 10, .until = kLatestOpset,
         .check = check_resize, .reference = resize});
  r.add({.domain = "", .op = "Upsample", .since = 7, .until = 9,
         .check = check_resize, .reference = resize});
}

}  // namespace zorv::engine::ops
