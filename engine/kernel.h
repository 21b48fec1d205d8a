// What a kernel sees while it runs one node: its inputs as tensor views,
// and outputs it asks for by element type and shape. Reference kernels are
// plain functions over this context; fast kernels are objects made once per
// node when the model is prepared.
#ifndef ZORV_ENGINE_KERNEL_H_
#define ZORV_ENGINE_KERNEL_H_

#include <cstddef>
#include <memory>

#include "engine/graph.h"
#include "engine/tensor.h"

namespace zorv::engine {

class KernelContext {
 public:
  KernelContext() = default;
  KernelContext(const KernelContext&) = delete;
  KernelContext& operator=(const KernelContext&) = delete;
  virtual ~KernelContext() = default;

  virtual const Node& node() const = 0;

  // The number of input positions the node names (optional ones included).
  virtual size_t input_count() const = 0;
  // Input `k`, or null when the node leaves that optional input out or has
  // no input `k`.
  virtual const Tensor* input(size_t k) const = 0;

  virtual size_t output_count() const = 0;
  // Output `k`, with room for `shape` elements of `dtype`: the buffer the
  // plan gave it when that fits, else memory of its own. The data is
  // uninitialised. Asking twice for the same output is an error. An output
  // the node leaves unnamed may still be asked for; its data is dropped.
  virtual Tensor& output(size_t k, DType dtype, const Shape& shape) = 0;

  // Threads the kernel may use (1 or more).
  virtual int threads() const = 0;

  // At least `bytes` of scratch memory for the running kernel, its
  // contents undefined, valid until the kernel returns; the same memory
  // may be handed to the next kernel of the run.
  virtual void* scratchpad(size_t bytes) = 0;
};

// The exact kernel of an operator: computes every output from the inputs
// by ONNX semantics. Throws Error naming the node on input it cannot take.
using ReferenceKernel = void (*)(KernelContext& ctx);

// A kernel prepared once for one node with fixed input shapes. It holds
// nothing a run changes (scratch memory comes from the context), so that
// one kernel may run on several threads at once, each with a context of
// its own.
class FastKernel {
 public:
  FastKernel() = default;
  FastKernel(const FastKernel&) = delete;
  FastKernel& operator=(const FastKernel&) = delete;
  virtual ~FastKernel() = default;

  // Computes the node, post-ops included. The inputs have the shapes the
  // kernel was prepared for.
  virtual void run(KernelContext& ctx) const = 0;
};

// What a fast kernel is prepared with.
struct PrepareContext {
  const Node& node;
  const Graph& graph;  // shapes, element types and constants of tensors
  int threads = 1;
  // True when the caller only asks whether the node gets a fast kernel: the
  // kernel returned may then leave its weights uncopied and must not run.
  // A kernel that copies no constant input is the same either way.
  bool probe = false;
  // Read constant weights where they lie, in the model's layout, for as
  // long as the kernel lives, rather than copy them into the kernel's own
  // layout: slower, but the weights take no memory of the kernel's.
  // MatMul and Gemm do; Conv and ConvTranspose, which run fast only on a
  // layout of their own, decline; the 8-bit kernels still copy theirs.
  bool weights_in_place = false;
};

// Makes the fast kernel of a node, or returns null when it declines (a
// shape not static, an attribute or post-op it does not fuse): the node
// then runs on its reference kernel.
using FastFactory = std::unique_ptr<FastKernel> (*)(const PrepareContext& p);

}  // namespace zorv::engine

#endif  // ZORV_ENGINE_KERNEL_H_
