// QLinearConv on oneDNN's int8 convolution: 8-bit activations plain or
// channel-last, int8 weights with zero point 0 (one scale, or one per
// output channel) reordered once when the kernel is made, an int32 bias,
// and the requantisation done by the primitive: per-channel output scales
// x_scale · w_scale / y_scale and the destination zero point. Weights whose
// products could saturate in oneDNN's int16 pairs (int8_products_exact)
// run on the exact int16 convolution (qconv_int16.cc) for channel-last
// 2-D data, and are declined otherwise.
//
// oneDNN multiplies unsigned by signed bytes; an int8 input is read as
// uint8 with 128 added to it and to its zero point, which leaves every
// difference x - x_zero_point as it was.
#include <optional>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"
#include "engine/dnnl/qparams.h"
#include "engine/ops/window.h"

namespace zorv::engine::dnnl {

namespace {

using ::dnnl::memory;

class QConvKernel : public FastKernel, public CopiesConstants {
 public:
  QConvKernel(const ::dnnl::convolution_forward::primitive_desc& pd,
              memory::desc src, memory::desc dst, Shape in, Shape out,
              DType out_type, bool signed_src, memory weights,
              std::optional<memory> bias, int32_t src_zero, int32_t dst_zero)
      : primitive_(pd),
        src_(std::move(src)),
        dst_(std::move(dst)),
        in_(std::move(in)),
        out_(std::move(out)),
        out_type_(out_type),
        signed_src_(signed_src),
        weights_(std::move(weights)),
        bias_(std::move(bias)),
        src_zero_(zero_point_memory(src_zero)),
        dst_zero_(zero_point_memory(dst_zero)) {}

  void run(KernelContext& ctx) const override {
    const Tensor& x = prepared_input(ctx, 0, in_);
    Tensor& y = ctx.output(0, out_type_, out_);
    void* src = const_cast<void*>(x.data);
    std::vector<uint8_t> shifted;
    if (signed_src_) {
      // int8 v as uint8 v + 128: the sign bit flipped.
      shifted.resize(static_cast<size_t>(x.size()));
      const uint8_t* from = static_cast<const uint8_t*>(x.data);
      for (size_t i = 0; i < shifted.size(); ++i) shifted[i] = from[i] ^ 0x80;
      src = shifted.data();
    }
    std::unordered_map<int, memory> args = {
        {DNNL_ARG_SRC, memory(src_, cpu_engine(), src)},
        {DNNL_ARG_WEIGHTS, weights_},
        {DNNL_ARG_DST, memory(dst_, cpu_engine(), y.data)},
        {DNNL_ARG_ATTR_ZERO_POINTS | DNNL_ARG_SRC, src_zero_},
        {DNNL_ARG_ATTR_ZERO_POINTS | DNNL_ARG_DST, dst_zero_}};
    if (bias_) args.emplace(DNNL_ARG_BIAS, *bias_);
    primitive_.execute(ctx, std::move(args));
  }

  // Everything but the activation is read when the kernel is made.
  bool copied(size_t input) const override { return input != 0; }

