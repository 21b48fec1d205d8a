// The quantised operators: QuantizeLinear, DequantizeLinear,
// DynamicQuantizeLinear, QLinearConv, QLinearMatMul, ConvInteger,
// MatMulInteger, and of the com.microsoft domain QLinearAdd, QLinearMul,
// QLinearConcat, QLinearAveragePool, QLinearGlobalAveragePool,
// QLinearLeakyRelu and QLinearSigmoid. 8-bit operands are widened to int16
// with their zero points taken off, summed in int32 (wrapping around as
// numpy's int32 sums do), and requantised as
// saturate(round_half_even(sum · scale) + zero_point) with the scale
// x_scale · w_scale / y_scale computed in float.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/ops/broadcast.h"
#include "engine/ops/conv_shapes.h"
#include "engine/ops/conv_unfold.h"
#include "engine/ops/families.h"
#include "engine/ops/int_product.h"
#include "engine/ops/matmul_shapes.h"
#include "engine/ops/node_args.h"
#include "engine/ops/window.h"

namespace zorv::engine::ops {

namespace {

// Four dot products at once: out[r] += a row r · b, over k values, for
// rows of a that are lda apart. 32768 products of at most 255² sum to
// under 2^31, so each such run adds up in int32 before wrapping into out.
inline void dot4(const int16_t* a, int64_t lda, const int16_t* b, int64_t k,
                 uint32_t* out) {
  // Runs restart at p0, so a k of 70000 is summed as 32768, 32768 and 4464 products. The pointers
  // are not advanced; p indexes from the start of the row in each run.
  constexpr int64_t kRun = 32768;
  for (int64_t p0 = 0; p0 < k; p0 += kRun) {
    const int64_t end = std::min(k, p0 + kRun);
    const int16_t* __restrict a0 = a;
    const int16_t* __restrict a1 = a + lda;
    const int16_t* __restrict a2 = a + 2 * lda;
    const int16_t* __restrict a3 = a + 3 * lda;
    const int16_t* __restrict bp = b;
    int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int64_t p = p0; p < end; ++p) {
      // The int16 operands are promoted to int32 before they are multiplied, so a product such as
      // 255 · -255 = -65025 is exact.
      const int32_t v = bp[p];
      s0 += a0[p] * v;
      s1 += a1[p] * v;
      s2 += a2[p] * v;
      s3 += a3[p] * v;
    }
    // The partial sums are added as unsigned because unsigned overflow wraps modulo 2^32, while
    // signed overflow would be undefined. Callers cast the total back to int32.
    out[0] += static_cast<uint32_t>(s0);
    out[1] += static_cast<uint32_t>(s1);
    out[2] += static_cast<uint32_t>(s2);
    out[3] += static_cast<uint32_t>(s3);
  }
}

// The single-row counterpart of dot4, for the rows left over when a tile's height is not a
// multiple of four. It returns the sum modulo 2^32, and 0 when k is 0.
inline uint32_t dot1(const int16_t* a, const int16_t* b, int64_t k) {
  constexpr int64_t kRun = 32768;  // as in dot4
  uint32_t out = 0;
  for (int64_t p0 = 0; p0 < k; p0 += kRun) {
    const int64_t end = std::min(k, p0 + kRun);
    const int16_t* __restrict ap = a;
    const int16_t* __restrict bp = b;
    int32_t s = 0;
    for (int64_t p = p0; p < end; ++p) s += ap[p] * bp[p];
    out += static_cast<uint32_t>(s);
  }
  return out;
}

}  // namespace

// Sets c[i · ldc + j] to row i of a times row j of b, so the second operand must come already
// transposed, with both operands stored as contiguous rows of k values. c is overwritten, not
// added to; with k = 0 it is filled with zeros. Values must lie in [-255, 255] for the int32 runs
// of dot4 and dot1 to hold. target_clones builds an AVX2 and a baseline body, and the one that
// suits the CPU is picked when the program runs.
__attribute__((target_clones("avx2", "default"))) void product16(
    int64_t m, int64_t n, int64_t k, const int16_t* a, const int16_t* b,
    int32_t* c, int64_t ldc, int threads) {
  constexpr int64_t kTile = 32;
  // Rounds up so that a partial tile is counted: m = 70 gives (70 + 31) / 32 = 3 tiles of 32, 32
  // and 6 rows.
  const int64_t row_tiles = (m + kTile - 1) / kTile;
  const int64_t col_tiles = (n + kTile - 1) / kTile;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  // Each tile covers its own rectangle of c, so threads write disjoint elements and need no
  // locking. When m or n is 0 there are no tiles, and the divisions by col_tiles below are not
  // reached.
  for (int64_t t = 0; t < row_tiles * col_tiles; ++t) {
    // Tiles are numbered row by row: with col_tiles = 2, t = 3 is the tile that starts at row 32,
    // column 32.
    const int64_t i0 = t / col_tiles * kTile, j0 = t % col_tiles * kTile;
    const int64_t i1 = std::min(m, i0 + kTile), j1 = std::min(n, j0 + kTile);
    for (int64_t j = j0; j < j1; ++j) {
      const int16_t* b_row = b + j * k;
      int64_t i = i0;
      // Takes four rows of a against one row of b while four remain in the tile; a tile of 6 rows
      // does one such step and leaves two rows to dot1.
      for (; i + 4 <= i1; i += 4) {
        uint32_t sums[4] = {0, 0, 0, 0};
        dot4(a + i * k, k, b_row, k, sums);
        for (int r = 0; r < 4; ++r) {
          c[(i + r) * ldc + j] = static_cast<int32_t>(sums[r]);
        }
      }
      for (; i < i1; ++i) {
        c[i * ldc + j] = static_cast<int32_t>(dot1(a + i * k, b_row, k));
      }
    }
  }
}

