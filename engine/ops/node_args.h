// Argument handling shared by kernels: errors that name the node and its
// operator, required inputs, axes brought into range, and integer lists
// read from inputs. Every function throws Error naming the node and the
// value at fault.
#ifndef ZORV_ENGINE_OPS_NODE_ARGS_H_
#define ZORV_ENGINE_OPS_NODE_ARGS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/graph.h"
#include "engine/kernel.h"
#include "engine/tensor.h"

namespace zorv::engine::ops {

// Error("node '<label>' (<op>): <what>").
inline Error node_error(const Node& node, const std::string& what) {
  return Error("node '" + node.label() + "' (" + node.op + "): " + what);
}

// Throws node_error(node, what).
[[noreturn]] inline void fail(const Node& node, const std::string& what) {
  throw node_error(node, what);
}

// Input `k` of the running node, which the operator requires; the error
// for an absent one names it by position or, given `what`, by name.
inline const Tensor& required_input(const KernelContext& ctx, size_t k) {
  const Tensor* t = ctx.input(k);
  if (t == nullptr)
    fail(ctx.node(), "input " + std::to_string(k) + " is missing");
  return *t;
}
inline const Tensor& required_input(const KernelContext& ctx, size_t k,
                                    const std::string& what) {
  const Tensor* t = ctx.input(k);
  if (t == nullptr) fail(ctx.node(), "input '" + what + "' is missing");
  return *t;
}

// `axis` of a tensor of `rank` axes, counted from the end when negative:
// a value in [0, rank). `what` names the value in the error.
inline int64_t normalize_axis(const Node& node, int64_t axis, int64_t rank,
                              const std::string& what = "axis") {
  if (axis < -rank || axis >= rank) {
    fail(node, what + " " + std::to_string(axis) + " is out of range for rank " +
                   std::to_string(rank));
  }
  return axis < 0 ? axis + rank : axis;
}

// The elements of an int32 or int64 tensor, read with memcpy so that any
// data alignment will do; `what` names the input.
inline std::vector<int64_t> int_values(const Node& node, const Tensor& t,
                                       const std::string& what) {
  const size_t n = static_cast<size_t>(t.size());
  std::vector<int64_t> out(n);
  const auto* p = static_cast<const std::byte*>(t.data);
  if (t.dtype == DType::kInt64) {
    if (n > 0) std::memcpy(out.data(), p, n * sizeof(int64_t));
  } else if (t.dtype == DType::kInt32) {
    for (size_t k = 0; k < n; ++k) {
      int32_t x;
      std::memcpy(&x, p + k * sizeof x, sizeof x);
      out[k] = x;
    }
  } else {
    fail(node, what + " is " + std::string(dtype_name(t.dtype)) +
                   ", not int32 or int64");
  }
  return out;
}

// As int_values, for an input that must hold exactly one element.
inline int64_t int_scalar(const Node& node, const Tensor& t,
                          const std::string& what) {
  if (t.size() != 1) {
    fail(node, what + " of shape " + shape_text(t.shape) +
                   " is not a single value");
  }
  return int_values(node, t, what)[0];
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_NODE_ARGS_H_
