// Conv and ConvTranspose on oneDNN's convolution and deconvolution
// primitives, weights reordered once into the layout the primitive picks.
#include <optional>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"
#include "engine/ops/window.h"

namespace zorv::engine::dnnl {

namespace {

using ::dnnl::memory;

// Runs both Conv and ConvTranspose, since by now they differ only in the primitive and the
// weights' layout. Nothing changes after construction: run is const and keeps its per-run state in
// locals and the context.
class ConvKernel : public FastKernel, public CopiesConstants {
 public:
  ConvKernel(Primitive primitive, memory::desc src, memory::desc dst,
             Shape in_shape, Shape out_shape, memory weights,
             std::optional<memory> bias, FusedOps fused)
      : primitive_(std::move(primitive)), src_(std::move(src)),
        dst_(std::move(dst)), in_shape_(std::move(in_shape)),
        out_shape_(std::move(out_shape)), weights_(std::move(weights)),
        bias_(std::move(bias)), fused_(std::move(fused)) {}

  void run(KernelContext& ctx) const override {
    const Tensor& x = prepared_input(ctx, 0, in_shape_);
    Tensor& y = ctx.output(0, DType::kFloat32, out_shape_);
    // The source and destination wrap the tensors' own buffers. They are made for each run because
    // the data pointers may change, while the weights and bias are handles to memory the kernel
    // keeps.
    std::unordered_map<int, memory> args = {
        {DNNL_ARG_SRC, memory(src_, cpu_engine(), x.data)},
        {DNNL_ARG_WEIGHTS, weights_},
        {DNNL_ARG_DST, memory(dst_, cpu_engine(), y.data)}};
    if (bias_) args.emplace(DNNL_ARG_BIAS, *bias_);
    // Must come before execute: it either fills y with the sum's operand or adds the operand to
    // args.
    fused_.bind(ctx, y.data, args);
    primitive_.execute(ctx, std::move(args));
  }

  // The weights and the bias.
  bool copied(size_t input) const override {
    return input == 1 || (input == 2 && bias_);
  }