namespace {

// This vector is filled when the file's static objects are initialised, so register_quantize,
// which copies it into registry entries, has to be called after that.
const std::vector<DType> k8Bit = {DType::kUInt8, DType::kInt8};
const char kMsDomain[] = "com.microsoft";

// Fetches a required input or throws an error naming it, so kernels can hold a reference. Optional
// inputs are read with ctx.input directly and tested for null.
const Tensor& need(KernelContext& ctx, size_t k, const char* name) {
  const Tensor* t = ctx.input(k);
  if (t == nullptr)
    throw node_error(ctx.node(), std::string("needs input ") + name);
  return *t;
}

// Element i of an integer tensor (int8, uint8 or int32) as int32.
int32_t int_at(const Node& node, const Tensor& t, int64_t i) {
  switch (t.dtype) {
    case DType::kUInt8: return t.as<uint8_t>()[i];
    case DType::kInt8: return t.as<int8_t>()[i];
    case DType::kInt32: return t.as<int32_t>()[i];
    default:
      throw node_error(
          node, "integer operand of type " + std::string(dtype_name(t.dtype)));
  }
}

// The zero point of a quantised operand: one value, or one per position
// along some axis of it. Absent zero points are 0.
std::vector<int32_t> zero_points(const Node& node, const Tensor* zp,
                                 DType type, const char* name) {
  // The result has size one here, which callers read as one zero point for the whole tensor,
  // whatever number of scales there is.
  if (zp == nullptr) return {0};
  if (zp->dtype != type) {
    throw node_error(node, std::string(name) + " of type " +
                               std::string(dtype_name(zp->dtype)) +
                               " does not match its operand's " +
                               std::string(dtype_name(type)));
  }
  std::vector<int32_t> v(static_cast<size_t>(zp->size()));
  // Going through int_at lets int32 zero points pass as well, which DequantizeLinear needs for
  // int32 input.
  for (int64_t i = 0; i < zp->size(); ++i) v[i] = int_at(node, *zp, i);
  return v;
}

std::vector<float> scales(const Node& node, const Tensor& s,
                          const char* name) {
  if (s.dtype != DType::kFloat32) {
    throw node_error(node, std::string(name) + " must be float32, not " +
                               std::string(dtype_name(s.dtype)));
  }
  // Copies every value in storage order and leaves the count unchecked; callers apply
  // expect_count, axis_params or tensor_params to it.
  return std::vector<float>(s.as<float>(), s.as<float>() + s.size());
}

// Checks that `values` (a scale or zero point) has one value or `count`
// values, and is at most 1-D.
template <typename V>
void expect_count(const Node& node, const std::vector<V>& values,
                  const Tensor* t, int64_t count, const std::string& what) {
  const int64_t n = static_cast<int64_t>(values.size());
  // `t` is null when an optional zero point was left out; `values` is then the single 0 from
  // zero_points and is accepted for any count. A tensor of shape [1] passes, while [1, 1] is
  // refused for its rank.
  if ((t != nullptr && t->rank() > 1) || (n != 1 && n != count)) {
    throw node_error(node, what + " has shape " +
                               (t ? shape_text(t->shape) : std::string("[]")) +
                               ", not one value or " + std::to_string(count));
  }
}

// round_half_even(v) + zp, saturated to Q; NaN gives the zero point.
template <typename Q>
Q saturate(float v, int32_t zp) {
  // nearbyint follows the current rounding mode, which by default sends ties to even: 2.5 becomes
  // 2 and 3.5 becomes 4. The zero point is added after rounding, since adding it first could turn
  // a tie the other way when it is odd.
  float r = std::nearbyint(v);
  if (std::isnan(r)) r = 0;
  r += static_cast<float>(zp);
  // The clamp comes before the cast because converting an out-of-range float to an integer is
  // undefined. For uint8, v = 130.5 with zp = 128 rounds to 130, sums to 258 and is held at 255;
  // infinities end at the limits too.
  r = std::max(r, static_cast<float>(std::numeric_limits<Q>::min()));
  r = std::min(r, static_cast<float>(std::numeric_limits<Q>::max()));
  return static_cast<Q>(r);
}

// Turns the run-time type into a compile-time one: f receives a zero of the chosen type and takes
// only its decltype. f is instantiated for both types, and both instances must return the same
// type for `auto` to be deduced. Other types throw, which makes this the type check for the
// kernels that call it.
template <typename F>
auto by_8bit_type(const Node& node, DType type, F&& f) {
  switch (type) {
    case DType::kUInt8: return f(uint8_t{});
    case DType::kInt8: return f(int8_t{});
    default:
      throw node_error(node, "quantised type must be uint8 or int8, not " +
                                 std::string(dtype_name(type)));
  }
}

// Where a per-axis scale applies: element e of x uses value
// (e / inner) % count.
struct AxisParams {
  // For shape [2, 3, 4] quantised along axis 1, count is 3 and inner is 4, so element 17 uses
  // value (17 / 4) % 3 = 1. The defaults describe one value for the whole tensor.
  int64_t count = 1, inner = 1;
  int64_t at(int64_t e) const { return count == 1 ? 0 : (e / inner) % count; }
};

// The axis of QuantizeLinear and DequantizeLinear (opset 13 and later) for
// `x` with a scale of `n` values.
AxisParams axis_params(const Node& node, const Tensor& x, const Tensor& scale,
                       size_t zps) {
  AxisParams p;
  const int64_t n = scale.size();
  // A scale with one value and rank 0 or 1 applies to the whole tensor, and the axis attribute is
  // not looked at.
  if (n != 1 || scale.rank() > 1) {
    const int64_t rank = static_cast<int64_t>(x.rank());
    // Before opset 13 there is no per-axis form: -rank - 1 is still -1 after rank is added below,
    // so the range check rejects it. From opset 13 a negative axis counts from the end, so -1 of a
    // 4-D tensor becomes 3.
    int64_t axis = node.opset >= 13 ? node.i("axis", 1) : -rank - 1;
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank || scale.rank() != 1 ||
        x.shape[axis] != n) {
      throw node_error(node, "scale " + shape_text(scale.shape) +
                                 " is neither one value nor one per position "
                                 "along axis " +
                                 std::to_string(node.i("axis", 1)) + " of " +
                                 shape_text(x.shape));
    }
    p.count = n;
    // One step along the axis spans the product of the later dimensions, as the elements are laid
    // out in row-major order.
    for (int64_t a = axis + 1; a < rank; ++a) p.inner *= x.shape[a];
  }
  // `zps` is the number of zero points, or the number of scales when the zero point was left out,
  // so that this test then passes.
  if (static_cast<int64_t>(zps) != n) {
    throw node_error(node, "zero point and scale " + shape_text(scale.shape) +
                               " differ in size");
  }
  return p;
}

// Divides each element by its scale and hands the quotient to saturate. Int32 input is converted
// to float first and then takes the same path.
void quantize_linear(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = need(ctx, 0, "x");
  const Tensor& s = need(ctx, 1, "y_scale");
  const Tensor* zp = ctx.input(2);
  // The zero point decides the output type; without one it is uint8. by_8bit_type below rejects a
  // zero point of any other width.
  const DType out = zp ? zp->dtype : DType::kUInt8;
  const std::vector<float> sc = scales(node, s, "y_scale");
  const std::vector<int32_t> zps = zero_points(node, zp, out, "y_zero_point");
  const AxisParams p = axis_params(node, x, s, zp ? zps.size() : sc.size());
  if (x.dtype != DType::kFloat32 && x.dtype != DType::kInt32) {
    throw node_error(node, "input of type " + std::string(dtype_name(x.dtype)));
  }
  Tensor& y = ctx.output(0, out, x.shape);
  by_8bit_type(node, out, [&](auto q) {
    using Q = decltype(q);
    Q* yp = y.as<Q>();
    for (int64_t e = 0; e < x.size(); ++e) {
      const float v = x.dtype == DType::kFloat32
                          ? x.as<float>()[e]
                          : static_cast<float>(x.as<int32_t>()[e]);
      const int64_t c = p.at(e);
      // An absent zero point leaves a single 0 even with per-axis scales, so the index c may be
      // applied only when there are several zero points.
      yp[e] = saturate<Q>(v / sc[c], zps.size() == 1 ? zps[0] : zps[c]);
    }
  });
}

// The inverse mapping, (x - zero point) · scale per element. int_at reads the element by its
// run-time type, so 8-bit and int32 inputs share this loop.
void dequantize_linear(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = need(ctx, 0, "x");
  const Tensor& s = need(ctx, 1, "x_scale");
  const Tensor* zp = ctx.input(2);
  const std::vector<float> sc = scales(node, s, "x_scale");
  const std::vector<int32_t> zps =
      zero_points(node, zp, x.dtype, "x_zero_point");
  const AxisParams p = axis_params(node, x, s, zp ? zps.size() : sc.size());
  Tensor& y = ctx.output(0, DType::kFloat32, x.shape);
  float* yp = y.as<float>();
  for (int64_t e = 0; e < x.size(); ++e) {
    const int64_t c = p.at(e);
    const int32_t z = zps.size() == 1 ? zps[0] : zps[c];
    // The subtraction is done in int64, because two int32 values can differ by more than int32
    // holds; only the difference is converted to float.
    yp[e] = static_cast<float>(int64_t{int_at(node, x, e)} - z) * sc[c];
  }
}