 private:
  Primitive primitive_;
  memory::desc src_, dst_;
  Shape in_, out_;
  DType out_type_;
  bool signed_src_;
  memory weights_;
  std::optional<memory> bias_;
  memory src_zero_, dst_zero_;
};

// The constant of input `k` when it has element type `dtype`, or null.
const Tensor* constant_of(const PrepareContext& p, size_t k, DType dtype) {
  if (!p.node.has_input(k)) return nullptr;
  const Constant* c = p.graph.constant(p.node.inputs[k]);
  return c != nullptr && c->view.dtype == dtype ? &c->view : nullptr;
}

// Whether the weight zero point (input 5) is left out or all zeros.
bool zero_weight_zero_point(const PrepareContext& p) {
  if (!p.node.has_input(5)) return true;
  const Tensor* z = constant_of(p, 5, DType::kInt8);
  if (z == nullptr) return false;
  for (int64_t i = 0; i < z->size(); ++i) {
    if (z->as<int8_t>()[i] != 0) return false;
  }
  return true;
}

memory::dims minus_one(const std::vector<int64_t>& v) {
  memory::dims out;
  for (int64_t d : v) out.push_back(d - 1);
  return out;
}

}  // namespace

std::unique_ptr<FastKernel> make_qlinear_conv(const PrepareContext& p) {
  const Node& node = p.node;
  if (node.outputs.size() != 1 || !node.has_input(0) ||
      !node.post_ops.empty()) {
    return nullptr;
  }
  const std::optional<Q8Tensor> x = q8_tensor(p.graph, node.inputs[0]);
  const std::optional<Q8Tensor> y = q8_tensor(p.graph, node.outputs[0]);
  const Tensor* w = constant_of(p, 3, DType::kInt8);
  if (!x || !y || w == nullptr || x->shape.size() < 3 || x->shape.size() > 5 ||
      y->shape.size() != x->shape.size() || w->rank() != x->shape.size() ||
      element_count(x->shape) == 0 || element_count(y->shape) == 0 ||
      !zero_weight_zero_point(p)) {
    return nullptr;
  }
  const DType out_type = output_type(p, 7, x->dtype);
  const std::optional<float> x_scale = constant_scale(p, 1);
  const std::optional<int32_t> x_zero = constant_zero(p, 2, x->dtype);
  const std::optional<std::vector<float>> w_scale = constant_scales(p, 4);
  const std::optional<float> y_scale = constant_scale(p, 6);
  const std::optional<int32_t> y_zero = constant_zero(p, 7, out_type);
  const int64_t m = w->shape[0], group = node.i("group", 1);
  const int64_t channels = x->shape[1];
  if (!x_scale || !x_zero || !w_scale || !y_scale || !y_zero ||
      y->dtype != out_type ||
      (w_scale->size() != 1 && static_cast<int64_t>(w_scale->size()) != m) ||
      group <= 0 || channels % group != 0 || m % group != 0 ||
      w->shape[1] != channels / group) {
    return nullptr;
  }
  const Tensor* bias = nullptr;
  if (node.has_input(8)) {
    bias = constant_of(p, 8, DType::kInt32);
    if (bias == nullptr || bias->rank() != 1 || bias->shape[0] != m) {
      return nullptr;
    }
  }
  const std::vector<int64_t> in(x->shape.begin() + 2, x->shape.end());
  const std::vector<int64_t> kernel(w->shape.begin() + 2, w->shape.end());
  // Depthwise products pair no channels; the others must not saturate,
  // or take the exact int16 convolution.
  const bool exact =
      w->shape[1] == 1 || int8_products_exact(w->as<int8_t>(), m, w->shape[1],
                                              element_count(kernel));
  if (node.has("kernel_shape") && node.ints("kernel_shape") != kernel) {
    return nullptr;
  }
  ops::Window window;
  try {
    window = ops::resolve_window(node, in, kernel);
  } catch (const Error&) {
    return nullptr;  // the reference kernel reports it
  }
  Shape expected = {x->shape[0], m};
  expected.insert(expected.end(), window.out.begin(), window.out.end());
  if (expected != y->shape) return nullptr;
  if (!exact) {
    if (layout_of(p.graph, node.inputs[0]) != Layout::kChannelLast ||
        layout_of(p.graph, node.outputs[0]) != Layout::kChannelLast) {
      return nullptr;
    }
    ExactConv conv{.weights = std::vector<int8_t>(w->as<int8_t>(),
                                                  w->as<int8_t>() + w->size()),
                   .in = x->shape,
                   .out = y->shape,
                   .group = group,
                   .window = window,
                   .in_type = x->dtype,
                   .out_type = out_type,
                   .x_zero = *x_zero,
                   .y_zero = *y_zero};
    for (float s : *w_scale) conv.scales.push_back(*x_scale * s / *y_scale);
    if (bias != nullptr) {
      conv.bias.assign(bias->as<int32_t>(), bias->as<int32_t>() + m);
    }
    return exact_conv_kernel(std::move(conv));
  }

  const bool signed_src = x->dtype == DType::kInt8;
  const int32_t src_zero = *x_zero + (signed_src ? 128 : 0);
  const memory::desc src =
      q8_md(x->shape, DType::kUInt8, layout_of(p.graph, node.inputs[0]));
  const memory::desc dst =
      q8_md(y->shape, out_type, layout_of(p.graph, node.outputs[0]));
  if (src.is_zero() || dst.is_zero()) return nullptr;
  memory::dims w_dims = dims_of(w->shape);
  if (group > 1) {
    w_dims[0] = m / group;
    w_dims.insert(w_dims.begin(), group);
  }
  const memory::desc w_plain =
      q8_md(Shape(w_dims.begin(), w_dims.end()), DType::kInt8, Layout::kPlain);
  const memory::desc w_any(w_dims, memory::data_type::s8,
                           memory::format_tag::any);
  const memory::desc bias_md =
      bias ? q8_md(bias->shape, DType::kInt32, Layout::kPlain) : memory::desc();
  // The requantisation scale of each output channel, computed as the
  // reference kernel computes it.
  std::vector<float> scales;
  for (float s : *w_scale) scales.push_back(*x_scale * s / *y_scale);
  ::dnnl::primitive_attr attr = user_scratchpad();
  attr.set_output_scales(scales.size() == 1 ? 0 : 1 << 1, scales);
  attr.set_zero_points(DNNL_ARG_SRC, 0, {DNNL_RUNTIME_S32_VAL});
  attr.set_zero_points(DNNL_ARG_DST, 0, {DNNL_RUNTIME_S32_VAL});
  try {
    const ::dnnl::convolution_forward::desc desc(
        ::dnnl::prop_kind::forward_inference,
        ::dnnl::algorithm::convolution_direct, src, w_any, bias_md, dst,
        window.strides, minus_one(window.dilations), window.pad_begin,
        window.pad_end);
    const ::dnnl::convolution_forward::primitive_desc pd(desc, attr,
                                                         cpu_engine());
    if (is_reference_impl(pd)) return nullptr;
    // The reorder also works out the compensation for the source zero
    // point that the primitive keeps beside the weights.
    memory weights(pd.weights_desc(), cpu_engine());
    memory plain(w_plain, cpu_engine(), const_cast<void*>(w->data));
    ::dnnl::reorder(plain, weights).execute(thread_stream(), plain, weights);
    std::optional<memory> b;
    if (bias != nullptr) {
      b.emplace(pd.bias_desc(), cpu_engine());
      memory from(bias_md, cpu_engine(), const_cast<void*>(bias->data));
      ::dnnl::reorder(from, *b).execute(thread_stream(), from, *b);
    }
    thread_stream().wait();
    return std::make_unique<QConvKernel>(
        pd, src, dst, x->shape, y->shape, out_type, signed_src,
        std::move(weights), std::move(b), src_zero, *y_zero);
  } catch (const ::dnnl::error&) {
    return nullptr;
  }
}

}  // namespace zorv::engine::dnnl
