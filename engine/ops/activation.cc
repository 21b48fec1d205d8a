// The activation operators. Relu, LeakyRelu, Sigmoid, Tanh, HardSigmoid,
// HardSwish and Clip compute with the formulas of the fused post-ops
// (post_ops.cc), so that fusing one into the node before it leaves the
// values unchanged.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/ops/broadcast.h"
#include "engine/ops/elementwise.h"
#include "engine/ops/families.h"
#include "engine/ops/wrap.h"

namespace zorv::engine::ops {

namespace {

// `f` is a generic callable that takes float or double. The formulas below therefore cast their
// float attributes to the type of x, so that a double input is computed in double throughout.
template <typename F>
void map_float(KernelContext& ctx, F&& f) {
  map_input<float, double>(ctx, f);
}

// log(1 + e^x) without overflow for large x.
template <typename T>
T softplus(T x) {
  // For positive x this uses log(1 + e^x) = x + log(1 + e^-x). In float e^100 is already infinite,
  // while this form gives 100 + log1p(e^-100) = 100. NaN fails the comparison, takes the second
  // form and stays NaN.
  return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
}

// A bound of Clip from input `k`, or `fallback` when it is left out.
template <typename T>
T clip_bound(KernelContext& ctx, size_t k, T fallback) {
  const Tensor* t = ctx.input(k);
  if (t == nullptr) return fallback;
  const char* name = k == 1 ? "min" : "max";
  // Only the element count matters, so a tensor of shape {1} is accepted like a scalar. The type
  // has to be checked before as<T>() reads the data as T; a bound is not converted to the type of
  // the input.
  if (t->dtype != dtype_of<T>() || t->size() != 1) {
    throw node_error(ctx.node(), std::string(name) + " must be one " +
                                     std::string(dtype_name(dtype_of<T>())) +
                                     " value, not " +
                                     std::string(dtype_name(t->dtype)) + " " +
                                     shape_text(t->shape));
  }
  return t->as<T>()[0];
}

// Serves all opsets: below 11 the bounds are attributes, from 11 on they are the optional inputs 1
// and 2.
void clip(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0);
  dispatch<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
           uint64_t, float, double>(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T lo, hi;
    if (node.opset < 11) {
      if constexpr (!std::is_floating_point_v<T>) {
        throw node_error(node, "element type " +
                                   std::string(dtype_name(x.dtype)) +
                                   " needs opset 12");
      }
      // The attributes are floats, and so are their defaults, also when T is double. Without
      // attributes a double of 1e300 is therefore clipped to about 3.4e38, the largest float.
      lo = static_cast<T>(node.f("min", std::numeric_limits<float>::lowest()));
      hi = static_cast<T>(node.f("max", std::numeric_limits<float>::max()));
    } else {
      lo = clip_bound<T>(ctx, 1, std::numeric_limits<T>::lowest());
      hi = clip_bound<T>(ctx, 2, std::numeric_limits<T>::max());
    }
    map_elements<T, T>(x, ctx.output(0, x.dtype, x.shape), [&](T v) {
      if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return v;
      }
      // The order decides what happens when lo is above hi: the upper bound is applied last and
      // wins. With lo 0.5 and hi -0.5, a v of 0 becomes 0.5 and then -0.5, as numpy's clip gives.
      return std::min(std::max(v, lo), hi);
    });
  });
}