// Picks scale and zero point from the data, so the range has to be known in full before any
// element can be quantised. For values from -1 to 4 the scale is 5 / 255 = 1/51, the zero point is
// 51, and 4 maps to 204 + 51 = 255.
void dynamic_quantize_linear(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = need(ctx, 0, "x");
  if (x.dtype != DType::kFloat32) {
    throw node_error(node, "input of type " + std::string(dtype_name(x.dtype)));
  }
  const float* xp = x.as<float>();
  // A NaN compares false in std::min and std::max, so it leaves lo and hi as they were. Starting
  // at 0 keeps the zero point within 0 to 255 and gives an empty input the scale 0.
  float lo = 0, hi = 0;  // the range always holds 0
  for (int64_t e = 0; e < x.size(); ++e) {
    lo = std::min(lo, xp[e]);
    hi = std::max(hi, xp[e]);
  }
  const float scale = (hi - lo) / 255.0f;
  // An all-zero input has scale 0: every value quantises to zero point 0.
  const int32_t zp =
      scale == 0 ? 0 : saturate<uint8_t>(0.0f - lo / scale, 0);
  uint8_t* yp = ctx.output(0, DType::kUInt8, x.shape).as<uint8_t>();
  for (int64_t e = 0; e < x.size(); ++e) {
    // The zero test avoids 0 / 0 for an input without any spread.
    yp[e] = scale == 0 ? 0 : saturate<uint8_t>(xp[e] / scale, zp);
  }
  *ctx.output(1, DType::kFloat32, {}).as<float>() = scale;
  *ctx.output(2, DType::kUInt8, {}).as<uint8_t>() = static_cast<uint8_t>(zp);
}

// The 8-bit values of `x` less their zero point, as int16 in [-255, 255],
// with one zero point or one per position of `count` along the axis whose
// inner size is `inner`.
std::vector<int16_t> widened(const Node& node, const Tensor& x,
                             const std::vector<int32_t>& zps, int64_t count,
                             int64_t inner) {
  std::vector<int16_t> w(static_cast<size_t>(x.size()));
  // A single zero point makes the whole tensor one run. For an empty tensor inner becomes 0, but
  // the loop below does not start, so nothing is divided by it.
  if (zps.size() == 1) {
    count = 1;
    inner = x.size();
  }
  by_8bit_type(node, x.dtype, [&](auto q) {
    using Q = decltype(q);
    const Q* xp = x.as<Q>();
    for (int64_t e = 0; e < x.size(); e += inner) {
      // With count = m and inner = k this picks the row of a matrix, and with count = n and inner
      // = 1 its column; int_matmul uses the two forms for A and B.
      const int32_t z = zps[static_cast<size_t>((e / inner) % count)];
      for (int64_t i = e; i < e + inner; ++i) {
        w[i] = static_cast<int16_t>(xp[i] - z);
      }
    }
  });
  return w;
}

// The integer convolution of X (input 0) and W (input `w_index`), with
// zero points x_zp and w_zp (one, or one per output channel for W), into
// int32 [batch, out_channels, out...].
struct IntConv {
  // The resolved shapes and window are kept beside the sums, so that callers can size the output
  // and find each channel's plane without resolving them again.
  ConvShapes s;
  Window win;
  // Products summed without the bias and before any scaling.
  std::vector<int32_t> sums;
};

// Rewrites the convolution as matrix products: the weights are laid out once, then for each image
// and group the pixels are laid out, gathered into windows and multiplied by product16. The bias
// is passed on to conv_shapes but not added here; qlinear_conv adds it when it requantises.
IntConv int_conv(KernelContext& ctx, const Tensor& x, const Tensor& w,
                 const Tensor* x_zp, const Tensor* w_zp, const Tensor* bias) {
  const Node& node = ctx.node();
  IntConv c;
  c.s = conv_shapes(node, x, w, bias, false);
  c.win = resolve_window(node, c.s.in, c.s.kernel);
  const std::vector<int32_t> xz = zero_points(node, x_zp, x.dtype, "x_zero_point");
  const std::vector<int32_t> wz = zero_points(node, w_zp, w.dtype, "w_zero_point");
  // The input has one zero point for all channels, which is why only xz[0] is read below. Weights
  // may have one per output channel.
  expect_count(node, xz, x_zp, 1, "x_zero_point");
  expect_count(node, wz, w_zp, c.s.out_channels, "w_zero_point");
  // Channels per group on the input and output side: 8 inputs and 16 outputs in 4 groups give cg =
  // 2 and mg = 4.
  const int64_t cg = c.s.in_channels / c.s.group;
  const int64_t mg = c.s.out_channels / c.s.group;
  const int64_t in_size = element_count(c.s.in);
  const int64_t out_size = element_count(c.win.out);
  const int64_t taps = element_count(c.s.kernel);
  // The number of products behind one output element, and so the row length of both weights and
  // windows.
  const int64_t depth = cg * taps;
  const int threads = ctx.threads();
  // Both operands channels last: weights [out_channels, taps, cg], and
  // each output position's window [taps, cg], so that every sum is a dot
  // product of two contiguous rows.
  std::vector<int16_t> weights(static_cast<size_t>(w.size()));
  by_8bit_type(node, w.dtype, [&](auto q) {
    using Q = decltype(q);
    const Q* wp = w.as<Q>();
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
    for (int64_t m = 0; m < c.s.out_channels; ++m) {
      const int32_t z = wz[wz.size() == 1 ? 0 : static_cast<size_t>(m)];
      for (int64_t ch = 0; ch < cg; ++ch) {
        for (int64_t kp = 0; kp < taps; ++kp) {
          // Moves a weight from [channel, tap] to [tap, channel] order within its filter. With cg
          // = 3 and taps = 9, channel 1 at tap 2 of the first filter goes from index 11 to index
          // 7. The windows must use the same order, or the dot products would pair unrelated
          // values.
          weights[(m * taps + kp) * cg + ch] =
              static_cast<int16_t>(wp[(m * cg + ch) * taps + kp] - z);
        }
      }
    }
  });
  Shape out = {c.s.batch, c.s.out_channels};
  out.insert(out.end(), c.win.out.begin(), c.win.out.end());
  c.sums.resize(static_cast<size_t>(element_count(out)));
  const Unfold unfold(c.s.in, c.win);
  // Holds one group of one image at a time and is refilled on each pass, so images and groups run
  // one after another while the threads share the work inside each.
  std::vector<int16_t> pixels(static_cast<size_t>(in_size * cg));
  // With an identity unfold the pixel rows already are the windows, so the buffer stays empty and
  // the gathering step is skipped.
  std::vector<int16_t> windows(
      unfold.identity() ? 0 : static_cast<size_t>(out_size * depth));
  by_8bit_type(node, x.dtype, [&](auto q) {
    using Q = decltype(q);
    for (int64_t n = 0; n < c.s.batch; ++n) {
      for (int64_t g = 0; g < c.s.group; ++g) {
        // Skips n whole images of in_channels planes, then the planes of the earlier groups.
        const Q* image = x.as<Q>() + (n * c.s.in_channels + g * cg) * in_size;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
        for (int64_t i = 0; i < in_size; ++i) {
          for (int64_t ch = 0; ch < cg; ++ch) {
            // Turns the channel planes into one row of cg values per pixel, with the zero point
            // removed, so that the tap and channel order matches the weights.
            pixels[i * cg + ch] =
                static_cast<int16_t>(image[ch * in_size + i] - xz[0]);
          }
        }
        const int16_t* rows = pixels.data();
        if (!unfold.identity()) {
          unfold.gather(pixels.data(), cg, windows.data(), threads);
          rows = windows.data();
        }
        // Rows are this group's mg filters and columns are output positions. With ldc = out_size
        // each filter fills one contiguous plane, which gives the channels-first order directly.
        // Pixels and windows must be complete by now, which the end of each parallel loop ensures.
        product16(mg, out_size, depth, weights.data() + g * mg * depth, rows,
                  c.sums.data() + (n * c.s.out_channels + g * mg) * out_size,
                  out_size, threads);
      }
    }
  });
  return c;
}

