// MaxPool, AveragePool and the global pools on oneDNN's pooling primitive.
#include <optional>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"
#include "engine/ops/window.h"

namespace zorv::engine::dnnl {

namespace {

using ::dnnl::memory;

// Holds what make_pool has already settled: the primitive, both memory descriptors and the two
// shapes. A run only wraps the tensors' buffers and executes, so the descriptors must be the ones
// the primitive was created with.
class PoolKernel : public FastKernel {
 public:
  PoolKernel(Primitive primitive, memory::desc src,
             memory::desc dst, Shape in_shape, Shape out_shape, FusedOps fused)
      : primitive_(std::move(primitive)), src_(std::move(src)),
        dst_(std::move(dst)), in_shape_(std::move(in_shape)),
        out_shape_(std::move(out_shape)), fused_(std::move(fused)) {}

  void run(KernelContext& ctx) const override {
    const Tensor& x = prepared_input(ctx, 0, in_shape_);
    Tensor& y = ctx.output(0, DType::kFloat32, out_shape_);
    std::unordered_map<int, memory> args = {
        {DNNL_ARG_SRC, memory(src_, cpu_engine(), x.data)},
        {DNNL_ARG_DST, memory(dst_, cpu_engine(), y.data)}};
    // The fused operations add their own arguments to the map, so this has to come before the map
    // is moved into execute.
    fused_.bind(ctx, y.data, args);
    primitive_.execute(ctx, std::move(args));
  }

 private:
  Primitive primitive_;
  memory::desc src_, dst_;
  Shape in_shape_, out_shape_;
  FusedOps fused_;
};

}  // namespace

// Returns null for a pool this kernel does not take on. The window is resolved first, then checked
// against the graph's output shape, and only then is oneDNN asked for a primitive.
std::unique_ptr<FastKernel> make_pool(const PrepareContext& p) {
  const Node& node = p.node;
  const bool global = node.op.starts_with("Global");
  const bool max = node.op == "MaxPool" || node.op == "GlobalMaxPool";
  // MaxPool's second output, the indices, is not computed here.
  if (!node.has_input(0) || node.outputs.empty() ||
      (node.outputs.size() > 1 && !node.outputs[1].empty())) {
    return nullptr;
  }
  const std::optional<Shape> x = float_shape(p.graph, node.inputs[0]);
  const std::optional<Shape> y = float_shape(p.graph, node.outputs[0]);
  // Ranks 3 to 5 mean one to three spatial dimensions after batch and channels.
  if (!x || !y || x->size() < 3 || x->size() > 5 || y->size() != x->size() ||
      element_count(*x) == 0) {
    return nullptr;
  }
  const size_t spatial = x->size() - 2;
  const std::vector<int64_t> in(x->begin() + 2, x->end());
  ops::Window w;
  // A global pool is an ordinary one whose window covers the whole spatial extent, with one output
  // position per dimension.
  if (global) {
    w.kernel = in;
    w.strides = w.dilations = std::vector<int64_t>(spatial, 1);
    w.pad_begin = w.pad_end = std::vector<int64_t>(spatial, 0);
    w.out = std::vector<int64_t>(spatial, 1);
  } else {
    const bool ceil_mode = node.i("ceil_mode", 0) != 0;
    try {
      w = ops::resolve_window(node, in, node.ints("kernel_shape"), ceil_mode);
    } catch (const Error&) {
      return nullptr;  // the reference kernel reports it
    }
    // oneDNN sizes the output by rounding down: ceil mode becomes extra end
    // padding, which an average counting the padding must not see.
    for (size_t k = 0; k < spatial; ++k) {
      // End padding that the last window reaches into: its start plus the dilated kernel extent,
      // less the input and the begin padding. For input 8, kernel 3, stride 2, no dilation or pads
      // and 4 outputs this is 3 * 2 + 2 * 1 + 1 - 8 - 0 = 1.
      const int64_t needed = (w.out[k] - 1) * w.strides[k] +
                             (w.kernel[k] - 1) * w.dilations[k] + 1 - in[k] -
                             w.pad_begin[k];
      if (ceil_mode && needed > w.pad_end[k]) {
        if (!max && node.i("count_include_pad", 0) != 0) return nullptr;
        w.pad_end[k] = needed;
      }
    }
  }
  Shape expected = {(*x)[0], (*x)[1]};
  expected.insert(expected.end(), w.out.begin(), w.out.end());
  if (expected != *y) return nullptr;

  const memory::desc src = tensor_md(*x, layout_of(p.graph, node.inputs[0]));
  const memory::desc dst = tensor_md(*y, layout_of(p.graph, node.outputs[0]));
  if (src.is_zero() || dst.is_zero()) return nullptr;
  // A global average has no padding, so both average algorithms would give it the same result.
  const ::dnnl::algorithm algorithm =
      max ? ::dnnl::algorithm::pooling_max
      : node.i("count_include_pad", 0) != 0
          ? ::dnnl::algorithm::pooling_avg_include_padding
          : ::dnnl::algorithm::pooling_avg_exclude_padding;
  memory::dims dilations;
  // oneDNN counts the gaps between taps, so a dilation of 1 in the node becomes 0.
  for (int64_t d : w.dilations) dilations.push_back(d - 1);
  // The second sum mode is tried only if the first gave no optimised primitive, whether by an
  // exception or by a reference implementation, and the fused operations contain a sum.
  for (const auto mode : {FusedOps::SumMode::kCopyThenSum,
                          FusedOps::SumMode::kBinaryAdd}) {
    std::optional<FusedOps> fused = FusedOps::of(p, dst, mode);
    if (!fused) return nullptr;
    try {
      const ::dnnl::pooling_v2_forward::desc desc(
          ::dnnl::prop_kind::forward_inference, algorithm, src, dst,
          w.strides, w.kernel, dilations, w.pad_begin, w.pad_end);
      const ::dnnl::pooling_v2_forward::primitive_desc pd(
          desc, fused->attr(), cpu_engine());
      if (!is_reference_impl(pd)) {
        return std::make_unique<PoolKernel>(Primitive(pd),
                                            src, dst, *x, *y,
                                            std::move(*fused));
      }
    } catch (const ::dnnl::error&) {
    }
    if (!fused->has_sum()) break;
  }
  return nullptr;
}

}  // namespace zorv::engine::dnnl
