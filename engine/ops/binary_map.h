// What the element-wise kernels share: errors that name the node, the
// choice of a C++ element type for a tensor's DType, and binary_map, which
// applies a binary function over two broadcast operands with inner loops
// the compiler vectorises (same shape, a scalar operand, and an operand
// broadcast along the trailing axes all run as plain loops over arrays).
#ifndef ZORV_ENGINE_OPS_BINARY_MAP_H_
#define ZORV_ENGINE_OPS_BINARY_MAP_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "engine/graph.h"
#include "engine/kernel.h"
#include "engine/ops/broadcast.h"
#include "engine/ops/dispatch.h"
#include "engine/ops/node_args.h"
#include "engine/ops/wrap.h"
#include "engine/tensor.h"

// Asks the compiler to vectorise the loop that follows, where OpenMP is on
// (the engine's sources); a no-op elsewhere.
#if defined(_OPENMP)
#define ZORV_SIMD_LOOP _Pragma("omp simd")
#else
#define ZORV_SIMD_LOOP
#endif

namespace zorv::engine::ops {

// Every input of the node, all required and of one element type.
inline std::vector<const Tensor*> same_type_inputs(const KernelContext& ctx,
                                                   size_t first, size_t count) {
  std::vector<const Tensor*> inputs;
  for (size_t k = first; k < first + count; ++k) {
    inputs.push_back(&required_input(ctx, k));
    if (inputs.back()->dtype != inputs.front()->dtype) {
      throw node_error(ctx.node(),
                       "input " + std::to_string(k) + " is " +
                           std::string(dtype_name(inputs.back()->dtype)) +
                           " but input " + std::to_string(first) + " is " +
                           std::string(dtype_name(inputs.front()->dtype)));
    }
  }
  return inputs;
}

// The shape `inputs` broadcast to; the error names the node.
inline Shape broadcast_inputs(const Node& node,
                              const std::vector<const Tensor*>& inputs) {
  std::vector<Shape> shapes;
  for (const Tensor* t : inputs) shapes.push_back(t->shape);
  try {
    return broadcast_shapes(shapes);
  } catch (const Error& e) {
    throw node_error(node, e.what());
  }
}

// o[i] = op(a[i * sa], b[i * sb]) for i < n, each step 0 or 1. `op` must
// not throw: the loops are vectorised.
template <typename A, typename B, typename O, typename Op>
void map_row(const A* a, int64_t sa, const B* b, int64_t sb, O* o, int64_t n,
             Op op) {
  if (sa != 0 && sb != 0) {
    ZORV_SIMD_LOOP
    for (int64_t i = 0; i < n; ++i) o[i] = op(a[i], b[i]);
  } else if (sa != 0) {
    const B y = b[0];
    ZORV_SIMD_LOOP
    for (int64_t i = 0; i < n; ++i) o[i] = op(a[i], y);
  } else if (sb != 0) {
    const A x = a[0];
    ZORV_SIMD_LOOP
    for (int64_t i = 0; i < n; ++i) o[i] = op(x, b[i]);
  } else {
    const O v = op(a[0], b[0]);
    for (int64_t i = 0; i < n; ++i) o[i] = v;
  }
}

// out = op(a, b) elementwise, `a` and `b` broadcast to out's shape, read as
// A and B and written as O (for bool tensors use uint8_t). `out` may be
// `a` itself. `op` must not throw.
template <typename A, typename B, typename O, typename Op>
void binary_map(const Tensor& a, const Tensor& b, Tensor& out, Op op) {
  const A* pa = static_cast<const A*>(a.data);
  const B* pb = static_cast<const B*>(b.data);
  O* po = static_cast<O*>(out.data);
  const int64_t n = out.size();
  if (n == 0) return;
  const int64_t na = a.size(), nb = b.size();
  // An operand broadcast to out's shape with as many elements reads them
  // in out's order.
  if ((na == n || na == 1) && (nb == n || nb == 1)) {
    map_row(pa, na == n ? 1 : 0, pb, nb == n ? 1 : 0, po, n, op);
    return;
  }
  for_each_broadcast_row<2>(
      out.shape, {a.shape, b.shape},
      [&](int64_t start, const std::array<int64_t, 2>& offsets, int64_t length,
          const std::array<int64_t, 2>& steps) {
        map_row(pa + offsets[0], steps[0], pb + offsets[1], steps[1],
                po + start, length, op);
      });
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_BINARY_MAP_H_