// Builds the same shape that int_conv used to size the sums, so output and sums match element for
// element.
Shape conv_output_shape(const IntConv& c) {
  Shape out = {c.s.batch, c.s.out_channels};
  out.insert(out.end(), c.win.out.begin(), c.win.out.end());
  return out;
}

// The sums are the result as they stand: there is no scale, and the zero points are inputs 2 and
// 3, not interleaved with the operands as in qlinear_conv.
void conv_integer(KernelContext& ctx) {
  const Tensor& x = need(ctx, 0, "x");
  const Tensor& w = need(ctx, 1, "w");
  const IntConv c = int_conv(ctx, x, w, ctx.input(2), ctx.input(3), nullptr);
  Tensor& y = ctx.output(0, DType::kInt32, conv_output_shape(c));
  std::copy(c.sums.begin(), c.sums.end(), y.as<int32_t>());
}

// Inputs come as value, scale, zero point for x (0 to 2) and w (3 to 5), then y's scale and zero
// point (6, 7) and an optional bias (8). int_conv does the integer part; this function validates
// the scales, adds the bias and requantises.
void qlinear_conv(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = need(ctx, 0, "x");
  const Tensor& x_scale = need(ctx, 1, "x_scale");
  const Tensor& w = need(ctx, 3, "w");
  const Tensor& w_scale = need(ctx, 4, "w_scale");
  const Tensor& y_scale = need(ctx, 6, "y_scale");
  const Tensor* y_zp = ctx.input(7);
  const Tensor* bias = ctx.input(8);
  // The bias is read through an int32 pointer below, so any other type has to be refused first.
  if (bias != nullptr && bias->dtype != DType::kInt32) {
    throw node_error(node, "bias must be int32, not " +
                               std::string(dtype_name(bias->dtype)));
  }
  IntConv c = int_conv(ctx, x, w, ctx.input(2), ctx.input(5), bias);
  const std::vector<float> xs = scales(node, x_scale, "x_scale");
  const std::vector<float> ws = scales(node, w_scale, "w_scale");
  const std::vector<float> ys = scales(node, y_scale, "y_scale");
  expect_count(node, xs, &x_scale, 1, "x_scale");
  expect_count(node, ws, &w_scale, c.s.out_channels, "w_scale");
  expect_count(node, ys, &y_scale, 1, "y_scale");
  // Without an output zero point the result keeps the type of x.
  const DType out = y_zp ? y_zp->dtype : x.dtype;
  const std::vector<int32_t> yz = zero_points(node, y_zp, out, "y_zero_point");
  expect_count(node, yz, y_zp, 1, "y_zero_point");
  Tensor& y = ctx.output(0, out, conv_output_shape(c));
  const int64_t plane = element_count(c.win.out);
  by_8bit_type(node, out, [&](auto q) {
    using Q = decltype(q);
    Q* yp = y.as<Q>();
    const int threads = ctx.threads();
#pragma omp parallel for collapse(2) num_threads(threads) schedule(static) if (threads > 1)
    // Each batch and channel pair owns one plane of the output, so the collapsed loop can be split
    // among threads freely.
    for (int64_t n = 0; n < c.s.batch; ++n) {
      for (int64_t m = 0; m < c.s.out_channels; ++m) {
        // One multiplier per output channel, evaluated left to right in float; regrouping it could
        // change the last bit and so a rounded result. With scales 0.5, 0.25 and 1 it is 0.125: a
        // sum of 100 gives 12.5, rounds to 12, and with zero point 3 is stored as 15.
        const float scale = xs[0] * ws[ws.size() == 1 ? 0 : m] / ys[0];
        const uint32_t b =
            bias ? static_cast<uint32_t>(bias->as<int32_t>()[m]) : 0;
        const int64_t base = (n * c.s.out_channels + m) * plane;
        for (int64_t i = 0; i < plane; ++i) {
          // The bias joins the sum before scaling, so it counts in steps of x_scale · w_scale. The
          // addition is unsigned so that it wraps rather than overflowing as a signed sum.
          const int32_t sum = static_cast<int32_t>(
              static_cast<uint32_t>(c.sums[base + i]) + b);
          yp[base + i] = saturate<Q>(static_cast<float>(sum) * scale, yz[0]);
        }
      }
    }
  });
}

// The integer product of A and B by numpy's matmul rules, with zero points
// per tensor, per row of A or per column of B.
struct IntMatMul {
  Shape out;
  // Kept apart from `out`, because numpy's rules drop the dimension added for a 1-D operand, and
  // the shape alone would then not tell rows from columns.
  int64_t m = 0, n = 0;
  std::vector<int32_t> sums;  // [batch..., m, n]
};

// Removes the zero points, transposes B and calls product16 once for each matrix of the broadcast
// batch. matmul_integer returns the sums directly, while qlinear_matmul scales them.
IntMatMul int_matmul(KernelContext& ctx, const Tensor& a, const Tensor& b,
                     const Tensor* a_zp, const Tensor* b_zp) {
  const Node& node = ctx.node();
  const MatMulShapes s = matmul_shapes(node, a, b);
  IntMatMul r;
  r.m = s.m;
  r.n = s.n;
  r.out = s.out;
  const int64_t k = s.k;
  const Shape& a_batch = s.a_batch;
  const Shape& b_batch = s.b_batch;
  const Shape& batch = s.batch;
  const std::vector<int32_t> az = zero_points(node, a_zp, a.dtype, "a_zero_point");
  const std::vector<int32_t> bz = zero_points(node, b_zp, b.dtype, "b_zero_point");
  // A's zero points belong to its rows and B's to its columns, so in both cases one value applies
  // to a whole row handed to the dot products.
  expect_count(node, az, a_zp, r.m, "a_zero_point");
  expect_count(node, bz, b_zp, r.n, "b_zero_point");
  // A less its zero points [batch..., m, k], and B less its zero points
  // transposed [batch..., n, k]: every sum is a dot product of two rows.
  const std::vector<int16_t> ai = widened(node, a, az, r.m, k);
  const std::vector<int16_t> bi = widened(node, b, bz, r.n, 1);
  std::vector<int16_t> bt(bi.size());
  // Runs over B's own batch, not the broadcast one, so a matrix that is reused for several outputs
  // is transposed once.
  for (int64_t bn = 0; bn < element_count(b_batch); ++bn) {
    const int16_t* from = bi.data() + bn * k * r.n;
    int16_t* to = bt.data() + bn * k * r.n;
    for (int64_t p = 0; p < k; ++p) {
      // With k = 2 and n = 3, the element at row 1, column 0 moves from index 3 to index 1.
      for (int64_t j = 0; j < r.n; ++j) to[j * k + p] = from[p * r.n + j];
    }
  }
  r.sums.resize(static_cast<size_t>(element_count(batch) * r.m * r.n));
  // The offsets count whole matrices, hence the factors m · k and k · n. With batches [2, 1] and
  // [3], output matrix 4 of the six is built from matrix 1 of A and matrix 1 of B.
  for_each_broadcast<2>(
      batch, {a_batch, b_batch},
      [&](int64_t i, const std::array<int64_t, 2>& off) {
        product16(r.m, r.n, k, ai.data() + off[0] * r.m * k,
                  bt.data() + off[1] * k * r.n,
                  r.sums.data() + i * r.m * r.n, r.n, ctx.threads());
      });
  return r;
}

void matmul_integer(KernelContext& ctx) {
  const IntMatMul r = int_matmul(ctx, need(ctx, 0, "A"), need(ctx, 1, "B"),
                                 ctx.input(2), ctx.input(3));
  Tensor& y = ctx.output(0, DType::kInt32, r.out);
  std::copy(r.sums.begin(), r.sums.end(), y.as<int32_t>());
}

