/*
 * Holds the oneDNN pieces that fast kernels share while they are prepared and while they run. In
 * preparation, tensor_md turns shapes and layouts into descriptors, FusedOps::of checks the node's
 * post-ops, and attr or append_to builds oneDNN's chain from them. In a run, prepared_input guards
 * the shape, bind readies the fused sum, and Primitive::execute adds scratch memory and runs on
 * the calling thread's stream. The chain must be built before bind, which uses a position recorded
 * while building it.
 */
#include "engine/dnnl/context.h"

#include <string_view>

namespace zorv::engine::dnnl {

using ::dnnl::algorithm;
using ::dnnl::memory;

const ::dnnl::engine& cpu_engine() {
  // A function-local static is made once, on first use, even when several threads arrive together.
  static const ::dnnl::engine engine(::dnnl::engine::kind::cpu, 0);
  return engine;
}

::dnnl::stream& thread_stream() {
  // One stream per thread, so kernels running at the same time do not share one.
  thread_local ::dnnl::stream stream(cpu_engine());
  return stream;
}

::dnnl::primitive_attr user_scratchpad(::dnnl::primitive_attr attr) {
  attr.set_scratchpad_mode(::dnnl::scratchpad_mode::user);
  return attr;
}

void Primitive::check_user_scratchpad(const ::dnnl::primitive_desc_base& pd) {
  if (pd.get_primitive_attr().get_scratchpad_mode() !=
      ::dnnl::scratchpad_mode::user) {
    throw Error(std::string("a ") + pd.impl_info_str() +
                " primitive made without user_scratchpad()");
  }
}

namespace {

// What `query` (at `index`) of `primitive`'s descriptor says; a zero
// descriptor when it says nothing.
memory::desc query_md(const ::dnnl::primitive& primitive, dnnl_query_t query,
                      int index) {
  // The pointer refers to storage owned by the primitive's descriptor, so the result is copied out
  // of it.
  const dnnl_memory_desc_t* md = dnnl_primitive_desc_query_md(
      primitive.get_primitive_desc(), query, index);
  return md == nullptr ? memory::desc() : memory::desc(*md);
}

}  // namespace

memory::desc Primitive::arg_md(int arg) const {
  return query_md(primitive_, dnnl_query_exec_arg_md, arg);
}

void Primitive::execute(KernelContext& ctx,
                        std::unordered_map<int, memory> args) const {
  const memory::desc scratchpad =
      query_md(primitive_, dnnl_query_scratchpad_md, 0);
  const size_t bytes = scratchpad.get_size();
  // A primitive that needs no scratch memory gets no such argument. The map was taken by value, so
  // adding to it leaves the caller's map alone.
  if (bytes > 0) {
    args.insert_or_assign(DNNL_ARG_SCRATCHPAD,
                          memory(scratchpad, cpu_engine(),
                                 ctx.scratchpad(bytes)));
  }
  primitive_.execute(thread_stream(), args);
}

std::optional<Shape> float_shape(const Graph& graph, const std::string& name) {
  const TensorInfo* t = graph.find(name);
  if (t == nullptr || t->dtype != DType::kFloat32 || !t->has_static_shape()) {
    return std::nullopt;
  }
  return *t->shape;
}

Layout layout_of(const Graph& graph, const std::string& name) {
  const TensorInfo* t = graph.find(name);
  return t == nullptr ? Layout::kPlain : t->layout;
}

const Tensor& prepared_input(KernelContext& ctx, size_t k,
                             const Shape& prepared) {
  const Tensor* t = ctx.input(k);
  // The primitive's descriptors were fixed for the prepared shape, so a smaller tensor would be
  // read past its end.
  if (t == nullptr || t->shape != prepared) {
    throw Error("node '" + ctx.node().label() + "' (" + ctx.node().op +
                "): input " + std::to_string(k) + " of shape " +
                (t ? shape_text(t->shape) : std::string("(none)")) +
                " where it was prepared for " + shape_text(prepared));
  }
  return *t;
}

memory::dims dims_of(const Shape& shape) {
  return memory::dims(shape.begin(), shape.end());
}

memory::desc tensor_md(const Shape& shape, Layout layout) {
  const size_t rank = shape.size();
  // A scalar becomes a one-element vector, whatever the layout.
  if (rank == 0) return memory::desc({1}, memory::data_type::f32, {1});
  if (layout == Layout::kBlocked8) {
    // With a channel count that is not a multiple of 8, oneDNN would pad the last block and expect
    // more floats than the shape holds.
    if (rank < 3 || rank > 5 || shape[1] % 8 != 0) return memory::desc();
    static constexpr memory::format_tag kTags[] = {
        memory::format_tag::aBc8b, memory::format_tag::aBcd8b,
        memory::format_tag::aBcde8b};
    return memory::desc(dims_of(shape), memory::data_type::f32,
                        kTags[rank - 3]);
  }
  memory::dims strides(rank, 1);
  if (layout == Layout::kPlain) {
    // Each stride is the product of the dimensions to its right: {2, 3, 4} gives {12, 4, 1}.
    for (size_t k = rank - 1; k > 0; --k) {
      strides[k - 1] = strides[k] * shape[k];
    }
  } else {
    if (rank < 3 || rank > 5) return memory::desc();
    // Channels innermost, then the spatial axes, then the batch.
    int64_t step = shape[1];
    // The channel stride stays 1. For {1, 8, 5, 6} the last axis gets 8, the one before it 48 and
    // the batch 240.
    for (size_t k = rank - 1; k > 1; --k) {
      strides[k] = step;
      step *= shape[k];
    }
    strides[0] = step;
  }
  return memory::desc(dims_of(shape), memory::data_type::f32, strides);
}

std::optional<FusedOps> FusedOps::of(const PrepareContext& p,
                                     const memory::desc& dst, SumMode mode) {
  FusedOps fused;
  fused.mode_ = mode;
  const std::optional<Shape> out =
      p.node.outputs.empty() ? std::nullopt
                             : float_shape(p.graph, p.node.outputs[0]);
  fused.dst_md_ = dst;
  for (const PostOp& op : p.node.post_ops) {
    // Written as a negation so that a NaN bound is refused along with inverted bounds.
    if (op.kind == PostOp::Kind::kClip && !(op.alpha <= op.beta)) {
      return std::nullopt;
    }
    if (op.kind != PostOp::Kind::kSum) continue;
    if (fused.sum_input_) return std::nullopt;
    // An operand listed twice yields its last position, which names the same tensor.
    for (size_t k = 0; k < p.node.inputs.size(); ++k) {
      if (p.node.inputs[k] == op.operand) fused.sum_input_ = k;
    }
    const std::optional<Shape> shape = float_shape(p.graph, op.operand);
    // An unknown output shape also ends here, since a known shape never equals an empty optional.
    if (!fused.sum_input_ || !shape || shape != out) return std::nullopt;
    // A plain operand is read over the destination's dimensions, which
    // may group the output's axes differently (MatMul's batch).
    const Layout layout = layout_of(p.graph, op.operand);
    if (layout == Layout::kPlain) {
      // With an output {2, 3, 4, 5} grouped as {6, 4, 5}, the operand is described as {6, 4, 5}
      // too, covering the same 120 floats in the same order.
      const memory::dims d = dst.dims();
      fused.sum_md_ = tensor_md(Shape(d.begin(), d.end()));
    } else if (dims_of(*shape) == dst.dims()) {
      fused.sum_md_ = tensor_md(*shape, layout);
    }
    // Still null when a tensor that is not plain has other dimensions than dst, as regrouping axes
    // is only done for row-major data.
    if (fused.sum_md_.is_zero()) return std::nullopt;
    if (mode == SumMode::kCopyThenSum) {
      fused.sum_copy_ = Primitive(::dnnl::reorder::primitive_desc(
          cpu_engine(), fused.sum_md_, cpu_engine(), dst, user_scratchpad()));
    }
  }
  fused.ops_ = p.node.post_ops;
  return fused;
}

void FusedOps::append_to(::dnnl::post_ops& ops) {
  for (const PostOp& op : ops_) {
    switch (op.kind) {
      case PostOp::Kind::kRelu:
        ops.append_eltwise(1, algorithm::eltwise_relu, 0, 0);
        break;
      case PostOp::Kind::kClip:
        ops.append_eltwise(1, algorithm::eltwise_clip, op.alpha, op.beta);
        break;
      case PostOp::Kind::kLeakyRelu:
        ops.append_eltwise(1, algorithm::eltwise_relu, op.alpha, 0);
        break;
      case PostOp::Kind::kSigmoid:
        ops.append_eltwise(1, algorithm::eltwise_logistic, 0, 0);
        break;
      case PostOp::Kind::kTanh:
        ops.append_eltwise(1, algorithm::eltwise_tanh, 0, 0);
        break;
      case PostOp::Kind::kHardSigmoid:
        // Computes alpha * x + beta and then limits it to 0..1, so this kind takes two places in
        // the chain. With 0.2 and 0.5, x = 3 gives 1.1 and then 1.
        ops.append_eltwise(1, algorithm::eltwise_linear, op.alpha, op.beta);
        ops.append_eltwise(1, algorithm::eltwise_clip, 0, 1);
        break;
      case PostOp::Kind::kHardSwish:
        ops.append_eltwise(1, algorithm::eltwise_hardswish, 0, 0);
        break;
      case PostOp::Kind::kSwish:
        ops.append_eltwise(1, algorithm::eltwise_swish, 1, 0);
        break;
      case PostOp::Kind::kSum:
        if (mode_ == SumMode::kCopyThenSum) {
          ops.append_sum(1);
        } else {
          // Taken from the chain itself rather than from the position in ops_, because the
          // kernel's own entries and the two of kHardSigmoid shift it. bind needs this value.
          binary_index_ = ops.len();
          ops.append_binary(algorithm::binary_add, sum_md_);
        }
        break;
    }
  }
}

::dnnl::primitive_attr FusedOps::attr() {
  ::dnnl::post_ops ops;
  append_to(ops);
  ::dnnl::primitive_attr attr = user_scratchpad();
  attr.set_post_ops(ops);
  return attr;
}

void FusedOps::bind(KernelContext& ctx, void* dst,
                    std::unordered_map<int, memory>& args) const {
  if (!sum_input_) return;
  const Tensor* operand = ctx.input(*sum_input_);
  if (operand == nullptr) {
    throw Error("node '" + ctx.node().label() + "' (" + ctx.node().op +
                "): the tensor of its fused sum is missing");
  }
  if (mode_ == SumMode::kBinaryAdd) {
    // Wraps the operand's data without copying it.
    memory src(sum_md_, cpu_engine(), operand->data);
    if (operand->data == dst) {
      // The primitive may write parts of its output before reading all of
      // the operand: read a copy.
      memory copy(sum_md_, cpu_engine());
      ::dnnl::reorder(src, copy).execute(thread_stream(), src, copy);
      src = copy;
    }
    // The key combines the add's place in the chain with its second source. The map holds a handle
    // to the memory, which keeps a copy made above alive until the primitive has run.
    args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(binary_index_) | DNNL_ARG_SRC_1,
                 src);
    return;
  }
  if (operand->data == dst) return;
  // The copy has to be complete before the main primitive runs, because its sum post-op reads what
  // dst holds.
  sum_copy_->execute(
      ctx, {{DNNL_ARG_FROM, memory(sum_md_, cpu_engine(), operand->data)},
            {DNNL_ARG_TO, memory(dst_md_, cpu_engine(), dst)}});
}

// Goes by the start of the implementation's name, so one starting with "jit" passes.
bool is_reference_impl(const ::dnnl::primitive_desc_base& pd) {
  return std::string_view(pd.impl_info_str()).starts_with("ref");
}

}  // namespace zorv::engine::dnnl
