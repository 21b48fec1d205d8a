// Argument handling shared by kernels: errors that name the node and its
// operator, required inputs, axes brought into range, integer lists read
// from inputs, element types named by number, and fill values written as
// one element. Every function throws Error naming the node and the
// value at fault.
#ifndef ZORV_ENGINE_OPS_NODE_ARGS_H_
#define ZORV_ENGINE_OPS_NODE_ARGS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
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

// The element type an ONNX data type number (a `to` or `dtype` attribute)
// stands for, or nothing for types the engine does not hold (string,
// bfloat16, complex, ...).
inline std::optional<DType> dtype_of_code(int64_t code) {
  switch (code) {
    case 1: return DType::kFloat32;
    case 2: return DType::kUInt8;
    case 3: return DType::kInt8;
    case 4: return DType::kUInt16;
    case 5: return DType::kInt16;
    case 6: return DType::kInt32;
    case 7: return DType::kInt64;
    case 9: return DType::kBool;
    case 10: return DType::kFloat16;
    case 11: return DType::kFloat64;
    case 12: return DType::kUInt32;
    case 13: return DType::kUInt64;
    default: return std::nullopt;
  }
}

// Writes `value`, the node's attribute `what` (a padding or extrapolation
// value), as one element of `dtype` at `out`: booleans hold value != 0.
// Fails when an integer type cannot hold it, or when `dtype` is of another
// kind and `value` is not 0.
inline void store_value(const Node& node, const std::string& what, DType dtype,
                        double value, std::byte* out) {
  auto put = [&](auto t) {
    using T = decltype(t);
    if constexpr (std::is_integral_v<T>) {
      if (!(value >= static_cast<double>(std::numeric_limits<T>::min()) &&
            value <= static_cast<double>(std::numeric_limits<T>::max()))) {
        fail(node, what + " " + std::to_string(value) + " does not fit " +
                       std::string(dtype_name(dtype)));
      }
    }
    const T v = static_cast<T>(value);
    std::memcpy(out, &v, sizeof v);
  };
  switch (dtype) {
    case DType::kFloat32: return put(float{});
    case DType::kFloat64: return put(double{});
    case DType::kInt8: return put(int8_t{});
    case DType::kInt16: return put(int16_t{});
    case DType::kInt32: return put(int32_t{});
    case DType::kInt64: return put(int64_t{});
    case DType::kUInt8: return put(uint8_t{});
    case DType::kUInt16: return put(uint16_t{});
    case DType::kUInt32: return put(uint32_t{});
    case DType::kUInt64: return put(uint64_t{});
    case DType::kBool: {
      const uint8_t b = value != 0;
      std::memcpy(out, &b, 1);
      return;
    }
    default:
      if (value != 0) {
        fail(node, what + " " + std::to_string(value) + " for " +
                       std::string(dtype_name(dtype)) + " is not supported");
      }
  }
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_NODE_ARGS_H_