// The inputs follow the same order as in qlinear_conv, without a bias. Scales may be given per row
// of A and per column of B, matching the zero points that int_matmul accepts.
void qlinear_matmul(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& a = need(ctx, 0, "a");
  const Tensor& a_scale = need(ctx, 1, "a_scale");
  const Tensor& b = need(ctx, 3, "b");
  const Tensor& b_scale = need(ctx, 4, "b_scale");
  const Tensor& y_scale = need(ctx, 6, "y_scale");
  const Tensor* y_zp = ctx.input(7);
  const IntMatMul r = int_matmul(ctx, a, b, ctx.input(2), ctx.input(5));
  const std::vector<float> as = scales(node, a_scale, "a_scale");
  const std::vector<float> bs = scales(node, b_scale, "b_scale");
  const std::vector<float> ys = scales(node, y_scale, "y_scale");
  expect_count(node, as, &a_scale, r.m, "a_scale");
  expect_count(node, bs, &b_scale, r.n, "b_scale");
  expect_count(node, ys, &y_scale, 1, "y_scale");
  const DType out = y_zp ? y_zp->dtype : a.dtype;
  const std::vector<int32_t> yz = zero_points(node, y_zp, out, "y_zero_point");
  expect_count(node, yz, y_zp, 1, "y_zero_point");
  Tensor& y = ctx.output(0, out, r.out);
  by_8bit_type(node, out, [&](auto q) {
    using Q = decltype(q);
    Q* yp = y.as<Q>();
    for (size_t e = 0; e < r.sums.size(); ++e) {
      const int64_t i = static_cast<int64_t>(e);
      // Recovers the position inside the matrix from the flat index: with m = 2 and n = 3, element
      // 10 lies in the second matrix at row (10 / 3) % 2 = 1, column 1. Empty results skip the
      // loop, so m and n are not 0 here.
      const int64_t row = (i / r.n) % r.m, col = i % r.n;
      // The multiplier is chosen per element, since it may vary with the row, the column or both.
      const float scale = as[as.size() == 1 ? 0 : row] *
                          bs[bs.size() == 1 ? 0 : col] / ys[0];
      yp[e] = saturate<Q>(static_cast<float>(r.sums[e]) * scale, yz[0]);
    }
  });
}

// One scale and one zero point of the operand at `k`, `k + 1`.
struct TensorParams {
  float scale;
  int32_t zero;
};

// Reads the scale at input k, which is required, and the zero point at k + 1, which may be left
// out and must otherwise have the given type. `name` serves the error messages only.
TensorParams tensor_params(KernelContext& ctx, size_t k, DType type,
                           const std::string& name) {
  const Node& node = ctx.node();
  const std::vector<float> s =
      scales(node, need(ctx, k, (name + "_scale").c_str()),
             (name + "_scale").c_str());
  const std::vector<int32_t> z = zero_points(
      node, ctx.input(k + 1), type, (name + "_zero_point").c_str());
  // Counts values and ignores the rank, so a scalar and a tensor of shape [1] are both accepted.
  if (s.size() != 1 || z.size() != 1) {
    throw node_error(node, name + "_scale and " + name +
                               "_zero_point must be single values");
  }
  return {s[0], z[0]};
}

// The value of a com.microsoft element-wise operator with float result r,
// requantised: saturate(round_half_even(r / y_scale) + y_zero_point).
struct QAdd {
  // The operator is a template argument of qlinear_binary, so the two operators share all the rest
  // of their code.
  static float apply(float a, float b) { return a + b; }
};
struct QMul {
  static float apply(float a, float b) { return a * b; }
};

// QLinearAdd and QLinearMul: each operand dequantised in float, combined
// with numpy broadcasting, and requantised.
template <typename Op>
void qlinear_binary(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& a = need(ctx, 0, "A");
  const Tensor& b = need(ctx, 3, "B");
  // Both operands are read through the same pointer type below, and all three zero points are
  // checked against A's type, so the types must agree.
  if (b.dtype != a.dtype) {
    throw node_error(node, "A of " + std::string(dtype_name(a.dtype)) +
                               " and B of " + std::string(dtype_name(b.dtype)));
  }
  const TensorParams pa = tensor_params(ctx, 1, a.dtype, "A");
  const TensorParams pb = tensor_params(ctx, 4, a.dtype, "B");
  const TensorParams pc = tensor_params(ctx, 6, a.dtype, "C");
  Shape out;
  // broadcast_shapes is not given the node, so its error is caught and thrown again with the node
  // attached.
  try {
    out = broadcast_shapes({a.shape, b.shape});
  } catch (const Error& e) {
    throw node_error(node, e.what());
  }
  Tensor& y = ctx.output(0, a.dtype, out);
  by_8bit_type(node, a.dtype, [&](auto q) {
    using Q = decltype(q);
    const Q* ap = a.as<Q>();
    const Q* bp = b.as<Q>();
    Q* yp = y.as<Q>();
    for_each_broadcast<2>(
        out, {a.shape, b.shape},
        [&](int64_t i, const std::array<int64_t, 2>& off) {
          // The zero point is subtracted as an integer and the rest is float. For an addition with
          // A = 130 (zero 128, scale 0.5) and B = 4 (zero 0, scale 0.5), r is 1 + 2 = 3; with C's
          // scale 0.25 and zero 5 the result is 12 + 5 = 17.
          const float r =
              Op::apply(static_cast<float>(ap[off[0]] - pa.zero) * pa.scale,
                        static_cast<float>(bp[off[1]] - pb.zero) * pb.scale);
          yp[i] = saturate<Q>(r / pc.scale, pc.zero);
        });
  });
}