 private:
  Primitive primitive_;
  memory::desc src_, dst_;
  Shape in_shape_, out_shape_;
  // Empty in a kernel made for a probe, as is bias_.
  memory weights_;
  std::optional<memory> bias_;
  FusedOps fused_;
};

// The float32 constant of input `k`, or null.
const Tensor* constant_input(const PrepareContext& p, size_t k) {
  // An absent input, one computed at run time and one of another type all give null. The pointer
  // refers into the graph and is not owned.
  if (!p.node.has_input(k)) return nullptr;
  const Constant* c = p.graph.constant(p.node.inputs[k]);
  if (c == nullptr || c->view.dtype != DType::kFloat32) return nullptr;
  return &c->view;
}

// A copy of `data` in memory of its own laid out as `md` says.
memory reordered(const Tensor& data, const memory::desc& from,
                 const memory::desc& to) {
  // Memory made without a data pointer allocates its own buffer, so the result does not depend on
  // the graph's constant staying around.
  memory out(to, cpu_engine());
  memory in(from, cpu_engine(), data.data);
  ::dnnl::reorder(in, out).execute(thread_stream(), in, out);
  thread_stream().wait();
  return out;
}

// The parts both kinds share: shapes, and the bias.
struct Common {
  Shape x, y, w;
  memory::desc src, dst;
  // Borrowed from the graph; null when the node has no bias.
  const Tensor* bias = nullptr;
  int64_t group = 1;
};

// Checks what both operators need and gathers it. The group, the channel counts and the bias
// length are left to the callers, because the two operators store their weights' channels in
// opposite order.
std::optional<Common> common_parts(const PrepareContext& p) {
  const Node& node = p.node;
  if (node.outputs.size() != 1 || !node.has_input(0)) return std::nullopt;
  Common c;
  const std::optional<Shape> x = float_shape(p.graph, node.inputs[0]);
  const std::optional<Shape> y = float_shape(p.graph, node.outputs[0]);
  const Tensor* w = constant_input(p, 1);
  // Ranks 3 to 5 mean one to three spatial axes. Tensors without elements are declined as well.
  if (!x || !y || w == nullptr || x->size() < 3 || x->size() > 5 ||
      y->size() != x->size() || w->rank() != x->size() ||
      element_count(*x) == 0 || element_count(*y) == 0) {
    return std::nullopt;
  }
  c.x = *x;
  c.y = *y;
  c.w = w->shape;
  c.group = node.i("group", 1);
  if (node.has_input(2)) {
    c.bias = constant_input(p, 2);
    // A bias that is present but not constant declines the node, rather than being taken for no
    // bias.
    if (c.bias == nullptr || c.bias->rank() != 1) return std::nullopt;
  }
  c.src = tensor_md(c.x, layout_of(p.graph, node.inputs[0]));
  c.dst = tensor_md(c.y, layout_of(p.graph, node.outputs[0]));
  // Null when the layout cannot hold the shape, such as 12 channels in blocks of 8.
  if (c.src.is_zero() || c.dst.is_zero()) return std::nullopt;
  return c;
}

// Makes the kernel from a descriptor that was accepted. For a probe the weights are not copied, so
// the result shows that the node can be handled but is not fit to run.
template <typename Kind>
std::unique_ptr<FastKernel> finish(const typename Kind::primitive_desc& pd,
                                   const Common& c, const Tensor& w,
                                   const memory::desc& w_md, FusedOps fused,
                                   bool probe) {
  memory weights;
  std::optional<memory> bias;
  if (!probe) {
    // The descriptor was made with weights of any format, so only pd knows the layout it settled
    // on.
    weights = reordered(w, w_md, pd.weights_desc());
    if (c.bias != nullptr) {
      // The bias was described as a plain vector from the start, so both sides agree and this is a
      // straight copy.
      bias = reordered(*c.bias, pd.bias_desc(), pd.bias_desc());
    }
  }
  return std::make_unique<ConvKernel>(
      Primitive(pd), c.src, c.dst, c.x, c.y,
      std::move(weights), std::move(bias), std::move(fused));
}

// The kernel of `desc` with the node's post-ops fused: a kSum as a sum
// post-op, or as a binary add where the primitive refuses the sum.
template <typename Kind>
std::unique_ptr<FastKernel> with_fused_ops(
    const PrepareContext& p, const typename Kind::desc& desc,
    const Common& c, const Tensor& w, const memory::desc& w_md) {
  // The sum comes first; the binary add is tried when that primitive cannot be made or turns out
  // to be a reference implementation.
  for (const auto mode : {FusedOps::SumMode::kCopyThenSum,
                          FusedOps::SumMode::kBinaryAdd}) {
    std::optional<FusedOps> fused = FusedOps::of(p, c.dst, mode);
    if (!fused) return nullptr;
    try {
      const typename Kind::primitive_desc pd(desc, fused->attr(),
                                             cpu_engine());
      if (!is_reference_impl(pd)) {
        return finish<Kind>(pd, c, w, w_md, std::move(*fused), p.probe);
      }
    } catch (const ::dnnl::error&) {
    }
    // Without a kSum both modes build the same chain, so a second try would end the same way.
    if (!fused->has_sum()) break;
  }
  return nullptr;
}

// ONNX writes 1 for a dense kernel where oneDNN writes 0, so {2, 2} becomes {1, 1}.
memory::dims minus_one(const std::vector<int64_t>& v) {
  memory::dims out;
  for (int64_t d : v) out.push_back(d - 1);
  return out;
}

}  // namespace

std::unique_ptr<FastKernel> make_conv(const PrepareContext& p) {
  // The primitives run fast only on weights in a layout of their own.
  if (p.weights_in_place) return nullptr;
  const Node& node = p.node;
  const std::optional<Common> c = common_parts(p);
  if (!c) return nullptr;
  // Not null here, as common_parts has already required constant weights.
  const Tensor& w = *constant_input(p, 1);
  const int64_t n = c->x[0], channels = c->x[1], m = c->w[0];
  // For example, 8 channels in 2 groups need weights with 4 input channels, and weights {12, 4, 3,
  // 3} then give 12 outputs, 6 per group.
  if (c->group <= 0 || channels % c->group != 0 || m % c->group != 0 ||
      c->w[1] != channels / c->group ||
      (c->bias != nullptr && c->bias->shape[0] != m)) {
    return nullptr;
  }
  const std::vector<int64_t> in(c->x.begin() + 2, c->x.end());
  const std::vector<int64_t> kernel(c->w.begin() + 2, c->w.end());
  if (node.has("kernel_shape") && node.ints("kernel_shape") != kernel) {
    return nullptr;
  }
  ops::Window window;
  try {
    window = ops::resolve_window(node, in, kernel);
  } catch (const Error&) {
    return nullptr;  // the reference kernel reports it
  }
  Shape expected = {n, m};
  expected.insert(expected.end(), window.out.begin(), window.out.end());
  // The output buffer is allocated from the graph's shape, so it has to agree with what the window
  // yields.
  if (expected != c->y) return nullptr;

  // The weights as ONNX stores them: M x C/group x kernel, read grouped.
  memory::dims w_dims = dims_of(c->w);
  // Weights {12, 4, 3, 3} with 2 groups are read as {2, 6, 4, 3, 3}. The data need not move, since
  // ONNX keeps each group's outputs together.
  if (c->group > 1) {
    w_dims[0] = m / c->group;
    w_dims.insert(w_dims.begin(), c->group);
  }
  const memory::desc w_plain = tensor_md(Shape(w_dims.begin(), w_dims.end()));
  // Leaves the layout to the primitive; w_plain describes where the reorder reads from.
  const memory::desc w_any(w_dims, memory::data_type::f32,
                           memory::format_tag::any);
  const memory::desc bias_md =
      c->bias ? tensor_md(c->bias->shape) : memory::desc();

  // Catches what with_fused_ops does not: a refused convolution descriptor, or a failure to make
  // the sum's reorder inside FusedOps::of.
  try {
    const ::dnnl::convolution_forward::desc desc(
        ::dnnl::prop_kind::forward_inference,
        ::dnnl::algorithm::convolution_direct, c->src, w_any, bias_md, c->dst,
        window.strides, minus_one(window.dilations), window.pad_begin,
        window.pad_end);
    return with_fused_ops<::dnnl::convolution_forward>(p, desc, *c, w,
                                                       w_plain);
  } catch (const ::dnnl::error&) {
    return nullptr;
  }
}

std::unique_ptr<FastKernel> make_conv_transpose(const PrepareContext& p) {
  if (p.weights_in_place) return nullptr;
  const Node& node = p.node;
  const std::optional<Common> c = common_parts(p);
  if (!c) return nullptr;
  const Tensor& w = *constant_input(p, 1);
  const size_t spatial = c->x.size() - 2;
  const int64_t n = c->x[0], channels = c->x[1];
  // An explicit output_shape or an auto_pad would decide the padding, which is only taken from
  // pads here. The weights' first axis counts input channels, the reverse of Conv.
  if (c->group <= 0 || node.has("output_shape") ||
      node.s("auto_pad", "NOTSET") != "NOTSET" || c->w[0] != channels ||
      channels % c->group != 0) {
    return nullptr;
  }
  // The second axis counts outputs per group, so the total needs the factor.
  const int64_t m = c->w[1] * c->group;
  if (c->bias != nullptr && c->bias->shape[0] != m) return nullptr;
  const std::vector<int64_t> kernel(c->w.begin() + 2, c->w.end());
  const auto strides = node.ints("strides", std::vector<int64_t>(spatial, 1));
  const auto dilations =
      node.ints("dilations", std::vector<int64_t>(spatial, 1));
  const auto pads = node.ints("pads", std::vector<int64_t>(2 * spatial, 0));
  const auto out_pad =
      node.ints("output_padding", std::vector<int64_t>(spatial, 0));
  // The lengths must be checked before the loop below indexes these lists by spatial axis.
  if ((node.has("kernel_shape") && node.ints("kernel_shape") != kernel) ||
      strides.size() != spatial || dilations.size() != spatial ||
      pads.size() != 2 * spatial || out_pad.size() != spatial) {
    return nullptr;
  }
  Shape expected = {n, m};
  memory::dims pad_end(spatial);
  for (size_t k = 0; k < spatial; ++k) {
    // ONNX lists all begin pads and then all end pads, hence the offset. End padding smaller than
    // output_padding would leave a negative value below.
    if (strides[k] <= 0 || dilations[k] <= 0 || pads[k] < 0 ||
        out_pad[k] < 0 || pads[k + spatial] < out_pad[k]) {
      return nullptr;
    }
    // output_padding adds rows at the end: less end padding cut off.
    pad_end[k] = pads[k + spatial] - out_pad[k];
    // With input 5, stride 2, kernel 3, dilation 1, pads 1 and 1 and output_padding 1, pad_end is
    // 0 and the size is 2 * 4 + 2 + 1 - 1 - 0 = 10.
    expected.push_back(strides[k] * (c->x[k + 2] - 1) +
                       (kernel[k] - 1) * dilations[k] + 1 - pads[k] -
                       pad_end[k]);
  }
  if (expected != c->y) return nullptr;

  // ONNX stores the weights C x M/group x kernel: input channels first.
  const int64_t g = c->group, ic = channels / g, oc = m / g;
  int64_t kernel_size = 1;
  for (int64_t d : kernel) kernel_size *= d;
  memory::dims w_dims = {oc, ic};
  // oneDNN wants output channels ahead of input channels, so the strides describe ONNX's order
  // instead of moving data. Weights {4, 3, 3, 3} in 2 groups have ic 2, oc 3 and 9 floats per
  // kernel: outputs lie 9 apart, inputs 27 and groups 54.
  memory::dims w_strides = {kernel_size, oc * kernel_size};
  if (g > 1) {
    w_dims.insert(w_dims.begin(), g);
    w_strides.insert(w_strides.begin(), ic * oc * kernel_size);
  }
  int64_t step = 1;
  std::vector<int64_t> kernel_strides(spatial);
  // Row-major inside one kernel: 3 x 2 gives strides {2, 1}.
  for (size_t k = spatial; k > 0; --k) {
    kernel_strides[k - 1] = step;
    step *= kernel[k - 1];
  }
  w_dims.insert(w_dims.end(), kernel.begin(), kernel.end());
  w_strides.insert(w_strides.end(), kernel_strides.begin(),
                   kernel_strides.end());
  const memory::desc w_onnx(w_dims, memory::data_type::f32, w_strides);
  const memory::desc w_any(w_dims, memory::data_type::f32,
                           memory::format_tag::any);
  const memory::desc bias_md =
      c->bias ? tensor_md(c->bias->shape) : memory::desc();

  try {
    const ::dnnl::deconvolution_forward::desc desc(
        ::dnnl::prop_kind::forward_inference,
        ::dnnl::algorithm::deconvolution_direct, c->src, w_any, bias_md,
        c->dst, strides, minus_one(dilations),
        memory::dims(pads.begin(), pads.begin() + spatial), pad_end);
    return with_fused_ops<::dnnl::deconvolution_forward>(p, desc, *c, w,
                                                         w_onnx);
  } catch (const ::dnnl::error&) {
    return nullptr;
  }
}

}  // namespace zorv::engine::dnnl
