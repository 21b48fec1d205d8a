// What the 8-bit fast kernels read from the graph when they are made: the
// element type and shape of an activation, the constant scales and zero
// points of a quantised operand, and oneDNN descriptors of 8-bit data in
// the engine's plain or channel-last layout. Each returns nullopt (or a
// null descriptor) where a kernel should decline.
#ifndef ZORV_ENGINE_DNNL_QPARAMS_H_
#define ZORV_ENGINE_DNNL_QPARAMS_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph.h"
#include "engine/kernel.h"
#include "engine/ops/window.h"

namespace zorv::engine::dnnl {

// An 8-bit tensor of static shape with its element type (uint8 or int8).
struct Q8Tensor {
  Shape shape;
  DType dtype;
};
std::optional<Q8Tensor> q8_tensor(const Graph& graph, const std::string& name);

// Every value of constant float32 input `k`, or nullopt when it is
// missing or computed.
std::optional<std::vector<float>> constant_scales(const PrepareContext& p,
                                                  size_t k);

// The single value of constant float32 input `k`.
std::optional<float> constant_scale(const PrepareContext& p, size_t k);

// The single value of zero point input `k`, of element type `dtype`: 0
// when the input is left out, nullopt when it is computed, of another
// type or holds more than one value.
std::optional<int32_t> constant_zero(const PrepareContext& p, size_t k,
                                     DType dtype);

// The element type of the output a zero point input `k` sets: its own
// type when given and known, else `fallback`.
DType output_type(const PrepareContext& p, size_t k, DType fallback);

// The descriptor of 8-bit (or int32) data of `shape` and `dtype` stored
// row-major, or channel-last (N, spatial axes, C) for rank 3 to 5 in
// kChannelLast. Null for another layout or rank.
::dnnl::memory::desc q8_md(const Shape& shape, DType dtype, Layout layout);

::dnnl::memory::data_type dnnl_type(DType dtype);

// A memory holding one int32 `v`, for a zero point given at run time.
::dnnl::memory zero_point_memory(int32_t v);

// Whether oneDNN's int8 products by weights `w`, laid out [outer][depth]
// [inner], are exact for uint8 data on this processor. Without VNNI,
// oneDNN adds the products of pairs of depth positions (2j, 2j + 1) in
// int16 with saturation: a pair whose weights of one sign add up to more
// than 128 in magnitude can reach it (255 · 129 > 2^15 - 1), and then
// the sum is wrong by far more than one step. Weights of the int8 graph
// writer go up to 127, so most layers hold such pairs; those run on exact
// int16 products instead.
bool int8_products_exact(const int8_t* w, int64_t outer, int64_t depth,
                         int64_t inner);

// An exact convolution of channel-last 8-bit data of shape `in` [N, C, H,
// W] into channel-last `out` [N, M, OH, OW] by int8 weights [M, C / group,
// KH, KW] of any range, plus a bias per output channel, requantised as the
// reference kernel does: vectorised int16 products (qconv_int16.cc), for
// weights oneDNN cannot take exactly. Null without AVX2, or for another
// rank.
struct ExactConv {
  std::vector<int8_t> weights;
  Shape in, out;
  int64_t group = 1;
  ops::Window window;
  DType in_type = DType::kUInt8, out_type = DType::kUInt8;
  std::vector<float> scales;  // one, or one per output channel
  std::vector<int32_t> bias;  // none, or one per output channel
  int32_t x_zero = 0, y_zero = 0;
};
std::unique_ptr<FastKernel> exact_conv_kernel(ExactConv conv);

// round_half_even(v) + zero, saturated to Q (uint8 or int8), as the
// reference kernels requantise; NaN gives the zero point.
template <typename Q>
Q requantised(float v, int32_t zero) {
  float r = std::nearbyint(v);
  if (std::isnan(r)) r = 0;
  r += static_cast<float>(zero);
  r = std::max(r, static_cast<float>(std::numeric_limits<Q>::min()));
  r = std::min(r, static_cast<float>(std::numeric_limits<Q>::max()));
  return static_cast<Q>(r);
}

// The element offset strides of `shape` stored in `layout` (plain or
// channel-last), by logical axis.
std::vector<int64_t> layout_strides(const Shape& shape, Layout layout);

}  // namespace zorv::engine::dnnl

#endif  // ZORV_ENGINE_DNNL_QPARAMS_H_