// QLinearConcat: inputs Y_scale, Y_zero_point, then X, X_scale,
// X_zero_point for each operand. Each operand is requantised to Y's scale
// and zero point (copied as it is when they match).
void qlinear_concat(KernelContext& ctx) {
  const Node& node = ctx.node();
  // At least one operand is needed, and the inputs after the first two must form whole triples: 8
  // inputs mean two operands, while 7 are refused.
  if (ctx.input_count() < 5 || (ctx.input_count() - 2) % 3 != 0) {
    throw node_error(node, std::to_string(ctx.input_count()) +
                               " inputs are not Y_scale, Y_zero_point and "
                               "triples of X, X_scale, X_zero_point");
  }
  const Tensor* y_zp = ctx.input(1);
  const Tensor& x0 = need(ctx, 2, "X");
  const DType type = y_zp ? y_zp->dtype : x0.dtype;
  const TensorParams py = tensor_params(ctx, 0, type, "Y");
  const size_t operands = (ctx.input_count() - 2) / 3;
  const int64_t rank = static_cast<int64_t>(x0.rank());
  const int64_t axis = normalize_axis(node, node.i("axis", 0), rank);
  // The first operand sets the rank and the other dimensions. The joined one starts at 0 because
  // the loop below adds every operand's extent, the first one's included.
  Shape out = x0.shape;
  out[axis] = 0;
  std::vector<TensorParams> px;
  for (size_t k = 0; k < operands; ++k) {
    const std::string name = "X" + std::to_string(k);
    const Tensor& x = need(ctx, 2 + 3 * k, name.c_str());
    if (x.dtype != type) {
      throw node_error(node, name + " of type " +
                                 std::string(dtype_name(x.dtype)) +
                                 " does not match Y's " +
                                 std::string(dtype_name(type)));
    }
    // Ranks are compared first, and `fits` guards the loop, so x.shape[a] is not read past its
    // end.
    bool fits = x.rank() == x0.rank();
    for (int64_t a = 0; fits && a < rank; ++a) {
      fits = a == axis || x.shape[a] == x0.shape[a];
    }
    if (!fits) {
      throw node_error(node, name + " of shape " + shape_text(x.shape) +
                                 " does not join " + shape_text(x0.shape) +
                                 " along axis " + std::to_string(axis));
    }
    out[axis] += x.shape[axis];
    // Parameters are gathered in this first pass because the output can be created only when the
    // whole joined extent is known; the second pass reads them back by operand index.
    px.push_back(tensor_params(ctx, 3 + 3 * k, type, name));
  }
  Tensor& y = ctx.output(0, type, out);
  // The copy works on blocks: `outer` counts the slices before the joined axis and `inner` the
  // elements per step along it. Joining [2, 3, 4] and [2, 5, 4] on axis 1 gives outer = 2 and
  // inner = 4.
  int64_t outer = 1, inner = 1;
  for (int64_t a = 0; a < axis; ++a) outer *= out[a];
  for (int64_t a = axis + 1; a < rank; ++a) inner *= out[a];
  by_8bit_type(node, type, [&](auto q) {
    using Q = decltype(q);
    Q* yp = y.as<Q>();
    int64_t at = 0;  // where this operand starts along the joined axis
    for (size_t k = 0; k < operands; ++k) {
      const Tensor& x = *ctx.input(2 + 3 * k);
      const TensorParams& p = px[k];
      // The elements this operand adds to each outer slice; 12 and 20 for the shapes [2, 3, 4] and
      // [2, 5, 4].
      const int64_t row = x.shape[axis] * inner;
      // The requantised value of every 8-bit integer, or none when the
      // operand is already in Y's scale and zero point.
      Q table[256];
      const bool copy = p.scale == py.scale && p.zero == py.zero;
      for (int v = 0; v < 256 && !copy; ++v) {
        // v runs over bit patterns, and the cast gives the value they stand for: as int8, entry
        // 200 belongs to -56.
        const int32_t xv = static_cast<Q>(v);
        table[v] = saturate<Q>(
            static_cast<float>(xv - p.zero) * p.scale / py.scale, py.zero);
      }
      const Q* xp = x.as<Q>();
      for (int64_t o = 0; o < outer; ++o) {
        const Q* from = xp + o * row;
        // Steps over o full slices of the output, then over the operands already placed. For [2,
        // 3, 4] joined with [2, 5, 4], the second operand's slice 1 begins at 1 · 8 · 4 + 3 · 4 =
        // 44.
        Q* to = yp + o * out[axis] * inner + at * inner;
        if (copy) {
          std::copy(from, from + row, to);
        } else {
          for (int64_t i = 0; i < row; ++i) {
            // The cast to uint8 matches the way the table was filled; a negative int8 used
            // directly would index before its start.
            to[i] = table[static_cast<uint8_t>(from[i])];
          }
        }
      }
      // Must follow the copy, as `at` is the start of the current operand until all its slices are
      // written.
      at += x.shape[axis];
    }
  });
}

// QLinearLeakyRelu and QLinearSigmoid: the float function of X dequantised,
// requantised to Y. 256 inputs at most, so a table computes each once.
float leaky_relu(const Node& node, float v) {
  // The attribute is looked up on each call with a negative value; since qlinear_lookup calls this
  // while filling its table, that is at most 256 times per run.
  return v >= 0 ? v : v * node.f("alpha", 0.01f);
}
// For a large negative v the exponential becomes infinite and the quotient is 0, so the ends of
// the curve need no special case.
float sigmoid(const Node&, float v) { return 1.0f / (1.0f + std::exp(-v)); }

// F is a template argument, giving one kernel per function. The output has the type of X, and both
// zero points are checked against it. An X at its zero point gives a sigmoid of 0.5, which with
// Y's scale 1/256 and zero point 0 is stored as 128.
template <float (*F)(const Node&, float)>
void qlinear_lookup(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = need(ctx, 0, "X");
  const TensorParams px = tensor_params(ctx, 1, x.dtype, "X");
  const TensorParams py = tensor_params(ctx, 3, x.dtype, "Y");
  Tensor& y = ctx.output(0, x.dtype, x.shape);
  by_8bit_type(node, x.dtype, [&](auto q) {
    using Q = decltype(q);
    Q table[256];
    for (int v = 0; v < 256; ++v) {
      // As in qlinear_concat, the table is indexed by bit pattern, so int8 entries from 128 up
      // stand for negative values.
      const int32_t xv = static_cast<Q>(v);
      const float r = F(node, static_cast<float>(xv - px.zero) * px.scale);
      table[v] = saturate<Q>(r / py.scale, py.zero);
    }
    const Q* xp = x.as<Q>();
    Q* yp = y.as<Q>();
    for (int64_t i = 0; i < x.size(); ++i) {
      yp[i] = table[static_cast<uint8_t>(xp[i])];
    }
  });
}

// The mean of `count` 8-bit values whose sum less their zero points is
// `sum`, requantised from x's scale to y's: sums of at most 2^55 elements
// of 8 bits fit in int64, and double holds them exactly.
template <typename Q>
Q requantised_mean(int64_t sum, int64_t count, const TensorParams& px,
                   const TensorParams& py) {
  // Folds the division by count into the scale, so the mean is rounded once, as a requantised
  // value, and not first as an integer mean.
  const double scale = static_cast<double>(px.scale) /
                       (static_cast<double>(count) * py.scale);
  // Rounding happens in double before narrowing, so the conversion to float cannot create or
  // destroy a tie; saturate's own rounding then meets a whole number. With equal scales, a sum of
  // 10 over 4 values gives 2.5 and becomes 2, while 14 gives 3.5 and becomes 4.
  return saturate<Q>(
      static_cast<float>(std::nearbyint(static_cast<double>(sum) * scale)),
      py.zero);
}

