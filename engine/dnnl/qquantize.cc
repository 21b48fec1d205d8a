// QuantizeLinear of float32 data with one constant scale and zero point,
// reading the input plain and writing the output plain or, for 4-D data,
// channel-last (the layout the int8 kernels after it take): the reference
// kernel's arithmetic, saturate(round_half_even(x / scale) + zero_point)
// with NaN giving the zero point, on whole rows.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"
#include "engine/dnnl/qparams.h"

namespace zorv::engine::dnnl {

namespace {

// y[i · step] = quantised x[i] for i < n.
template <typename Q>
[[gnu::always_inline]] inline void quantize_row(const float* __restrict x,
                                                Q* __restrict y, int64_t n,
                                                int64_t step, float scale,
                                                float zero) {
  constexpr float lo = std::numeric_limits<Q>::min();
  constexpr float hi = std::numeric_limits<Q>::max();
  for (int64_t i = 0; i < n; ++i) {
    float r = std::nearbyint(x[i] / scale);
    r = r == r ? r : 0.0f;  // NaN
    y[i * step] = static_cast<Q>(std::min(std::max(r + zero, lo), hi));
  }
}

// quantize_row for each type, also compiled for AVX2 (compilers clone no
// templates).
__attribute__((target_clones("avx2", "default"))) void quantize_row_u8(
    const float* x, uint8_t* y, int64_t n, int64_t step, float scale,
    float zero) {
  quantize_row(x, y, n, step, scale, zero);
}
__attribute__((target_clones("avx2", "default"))) void quantize_row_s8(
    const float* x, int8_t* y, int64_t n, int64_t step, float scale,
    float zero) {
  quantize_row(x, y, n, step, scale, zero);
}

// The clone of quantize_row for Q.
void quantize_row_of(const float* x, uint8_t* y, int64_t n, int64_t step,
                     float scale, float zero) {
  quantize_row_u8(x, y, n, step, scale, zero);
}
void quantize_row_of(const float* x, int8_t* y, int64_t n, int64_t step,
                     float scale, float zero) {
  quantize_row_s8(x, y, n, step, scale, zero);
}

class QuantizeKernel : public FastKernel, public CopiesConstants {
 public:
  QuantizeKernel(Shape shape, DType dtype, bool channel_last, float scale,
                 int32_t zero)
      : shape_(std::move(shape)),
        dtype_(dtype),
        channel_last_(channel_last),
        scale_(scale),
        zero_(static_cast<float>(zero)) {}

  void run(KernelContext& ctx) const override {
    const Tensor& x = prepared_input(ctx, 0, shape_);
    Tensor& y = ctx.output(0, dtype_, shape_);
    if (dtype_ == DType::kUInt8) {
      quantize(x.as<float>(), y.as<uint8_t>());
    } else {
      quantize(x.as<float>(), y.as<int8_t>());
    }
  }

  bool copied(size_t input) const override { return input != 0; }

 private:
  template <typename Q>
  void quantize(const float* x, Q* y) const {
    if (!channel_last_) {
      quantize_row_of(x, y, element_count(shape_), 1, scale_, zero_);
      return;
    }
    // Each plane of one channel goes to every C-th element.
    const int64_t n = shape_[0], c = shape_[1];
    const int64_t plane = element_count(shape_) / std::max<int64_t>(1, n * c);
    for (int64_t b = 0; b < n; ++b) {
      for (int64_t ch = 0; ch < c; ++ch) {
        quantize_row_of(x + (b * c + ch) * plane, y + b * plane * c + ch, plane,
                        c, scale_, zero_);
      }
    }
  }

  Shape shape_;
  DType dtype_;
  bool channel_last_;
  float scale_, zero_;
};

}  // namespace

std::unique_ptr<FastKernel> make_quantize_linear(const PrepareContext& p) {
  const Node& node = p.node;
  if (node.outputs.size() != 1 || !node.has_input(0) || !node.has_input(2)) {
    return nullptr;
  }
  const TensorInfo* x = p.graph.find(node.inputs[0]);
  const std::optional<Q8Tensor> y = q8_tensor(p.graph, node.outputs[0]);
  if (x == nullptr || x->dtype != DType::kFloat32 || !x->has_static_shape() ||
      !y || *x->shape != y->shape ||
      layout_of(p.graph, node.inputs[0]) != Layout::kPlain) {
    return nullptr;
  }
  const Layout out = layout_of(p.graph, node.outputs[0]);
  const bool channel_last = out == Layout::kChannelLast;
  if ((channel_last && y->shape.size() != 4) ||
      (!channel_last && out != Layout::kPlain)) {
    return nullptr;
  }
  const auto scale = constant_scale(p, 1);
  const auto zero = constant_zero(p, 2, y->dtype);
  if (!scale || !zero) return nullptr;
  return std::make_unique<QuantizeKernel>(y->shape, y->dtype, channel_last,
                                          *scale, *zero);
}

}  // namespace zorv::engine::dnnl