// Multiplies negative elements by a slope that broadcasts one way only: the output has the shape
// of x, so a slope that would enlarge it is an error.
void prelu(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0);
  // Held by value, because the code for old opsets below changes its shape.
  Tensor slope = required_input(ctx, 1);
  // Before opset 7 a slope of one dimension holds one value per channel.
  if (node.opset < 7 && slope.rank() == 1 && x.rank() >= 2 &&
      slope.shape[0] == x.shape[1]) {
    // Broadcasting aligns shapes at the last dimension, so a per-channel slope needs a 1 for each
    // dimension after the channels. For x {1, 2, 3} the slope {2} becomes {2, 1}; left as {2} it
    // would meet the 3. For x of rank 2 the size is already right and nothing changes.
    slope.shape.resize(x.rank() - 1, 1);
  }
  if (slope.dtype != x.dtype) {
    throw node_error(node, "slope of type " +
                               std::string(dtype_name(slope.dtype)) +
                               " for input of type " +
                               std::string(dtype_name(x.dtype)));
  }
  // Starts as true so that an Error from broadcast_shapes, for shapes that do not fit at all, ends
  // in the same message as a slope that fits but enlarges x. For x {2, 3}, slope {2} is the first
  // kind and {4, 1, 3}, which gives {4, 2, 3}, the second.
  bool widens = true;
  try {
    widens = broadcast_shapes({x.shape, slope.shape}) != x.shape;
  } catch (const Error&) {
  }
  if (widens) {
    throw node_error(node, "slope of shape " + shape_text(slope.shape) +
                               " does not broadcast to input of shape " +
                               shape_text(x.shape));
  }
  dispatch<int32_t, int64_t, uint32_t, uint64_t, float, double>(
      node, x.dtype, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* in = x.as<T>();
        const T* a = slope.as<T>();
        T* out = ctx.output(0, x.dtype, x.shape).template as<T>();
        for_each_broadcast<2>(
            x.shape, std::array<Shape, 2>{x.shape, slope.shape},
            [&](int64_t i, const std::array<int64_t, 2>& at) {
              const T v = in[at[0]];
              // `at` holds the positions in x and in the slope that belong to output i. NaN fails
              // the comparison and is copied, as are unsigned values, which are never below zero.
              // Integer products wrap: the smallest int32 times 2 is 0.
              out[i] = v < T{0} ? wrap_mul(v, a[at[1]]) : v;
            });
      });
}

// Moves values beyond lambd towards zero by the bias and sets the rest to zero.
void shrink(KernelContext& ctx) {
  const Node& node = ctx.node();
  const double lambd = node.f("lambd", 0.5f);
  const double bias = node.f("bias", 0.0f);
  const Tensor& x = required_input(ctx, 0);
  dispatch<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
           uint64_t, float, double>(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    map_elements<T, T>(x, ctx.output(0, x.dtype, x.shape), [&](T v) {
      if constexpr (std::is_floating_point_v<T>) {
        const T l = static_cast<T>(lambd), b = static_cast<T>(bias);
        // Both comparisons are strict, so a value of exactly lambd or -lambd gives 0. NaN fails
        // both and gives 0 as well.
        return v < -l ? v + b : v > l ? v - b : T{0};
      } else {
        // Integers shift by the bias in double and convert back as Cast does.
        const double d = static_cast<double>(v);
        // Comparing in double keeps a fractional lambd, which a cast to T would cut off. With
        // lambd 1.5 and bias 2, an int8 of 1 gives 0, 3 gives 1 and -128 gives -126.
        return d < -lambd ? convert<T>(d + bias)
                          : d > lambd ? convert<T>(d - bias) : T{0};
      }
    });
  });
}

// The types Relu is registered with from opset 14. They have to stay the same as the list relu()
// maps over.
const std::vector<DType> kSignedTypes = {DType::kInt8,  DType::kInt16,
                                         DType::kInt32, DType::kInt64,
                                         DType::kFloat32, DType::kFloat64};
// The types PRelu is registered with from opset 9, the same six that prelu() dispatches on. A type
// added here needs a case there.
const std::vector<DType> kPReluTypes = {DType::kInt32,  DType::kInt64,
                                        DType::kUInt32, DType::kUInt64,
                                        DType::kFloat32, DType::kFloat64};

void relu(KernelContext& ctx) {
  // NaN stays NaN, as numpy's maximum(x, 0) gives.
  map_input<int8_t, int16_t, int32_t, int64_t, float, double>(
      ctx, [](auto x) { return x < 0 ? decltype(x){0} : x; });
}

// The Celu kernel divides by alpha. With alpha 0 an input of 0 would turn into 0 / 0, which is
// NaN.
std::string check_celu(const Node& node, const Graph&) {
  return node.f("alpha", 1.0f) == 0 ? "alpha 0 is not allowed" : "";
}

}  // namespace