// QLinearAveragePool: windows over the spatial axes of N × C × D1 × ...
// (or N × D1 × ... × C with channels_last). Padding counts as the zero
// point when count_include_pad is set, and is left out otherwise.
void qlinear_average_pool(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = need(ctx, 0, "X");
  if (x.rank() < 3) {
    throw node_error(node,
                     "input " + shape_text(x.shape) + " has no spatial axes");
  }
  const TensorParams px = tensor_params(ctx, 1, x.dtype, "x");
  const TensorParams py = tensor_params(ctx, 3, x.dtype, "y");
  const bool last = node.i("channels_last", 0) != 0;
  const bool include_pad = node.i("count_include_pad", 0) != 0;
  const size_t rank = x.rank();
  const int64_t batch = x.shape[0];
  const int64_t channels = last ? x.shape[rank - 1] : x.shape[1];
  // Drops the batch and channel dimensions: [1, 8, 8, 3] with channels_last and [1, 3, 8, 8]
  // without both leave [8, 8].
  const Shape in(x.shape.begin() + (last ? 1 : 2),
                 x.shape.end() - (last ? 1 : 0));
  if (!node.has("kernel_shape")) {
    throw node_error(node, "kernel_shape is missing");
  }
  const Window win = resolve_window(node, in, node.ints("kernel_shape"),
                                    node.i("ceil_mode", 0) != 0);
  const size_t n = in.size();
  Shape out = {batch};
  if (!last) out.push_back(channels);
  out.insert(out.end(), win.out.begin(), win.out.end());
  if (last) out.push_back(channels);
  Tensor& y = ctx.output(0, x.dtype, out);
  const int64_t in_size = element_count(in);
  const int64_t out_size = element_count(win.out);
  // Element (b, c, spatial offset s) of a tensor with `size` spatial
  // elements lies at ((b · C + c) · size + s) channels first, or
  // ((b · size + s) · C + c) channels last.
  const auto at = [&](int64_t b, int64_t c, int64_t s, int64_t size) {
    return last ? (b * size + s) * channels + c : (b * channels + c) * size + s;
  };
  const std::vector<int64_t> in_strides = strides_of(in);
  // lo and hi bound the current window within the input, o is the output position and j walks the
  // input positions inside the window.
  std::vector<int64_t> lo(n), hi(n), o(n, 0), j(n);
  by_8bit_type(node, x.dtype, [&](auto q) {
    using Q = decltype(q);
    const Q* xp = x.as<Q>();
    Q* yp = y.as<Q>();
    for (int64_t os = 0; os < out_size; ++os) {
      // The window's box inside the input, and its size in the padded one.
      int64_t inside = 1, padded = 1;
      for (size_t k = 0; k < n; ++k) {
        // The start is negative when the window begins in the padding. With input 5, kernel 3,
        // stride 2 and padding 1 on both sides, output 0 covers -1 to 2: lo = 0, hi = 2, two
        // elements inside and three in the padded size.
        const int64_t start = o[k] * win.strides[k] - win.pad_begin[k];
        const int64_t end = start + win.kernel[k];
        lo[k] = std::max<int64_t>(start, 0);
        hi[k] = std::min(end, in[k]);
        // Clipped at the end of the padding, so that with ceil_mode the part of a window reaching
        // past the padded input is not counted.
        padded *= std::min(end, in[k] + win.pad_end[k]) - start;
        // A window wholly in the padding has hi below lo; the clamp to 0 keeps two negative
        // extents from multiplying to a positive count.
        inside *= std::max<int64_t>(hi[k] - lo[k], 0);
      }
      const int64_t count = include_pad ? padded : inside;
      for (int64_t b = 0; b < batch; ++b) {
        for (int64_t c = 0; c < channels; ++c) {
          int64_t sum = 0;
          if (inside > 0) {
            // j is reset for each batch and channel, as all of them use the same box. It then
            // counts like an odometer with the last axis fastest, each axis running from lo up to
            // but not including hi.
            j = lo;
            for (int64_t t = 0; t < inside; ++t) {
              int64_t s = 0;
              for (size_t k = 0; k < n; ++k) s += j[k] * in_strides[k];
              sum += xp[at(b, c, s, in_size)];
              for (size_t k = n; k > 0; --k) {
                // Stops at the first axis that still has room; an axis that is full goes back to
                // its start and carries into the one before it.
                if (++j[k - 1] < hi[k - 1]) break;
                j[k - 1] = lo[k - 1];
              }
            }
          }
          // Only elements inside the input give up a zero point, so padding adds nothing to the
          // sum and merely enlarges the count. Values 14 and 16 with zero point 10 sum to 10: the
          // mean is 5 over the two, or 10 / 3 when one padded position is counted.
          sum -= inside * px.zero;
          yp[at(b, c, os, out_size)] =
              count > 0 ? requantised_mean<Q>(sum, count, px, py)
                        : static_cast<Q>(py.zero);
        }
      }
      // Moves o to the next output position in step with os, last axis fastest. It has to come
      // after the batch and channel loops, which all share this window.
      for (size_t k = n; k > 0; --k) {
        if (++o[k - 1] < win.out[k - 1]) break;
        o[k - 1] = 0;
      }
    }
  });
}

void qlinear_global_average_pool(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = need(ctx, 0, "X");
  if (x.rank() < 3) {
    throw node_error(node,
                     "input " + shape_text(x.shape) + " has no spatial axes");
  }
  const TensorParams px = tensor_params(ctx, 1, x.dtype, "x");
  const TensorParams py = tensor_params(ctx, 3, x.dtype, "y");
  const bool last = node.i("channels_last", 0) != 0;
  const int64_t rank = static_cast<int64_t>(x.rank());
  const int64_t batch = x.shape[0];
  const int64_t channels = last ? x.shape[rank - 1] : x.shape[1];
  // The spatial elements per channel. The maximum keeps the divisor from being 0 when there are no
  // batches or channels; the loops below then do nothing.
  const int64_t count = x.size() / std::max<int64_t>(1, batch * channels);
  // The spatial axes stay in the output with extent 1, so the rank is unchanged.
  Shape out(x.rank(), 1);
  out[0] = batch;
  out[last ? rank - 1 : 1] = channels;
  Tensor& y = ctx.output(0, x.dtype, out);
  by_8bit_type(node, x.dtype, [&](auto q) {
    using Q = decltype(q);
    const Q* xp = x.as<Q>();
    Q* yp = y.as<Q>();
    for (int64_t n = 0; n < batch; ++n) {
      for (int64_t c = 0; c < channels; ++c) {
        int64_t sum = 0;
        for (int64_t i = 0; i < count; ++i) {
          sum += last ? xp[(n * count + i) * channels + c]
                      : xp[(n * channels + c) * count + i];
        }
        sum -= count * px.zero;
        // With all spatial extents 1, n · channels + c is the right index in either layout.
        yp[n * channels + c] = requantised_mean<Q>(sum, count, px, py);
      }
    }
  });
}

// Shape inference, for graphs whose types and shapes libonnx could not
// infer (it stops at the first com.microsoft operator). Each sets output
// 0 from what is known of the inputs and leaves it unknown otherwise.

// The static shape and type of tensor `k` of `node`, or nullopt.
std::optional<std::pair<Shape, DType>> known(const Node& node,
                                             const Graph& graph, size_t k) {
  // Both type and static shape are required, and copies of them are returned, so callers can write
  // to the graph while they still use the result.
  if (!node.has_input(k)) return std::nullopt;
  const TensorInfo* t = graph.find(node.inputs[k]);
  if (t == nullptr || !t->dtype || !t->has_static_shape()) return std::nullopt;
  return std::make_pair(*t->shape, *t->dtype);
}

// The type of the zero point input `k`, or `fallback` when it is left out
// or unknown.
DType zero_point_type(const Node& node, const Graph& graph, size_t k,
                      DType fallback) {
  // Mirrors the kernels, where the output takes the type of its zero point when there is one.
  const TensorInfo* t =
      node.has_input(k) ? graph.find(node.inputs[k]) : nullptr;
  return t != nullptr && t->dtype ? *t->dtype : fallback;
}

void set_output(const Node& node, Graph& graph, DType dtype,
                const Shape& shape) {
  // An output that is absent or has an empty name is not used, so nothing is recorded for it.
  if (node.outputs.empty() || node.outputs[0].empty()) return;
  TensorInfo& y = graph.tensor(node.outputs[0]);
  y.dtype = dtype;
  y.shape = shape;
}

// Follows quantize_linear: the shape of x, with the type of the zero point or uint8.
void infer_quantize(const Node& node, Graph& graph) {
  if (const auto x = known(node, graph, 0)) {
    set_output(node, graph, zero_point_type(node, graph, 2, DType::kUInt8),
               x->first);
  }
}

void infer_dequantize(const Node& node, Graph& graph) {
  if (const auto x = known(node, graph, 0)) {
    set_output(node, graph, DType::kFloat32, x->first);
  }
}

// The output shape of a window over the spatial axes of `x` (channels
// first, or last), or nullopt when the node's attributes do not fit it.
std::optional<Shape> windowed(const Node& node, const Shape& x,
                              const std::vector<int64_t>& kernel,
                              int64_t channels, bool last = false) {
  if (x.size() < 3) return std::nullopt;
  // The same slicing and output order as in qlinear_average_pool; the two have to stay in step, or
  // the inferred shape would differ from the computed one.
  const Shape in(x.begin() + (last ? 1 : 2), x.end() - (last ? 1 : 0));
  try {
    const Window w = resolve_window(node, in, kernel,
                                    node.i("ceil_mode", 0) != 0);
    Shape out = {x[0]};
    if (!last) out.push_back(channels);
    out.insert(out.end(), w.out.begin(), w.out.end());
    if (last) out.push_back(channels);
    return out;
  } catch (const Error&) {
    // An error here only leaves the shape unknown. The kernel resolves the window again when it
    // runs and reports the problem then.
    return std::nullopt;
  }
}

