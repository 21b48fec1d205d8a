// oneDNN plumbing shared by the fast kernels: the CPU engine, a stream for
// the calling thread, primitives that take their scratch memory from the
// running kernel's context, memory descriptors of the engine's tensors, and
// a node's post-ops turned into oneDNN post-ops. Every function here is
// safe to call from several threads at once.
#ifndef ZORV_ENGINE_DNNL_CONTEXT_H_
#define ZORV_ENGINE_DNNL_CONTEXT_H_

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "engine/graph.h"
#include "engine/kernel.h"

namespace zorv::engine::dnnl {

// The process's oneDNN CPU engine.
const ::dnnl::engine& cpu_engine();

// A stream on cpu_engine() for the calling thread. Execution on a CPU
// stream is synchronous: a primitive has finished when execute returns.
::dnnl::stream& thread_stream();

// `attr` (by default none) with the scratch memory given at each execution
// (scratchpad_mode::user), as Primitive requires.
::dnnl::primitive_attr user_scratchpad(
    ::dnnl::primitive_attr attr = ::dnnl::primitive_attr());

// A primitive that a kernel executes with scratch memory from its context,
// so that several threads may execute it at once (oneDNN's own scratch
// memory belongs to the thread that made the primitive). It keeps no memory
// descriptors of its own (about a kilobyte each): they are asked of the
// primitive when needed. An empty one (default-made) is false.
class Primitive {
 public:
  Primitive() = default;
  // Throws Error when `pd` was not made with user_scratchpad().
  template <typename PrimitiveDesc>
  explicit Primitive(const PrimitiveDesc& pd) : primitive_(pd.get()) {
    check_user_scratchpad(pd);
  }

  explicit operator bool() const { return bool(primitive_); }

  // The descriptor of the primitive's execution argument `arg`.
  ::dnnl::memory::desc arg_md(int arg) const;

  void execute(KernelContext& ctx,
               std::unordered_map<int, ::dnnl::memory> args) const;

 private:
  static void check_user_scratchpad(const ::dnnl::primitive_desc_base& pd);

  ::dnnl::primitive primitive_;
};

// The shape of tensor `name` when it is float32 with every dimension
// known, else nullopt.
std::optional<Shape> float_shape(const Graph& graph, const std::string& name);

// The layout tensor `name` is stored in.
Layout layout_of(const Graph& graph, const std::string& name);

// The descriptor of float32 data of `shape` stored row-major, or stored
// channel-last (N, spatial axes, C) for a tensor of rank 3 to 5 in
// kChannelLast, or in blocks of 8 channels for one in kBlocked8. Null
// descriptor for another rank in those two, or a channel count that is not
// a multiple of 8 in kBlocked8.
::dnnl::memory::desc tensor_md(const Shape& shape,
                               Layout layout = Layout::kPlain);

// Input `k` of the running node. Throws Error naming the node when it is
// missing or its shape is not `prepared`, the shape the kernel was made for.
const Tensor& prepared_input(KernelContext& ctx, size_t k,
                             const Shape& prepared);

// `shape` as oneDNN dimensions.
::dnnl::memory::dims dims_of(const Shape& shape);

// A node's post-ops (graph.h) as oneDNN post-ops. A kSum is done one of
// two ways. kCopyThenSum: the operand is copied (reordered, when its
// layout differs) into the destination, which a sum post-op then adds at
// its place in the chain; the copy is skipped when the operand already is
// the destination. kBinaryAdd: a binary add post-op reads the operand;
// for primitives that refuse a sum where the chain puts it.
class FusedOps {
 public:
  enum class SumMode { kCopyThenSum, kBinaryAdd };

  // Null when a post-op cannot be fused: more than one kSum, or a kSum
  // whose operand is not among the node's inputs or is not float32 of the
  // output's shape. `dst` describes the node's output 0 as the primitive
  // writes it, possibly with its axes grouped otherwise when plain.
  static std::optional<FusedOps> of(const PrepareContext& p,
                                    const ::dnnl::memory::desc& dst,
                                    SumMode mode = SumMode::kCopyThenSum);

  bool has_sum() const { return sum_input_.has_value(); }

  // An attribute holding the node's post-ops.
  ::dnnl::primitive_attr attr();

  // Appends the node's post-ops to `ops`, for a kernel that puts its own
  // operations (Gemm's C) ahead of them.
  void append_to(::dnnl::post_ops& ops);

  // Readies the kSum for a run writing output 0 to `dst`: copies the
  // operand there, or adds it to the primitive's `args`. Call before
  // executing the primitive.
  void bind(KernelContext& ctx, void* dst,
            std::unordered_map<int, ::dnnl::memory>& args) const;

 private:
  std::vector<PostOp> ops_;
  SumMode mode_ = SumMode::kCopyThenSum;
  std::optional<size_t> sum_input_;  // the node input the kSum adds
  ::dnnl::memory::desc sum_md_;      // its layout
  ::dnnl::memory::desc dst_md_;
  std::optional<Primitive> sum_copy_;
  int binary_index_ = 0;  // the binary add's place in the post-op chain
};

// A fast kernel that copies some constant inputs of its node (weights,
// bias) into memory of its own when it is made, reordered as its
// primitive wants them, and never reads those inputs when it runs.
class CopiesConstants {
 public:
  virtual ~CopiesConstants() = default;
  virtual bool copied(size_t input) const = 0;
};

// True when `pd` runs on a reference implementation, far slower than the
// engine's own reference kernels are worth replacing with.
bool is_reference_impl(const ::dnnl::primitive_desc_base& pd);

}  // namespace zorv::engine::dnnl

#endif  // ZORV_ENGINE_DNNL_CONTEXT_H_