// Where an operator has two entries, their opset ranges meet without gap or overlap, as with Relu
// until 13 and since 14. Such pairs share one kernel and differ in the element types they accept.
// Kernels read their attributes once, before the loop over the elements.
void register_activation(Registry& r) {
  r.add({.op = "Relu", .since = 1, .until = 13, .types = kFloatTypes,
         .reference = relu});
  r.add({.op = "Relu", .since = 14, .types = kSignedTypes, .reference = relu});
  r.add({.op = "LeakyRelu", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           const float alpha = ctx.node().f("alpha", 0.01f);
           map_float(ctx, [&](auto x) {
             using T = decltype(x);
             return x >= 0 ? x : x * static_cast<T>(alpha);
           });
         }});
  r.add({.op = "PRelu", .since = 1, .until = 8, .types = kFloatTypes,
         .reference = prelu});
  r.add({.op = "PRelu", .since = 9, .types = kPReluTypes, .reference = prelu});
  r.add({.op = "Elu", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           const float alpha = ctx.node().f("alpha", 1.0f);
           map_float(ctx, [&](auto x) {
             using T = decltype(x);
             // expm1 keeps small inputs accurate: in float exp(-1e-8) rounds to 1, so exp(x) - 1
             // would give 0 where expm1 gives about -1e-8.
             return x < 0 ? static_cast<T>(alpha) * std::expm1(x) : x;
           });
         }});
  r.add({.op = "Selu", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           const float alpha = ctx.node().f("alpha", 1.67326319217681884765625f);
           const float gamma = ctx.node().f("gamma", 1.05070102214813232421875f);
           map_float(ctx, [&](auto x) {
             using T = decltype(x);
             const T g = static_cast<T>(gamma);
             return x > 0 ? g * x : g * static_cast<T>(alpha) * std::expm1(x);
           });
         }});
  r.add({.op = "Celu", .since = 12, .types = kFloatTypes, .check = check_celu,
         .reference = [](KernelContext& ctx) {
           const float alpha = ctx.node().f("alpha", 1.0f);
           map_float(ctx, [&](auto x) {
             using T = decltype(x);
             const T a = static_cast<T>(alpha);
             // Dividing by alpha inside and multiplying outside keeps the slope at 0 equal to 1
             // for any positive alpha. With alpha 2, an x of -2 gives 2 * expm1(-1), about -1.264.
             return x > 0 ? x : a * std::expm1(x / a);
           });
         }});
  r.add({.op = "Sigmoid", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) {
             using T = decltype(x);
             // Needs no special case for large negative x: exp(-x) overflows to infinity and the
             // quotient is 0.
             return T{1} / (T{1} + std::exp(-x));
           });
         }});
  r.add({.op = "HardSigmoid", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           const float alpha = ctx.node().f("alpha", 0.2f);
           const float beta = ctx.node().f("beta", 0.5f);
           map_float(ctx, [&](auto x) {
             using T = decltype(x);
             const T v = static_cast<T>(alpha) * x + static_cast<T>(beta);
             // Without the test NaN would become 1, because std::min(1, NaN) returns its first
             // argument when the comparison fails.
             return std::isnan(v) ? v : std::max(T{0}, std::min(T{1}, v));
           });
         }});
  r.add({.op = "HardSwish", .since = 14, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) {
             using T = decltype(x);
             // Needs no NaN test, unlike HardSigmoid: the clamped factor becomes 1, but x itself
             // is still multiplied in. The factor is 0 up to x = -3 and 1 from x = 3.
             return x * std::max(T{0}, std::min(T{1}, x / T{6} + T{0.5}));
           });
         }});
  r.add({.op = "Softplus", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return softplus(x); });
         }});
  r.add({.op = "Softsign", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return x / (1 + std::fabs(x)); });
         }});
  r.add({.op = "Tanh", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return std::tanh(x); });
         }});
  r.add({.op = "ThresholdedRelu", .since = 10, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           const float alpha = ctx.node().f("alpha", 1.0f);
           map_float(ctx, [&](auto x) {
             using T = decltype(x);
             // The comparison is strict, so x equal to alpha gives 0, and so does NaN.
             return x > static_cast<T>(alpha) ? x : T{0};
           });
         }});
  r.add({.op = "Shrink", .since = 9, .types = kNumericTypes,
         .reference = shrink});
  r.add({.op = "Mish", .since = 18, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return x * std::tanh(softplus(x)); });
         }});
  // The split by type is at opset 12, not at 11 where the bounds move from attributes to inputs.
  // At opset 11 clip() already reads inputs, still for float types only.
  r.add({.op = "Clip", .since = 1, .until = 11, .types = kFloatTypes,
         .reference = clip});
  r.add({.op = "Clip", .since = 12, .types = kNumericTypes, .reference = clip});
}

}  // namespace zorv::engine::ops