void infer_qlinear_conv(const Node& node, Graph& graph) {
  const auto x = known(node, graph, 0);
  const auto w = known(node, graph, 3);
  // Weights are [output channels, channels per group, kernel...], so their rank must equal that of
  // x, with at least one spatial axis.
  if (!x || !w || w->first.size() != x->first.size() || w->first.size() < 3) {
    return;
  }
  const std::vector<int64_t> kernel(w->first.begin() + 2, w->first.end());
  // With x [1, 3, 8, 8] and w [16, 3, 3, 3] the kernel is [3, 3] and the output has 16 channels.
  if (const auto out = windowed(node, x->first, kernel, w->first[0])) {
    set_output(node, graph, zero_point_type(node, graph, 7, x->second), *out);
  }
}

void infer_qlinear_matmul(const Node& node, Graph& graph) {
  const auto a = known(node, graph, 0);
  const auto b = known(node, graph, 3);
  // Covers the plain case of a 2-D B and an A of at least two dimensions; other products that the
  // kernel accepts keep an unknown output. [5, 2, 3] times [3, 4] gives [5, 2, 4].
  if (!a || !b || a->first.size() < 2 || b->first.size() != 2 ||
      a->first.back() != b->first[0]) {
    return;
  }
  Shape out = a->first;
  out.back() = b->first[1];
  set_output(node, graph, zero_point_type(node, graph, 7, a->second), out);
}

void infer_qlinear_binary(const Node& node, Graph& graph) {
  const auto a = known(node, graph, 0);
  const auto b = known(node, graph, 3);
  if (!a || !b) return;
  try {
    set_output(node, graph, a->second,
               broadcast_shapes({a->first, b->first}));
  } catch (const Error&) {
  }
}

// For the table-based operators, which keep both the type and the shape of X.
void infer_same(const Node& node, Graph& graph) {
  if (const auto x = known(node, graph, 0)) {
    set_output(node, graph, x->second, x->first);
  }
}

void infer_qlinear_global_pool(const Node& node, Graph& graph) {
  const auto x = known(node, graph, 0);
  if (!x || x->first.size() < 3) return;
  const bool last = node.i("channels_last", 0) != 0;
  Shape out(x->first.size(), 1);
  out[0] = x->first[0];
  // Finds the channel axis, whose extent is kept along with the batch; all other axes are 1, as in
  // qlinear_global_average_pool.
  const size_t c = last ? out.size() - 1 : 1;
  out[c] = x->first[c];
  set_output(node, graph, x->second, out);
}

void infer_qlinear_average_pool(const Node& node, Graph& graph) {
  const auto x = known(node, graph, 0);
  if (!x || x->first.size() < 3) return;
  const bool last = node.i("channels_last", 0) != 0;
  const int64_t channels = last ? x->first.back() : x->first[1];
  if (const auto out = windowed(node, x->first, node.ints("kernel_shape"),
                                channels, last)) {
    set_output(node, graph, x->second, *out);
  }
}

// Sums the operands' extents along the joined axis. One operand of unknown shape makes the total
// unknown, so the function then returns without setting anything.
void infer_qlinear_concat(const Node& node, Graph& graph) {
  std::optional<Shape> out;
  DType type = DType::kUInt8;
  int64_t axis = node.i("axis", 0);
  // Operands sit at inputs 2, 5, 8 and so on; the inputs between them are scales and zero points.
  for (size_t k = 2; k < node.inputs.size(); k += 3) {
    const auto x = known(node, graph, k);
    if (!x) return;
    const int64_t rank = static_cast<int64_t>(x->first.size());
    if (!out) {
      // The axis can be checked and made non-negative only once the first operand supplies the
      // rank; later operands use the adjusted value.
      if (axis < -rank || axis >= rank) return;
      if (axis < 0) axis += rank;
      out = x->first;
      type = x->second;
      continue;
    }
    // Equal ranks are enough to index the joined axis here. The remaining dimensions are compared
    // by qlinear_concat at run time.
    if (rank != static_cast<int64_t>(out->size())) return;
    (*out)[axis] += x->first[axis];
  }
  if (out) set_output(node, graph, type, *out);
}

}  // namespace

// Ties each operator name and opset range to its kernel and, where there is one, its shape
// inference. The entries without .infer are DynamicQuantizeLinear, ConvInteger and MatMulInteger.
void register_quantize(Registry& r) {
  r.add({.domain = "", .op = "QuantizeLinear", .since = 10, .until = 18,
         .types = {DType::kFloat32, DType::kInt32},
         .reference = quantize_linear, .infer = infer_quantize});
  r.add({.domain = "", .op = "DequantizeLinear", .since = 10, .until = 18,
         .types = {DType::kUInt8, DType::kInt8, DType::kInt32},
         .reference = dequantize_linear, .infer = infer_dequantize});
  r.add({.domain = "", .op = "DynamicQuantizeLinear", .since = 11,
         .until = kLatestOpset, .types = {DType::kFloat32},
         .reference = dynamic_quantize_linear});
  r.add({.domain = "", .op = "QLinearConv", .since = 10,
         .until = kLatestOpset, .types = k8Bit, .reference = qlinear_conv,
         .infer = infer_qlinear_conv});
  r.add({.domain = "", .op = "ConvInteger", .since = 10,
         .until = kLatestOpset, .types = k8Bit, .reference = conv_integer});
  r.add({.domain = "", .op = "QLinearMatMul", .since = 10,
         .until = kLatestOpset, .types = k8Bit, .reference = qlinear_matmul,
         .infer = infer_qlinear_matmul});
  r.add({.domain = "", .op = "MatMulInteger", .since = 10,
         .until = kLatestOpset, .types = k8Bit, .reference = matmul_integer});
  r.add({.domain = kMsDomain, .op = "QLinearAdd", .since = 1,
         .until = kLatestOpset, .types = k8Bit,
         .reference = qlinear_binary<QAdd>, .infer = infer_qlinear_binary});
  r.add({.domain = kMsDomain, .op = "QLinearMul", .since = 1,
         .until = kLatestOpset, .types = k8Bit,
         .reference = qlinear_binary<QMul>, .infer = infer_qlinear_binary});
  // No types are listed here: input 0 of this operator is the float Y_scale, not an 8-bit operand,
  // and the kernel checks the operand types itself.
  r.add({.domain = kMsDomain, .op = "QLinearConcat", .since = 1,
         .until = kLatestOpset, .reference = qlinear_concat,
         .infer = infer_qlinear_concat});
  r.add({.domain = kMsDomain, .op = "QLinearAveragePool", .since = 1,
         .until = kLatestOpset, .types = k8Bit,
         .reference = qlinear_average_pool,
         .infer = infer_qlinear_average_pool});
  r.add({.domain = kMsDomain, .op = "QLinearLeakyRelu", .since = 1,
         .until = kLatestOpset, .types = k8Bit,
         .reference = qlinear_lookup<leaky_relu>, .infer = infer_same});
  r.add({.domain = kMsDomain, .op = "QLinearSigmoid", .since = 1,
         .until = kLatestOpset, .types = k8Bit,
         .reference = qlinear_lookup<sigmoid>, .infer = infer_same});
  r.add({.domain = kMsDomain, .op = "QLinearGlobalAveragePool", .since = 1,
         .until = kLatestOpset, .types = k8Bit,
         .reference = qlinear_global_average_pool,
         .infer = infer_qlinear_global_pool});
}

}  // namespace zorv::engine::ops
