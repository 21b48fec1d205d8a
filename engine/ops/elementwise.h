// Building blocks of the element-wise kernels: a map of a function over
// every element of a tensor, and the conversions between element types that Cast
// performs (also used wherever a kernel turns a real result into an
// integer). Every conversion is defined for every input value: none of
// them has undefined behaviour.
#ifndef ZORV_ENGINE_OPS_ELEMENTWISE_H_
#define ZORV_ENGINE_OPS_ELEMENTWISE_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "common/error.h"
#include "common/nd_array.h"
#include "engine/kernel.h"
#include "engine/ops/dispatch.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

// y[i] = f(x[i]) for every element; x and y have the same element count.
template <typename In, typename Out, typename F>
void map_elements(const Tensor& x, Tensor& y, F&& f) {
  const In* in = x.as<In>();
  Out* out = y.as<Out>();
  const int64_t n = x.size();
  for (int64_t i = 0; i < n; ++i) out[i] = static_cast<Out>(f(in[i]));
}

// Output 0 = f applied to every element of input 0, with input 0's element
// type (one of `Ts`) and shape.
template <typename... Ts, typename F>
void map_input(KernelContext& ctx, F&& f) {
  const Tensor& x = required_input(ctx, 0);
  dispatch<Ts...>(ctx.node(), x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    map_elements<T, T>(x, ctx.output(0, x.dtype, x.shape), f);
  });
}

// A float16 value, stored as its bits.
struct Half {
  uint16_t bits;
};

}  // namespace zorv::engine::ops

template <>
constexpr zorv::DType zorv::dtype_of<zorv::engine::ops::Half>() {
  return zorv::DType::kFloat16;
}

namespace zorv::engine::ops {

// The float16 value nearest `x` (ties to even); inf beyond the range.
inline Half to_half(double x) {
  const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  const double a = std::fabs(x);
  if (std::isnan(a)) return {static_cast<uint16_t>(sign | 0x7e00)};
  if (a >= 65520.0) return {static_cast<uint16_t>(sign | 0x7c00)};
  if (a < 0x1p-14) {  // subnormal: a multiple of 2^-24
    return {static_cast<uint16_t>(sign | static_cast<uint16_t>(
                                             std::nearbyint(a * 0x1p24)))};
  }
  int e = 0;
  const double f = std::frexp(a, &e);  // a = f * 2^e, f in [0.5, 1)
  int exponent = e - 1;
  int mantissa = static_cast<int>(std::nearbyint((f * 2 - 1) * 1024));
  if (mantissa == 1024) {
    mantissa = 0;
    ++exponent;
  }
  return {static_cast<uint16_t>(sign | ((exponent + 15) << 10) | mantissa)};
}

inline float from_half(Half h) {
  const int exponent = (h.bits >> 10) & 0x1f;
  const int mantissa = h.bits & 0x3ff;
  float v;
  if (exponent == 0) {
    v = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    v = mantissa == 0 ? INFINITY : NAN;
  } else {
    v = std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
  }
  return (h.bits & 0x8000) ? -v : v;
}

// `x` converted to To as Cast converts it: bool is x != 0 (NaN is true);
// integers wrap around modulo their width; a real becomes an integer by
// truncation toward zero, and one beyond int64's range (or NaN) becomes
// INT64_MIN before it wraps, as numpy's astype does on x86-64; reals
// round to the nearest value of a narrower real type.
template <typename To, typename From>
To convert(From x) {
  if constexpr (std::is_same_v<From, Half>) {
    return convert<To>(from_half(x));
  } else if constexpr (std::is_same_v<To, Half>) {
    return to_half(static_cast<double>(x));
  } else if constexpr (std::is_same_v<To, bool>) {
    return x != From{0};
  } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    const double t = std::trunc(static_cast<double>(x));
    if constexpr (std::is_same_v<To, uint64_t>) {
      if (t >= 0x1p63 && t < 0x1p64) return static_cast<To>(t);
    }
    const int64_t wide = t >= -0x1p63 && t < 0x1p63
                             ? static_cast<int64_t>(t)
                             : std::numeric_limits<int64_t>::min();
    return static_cast<To>(wide);
  } else {
    return static_cast<To>(x);
  }
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_ELEMENTWISE_H_
