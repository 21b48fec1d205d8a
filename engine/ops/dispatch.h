// Dispatch from a tensor's element type to the C++ type that stores it:
// a kernel written once as a generic lambda runs for each type it allows.
// An element type outside the allowed set throws Error naming the node and
// the type.
#ifndef ZORV_ENGINE_OPS_DISPATCH_H_
#define ZORV_ENGINE_OPS_DISPATCH_H_

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/nd_array.h"
#include "engine/graph.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

// Error naming the node and an element type it does not take.
inline Error unsupported_type(const Node& node, DType dtype) {
  return node_error(node, "element type " + std::string(dtype_name(dtype)) +
                              " is not supported");
}

// Calls f(std::type_identity<T>{}) for the one T of `Ts` that stores
// `dtype` (bool for kBool).
template <typename... Ts, typename F>
void dispatch(const Node& node, DType dtype, F&& f) {
  const bool done =
      ((dtype == dtype_of<Ts>() ? (f(std::type_identity<Ts>{}), true)
                                : false) ||
       ...);
  if (!done) throw unsupported_type(node, dtype);
}

// dispatch over every integer type.
template <typename F>
void visit_integer(const Node& node, DType dtype, F&& f) {
  dispatch<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
           uint64_t>(node, dtype, f);
}

// dispatch over float32 and float64.
template <typename F>
void visit_float(const Node& node, DType dtype, F&& f) {
  dispatch<float, double>(node, dtype, f);
}

// dispatch over every integer and float type.
template <typename F>
void visit_numeric(const Node& node, DType dtype, F&& f) {
  dispatch<float, double, int8_t, int16_t, int32_t, int64_t, uint8_t,
           uint16_t, uint32_t, uint64_t>(node, dtype, f);
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_DISPATCH_H_
