// Integer arithmetic that wraps around modulo the type's width, as numpy's
// does, without the undefined behaviour of signed overflow. For floating
// types every operation is the plain one.
#ifndef ZORV_ENGINE_OPS_WRAP_H_
#define ZORV_ENGINE_OPS_WRAP_H_

#include <concepts>
#include <type_traits>

namespace zorv::engine::ops {

template <typename T>
struct WrapOf {
  using type = T;
};
// An unsigned type at least as wide as unsigned int, so that small types
// are not promoted to int (where a product could still overflow).
template <std::integral T>
struct WrapOf<T> {
  using type = std::common_type_t<unsigned, std::make_unsigned_t<T>>;
};

// The type T's arithmetic wraps around in: T itself for floating types.
template <typename T>
using Wrapping = typename WrapOf<T>::type;

template <typename T>
T wrap_add(T a, T b) {
  return static_cast<T>(Wrapping<T>(a) + Wrapping<T>(b));
}

template <typename T>
T wrap_sub(T a, T b) {
  return static_cast<T>(Wrapping<T>(a) - Wrapping<T>(b));
}

template <typename T>
T wrap_mul(T a, T b) {
  return static_cast<T>(Wrapping<T>(a) * Wrapping<T>(b));
}

// -x; -INT_MIN is INT_MIN.
template <typename T>
T wrap_neg(T x) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(Wrapping<T>(0) - Wrapping<T>(x));
  } else {
    return -x;
  }
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_WRAP_H_
