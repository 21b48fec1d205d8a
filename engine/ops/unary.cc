// The unary element-wise operators: arithmetic and rounding, the
// transcendental functions, the tests of a value (IsNaN, IsInf, Sign), and
// the operators that pass their input on (Identity, Dropout) or convert it
// (Cast, CastLike).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "engine/ops/elementwise.h"
#include "engine/ops/families.h"
#include "engine/ops/wrap.h"

namespace zorv::engine::ops {

namespace {

// The callable is generic: it is instantiated once for float and once for double, so the std::
// functions called in it pick the overload of the element's own precision.
template <typename F>
void map_float(KernelContext& ctx, F&& f) {
  map_input<float, double>(ctx, f);
}

// These types must stay in step with kSignedTypes, which Neg is registered with; a type in only
// one of the two lists would be announced but not handled, or the reverse.
template <typename F>
void map_signed(KernelContext& ctx, F&& f) {
  map_input<int8_t, int16_t, int32_t, int64_t, float, double>(ctx, f);
}

// Covers the unsigned types too, so a callable passed here must compile for them. Abs and Sign use
// if constexpr for that reason.
template <typename F>
void map_numeric(KernelContext& ctx, F&& f) {
  map_input<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
            uint64_t, float, double>(ctx, f);
}

const std::vector<DType> kSignedTypes = {DType::kInt8,  DType::kInt16,
                                         DType::kInt32, DType::kInt64,
                                         DType::kFloat32, DType::kFloat64};

// Output 0 of bool: f(x) for every element of input 0 (float32/float64).
template <typename F>
void test_elements(KernelContext& ctx, F&& f) {
  const Tensor& x = required_input(ctx, 0);
  // The tag carries the element type as a type, which is how the type known at run time becomes
  // the template argument T.
  dispatch<float, double>(ctx.node(), x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    map_elements<T, bool>(x, ctx.output(0, DType::kBool, x.shape), f);
  });
}

// Works on raw bytes and never looks at the element type, so NaN payloads and signed zeros come
// through unchanged. Identity uses it directly and dropout uses it for its first output.
void copy_input(KernelContext& ctx) {
  const Tensor& x = required_input(ctx, 0);
  Tensor& y = ctx.output(0, x.dtype, x.shape);
  // An empty tensor has nothing to copy, and memcpy wants valid pointers even for a length of
  // zero.
  if (x.byte_count() > 0) std::memcpy(y.data, x.data, x.byte_count());
}

// Both flags default to 1, so a plain node reports either infinity. With detect_negative = 0, -inf
// gives false and +inf still gives true.
void is_inf(KernelContext& ctx) {
  const bool negative = ctx.node().i("detect_negative", 1) != 0;
  const bool positive = ctx.node().i("detect_positive", 1) != 0;
  test_elements(ctx, [&](auto x) {
    // isinf is tested first, so NaN and finite values give false whatever the flags say; the sign
    // then chooses which flag answers.
    return std::isinf(x) && (x < 0 ? negative : positive);
  });
}

// Dropout at inference: the output is the input; the mask, when asked for,
// keeps every element (bool from opset 10, the input's type before).
void dropout(KernelContext& ctx) {
  const Node& node = ctx.node();
  // An absent training_mode means inference. When it is present its type and size are checked
  // before element 0 is read as a bool.
  if (const Tensor* training = ctx.input(2)) {
    if (training->dtype != DType::kBool || training->size() != 1) {
      throw node_error(node, "training_mode must be one bool, not " +
                                 std::string(dtype_name(training->dtype)) +
                                 " " + shape_text(training->shape));
    }
    if (training->as<bool>()[0]) {
      throw node_error(node, "training_mode is true; only inference is supported");
    }
  }
  copy_input(ctx);
  // The mask is optional, so it is written only if the node has a second output.
  if (ctx.output_count() < 2 || !node.has_input(0)) return;
  const Tensor& x = *ctx.input(0);
  if (node.opset >= 10) {
    Tensor& mask = ctx.output(1, DType::kBool, x.shape);
    // Filling bytes is enough here because a bool element takes one byte and 1 is true. The older
    // mask below holds floats, whose 1 is not a repeated byte, so it needs a typed loop.
    std::memset(mask.data, 1, mask.byte_count());
    return;
  }
  Tensor& mask = ctx.output(1, x.dtype, x.shape);
  dispatch<float, double>(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* m = mask.as<T>();
    for (int64_t i = 0; i < mask.size(); ++i) m[i] = T{1};
  });
}

// Decides before a run whether the node can be taken: an empty string accepts it, other text is
// the reason for refusing. A training_mode that is not a constant is refused because its value
// cannot be known yet. The kernel still tests the actual value when it runs.
std::string check_dropout(const Node& node, const Graph& graph) {
  if (node.opset < 12 || !node.has_input(2)) return "";
  const Constant* training = graph.constant(node.inputs[2]);
  if (training == nullptr) return "training_mode is not a constant";
  const std::vector<double> values = training->reals();
  if (values.size() != 1 || values[0] != 0) {
    return "training_mode is true; only inference is supported";
  }
  return "";
}

// Before opset 6 Cast names its target type in words ("FLOAT").
std::optional<DType> proto_type(const std::string& name) {
  // Pairs each word with the number that the integer form of 'to' uses, so both forms end in
  // dtype_of_code. A word not listed, such as "STRING", yields nullopt.
  static const std::pair<const char*, int> kNames[] = {
      {"FLOAT", 1},   {"UINT8", 2},   {"INT8", 3},     {"UINT16", 4},
      {"INT16", 5},   {"INT32", 6},   {"INT64", 7},    {"BOOL", 9},
      {"FLOAT16", 10}, {"DOUBLE", 11}, {"UINT32", 12}, {"UINT64", 13}};
  for (const auto& [word, number] : kNames) {
    if (name == word) return dtype_of_code(number);
  }
  return std::nullopt;
}

// Cast's target type, or the reason there is none the engine holds.
std::variant<DType, std::string> cast_target(const Node& node) {
  // The kind of value stored in 'to' selects the branch, not the node's opset: a string is looked
  // up as a word, anything else is read as a number. Absence is handled first, so that the default
  // 0 below never stands in for a missing attribute.
  const auto it = node.attrs.find("to");
  if (it == node.attrs.end()) return std::string("attribute 'to' is missing");
  if (const auto* word = std::get_if<std::string>(&it->second)) {
    if (auto t = proto_type(*word)) return *t;
    return "cast to type '" + *word + "' is not supported";
  }
  const int64_t number = node.i("to", 0);
  if (auto t = dtype_of_code(number)) return *t;
  return "cast to type " + std::to_string(number) + " is not supported";
}

// Shares cast_target with the kernel, so the refusal given ahead of a run and the error thrown
// during one carry the same reason.
std::string check_cast(const Node& node, const Graph&) {
  const auto target = cast_target(node);
  if (const auto* reason = std::get_if<std::string>(&target)) return *reason;
  return "";
}

// Output 0 = input 0 converted to `to`.
template <typename From>
void cast_from(const Tensor& x, Tensor& y, const Node& node) {
  // Second half of a double dispatch: cast_to has fixed From, and this picks To from the output's
  // type. With 12 types on each side, 144 conversions are instantiated, so a type added here must
  // be added in cast_to and kCastTypes as well.
  dispatch<bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
           uint32_t, uint64_t, Half, float, double>(
      node, y.dtype, [&](auto tag) {
        using To = typename decltype(tag)::type;
        // Goes through convert because a plain C++ cast of NaN or of a real outside the integer's
        // range is undefined.
        map_elements<From, To>(x, y, [](From v) { return convert<To>(v); });
      });
}

void cast_to(KernelContext& ctx, DType to) {
  const Tensor& x = required_input(ctx, 0);
  Tensor& y = ctx.output(0, to, x.shape);
  // Equal types are copied as bytes, which skips the dispatch and keeps every bit pattern.
  if (x.dtype == to) {
    if (x.byte_count() > 0) std::memcpy(y.data, x.data, x.byte_count());
    return;
  }
  dispatch<bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
           uint32_t, uint64_t, Half, float, double>(
      ctx.node(), x.dtype, [&](auto tag) {
        using From = typename decltype(tag)::type;
        cast_from<From>(x, y, ctx.node());
      });
}

// The target is resolved again at run time, so a node evaluated without a prior check still fails
// with a clear reason.
void cast(KernelContext& ctx) {
  const auto target = cast_target(ctx.node());
  if (const auto* reason = std::get_if<std::string>(&target)) {
    throw node_error(ctx.node(), *reason);
  }
  cast_to(ctx, std::get<DType>(target));
}

// Only the type of input 1 matters; its shape and elements are not read, so it may be empty.
void cast_like(KernelContext& ctx) {
  cast_to(ctx, required_input(ctx, 1).dtype);
}

// Serves both as the registered types of Cast and CastLike and as the set of targets that
// check_cast_like accepts.
const std::vector<DType> kCastTypes = {
    DType::kBool,   DType::kInt8,    DType::kInt16,  DType::kInt32,
    DType::kInt64,  DType::kUInt8,   DType::kUInt16, DType::kUInt32,
    DType::kUInt64, DType::kFloat16, DType::kFloat32, DType::kFloat64};

// An input whose type the graph does not know yet is let through, because there is nothing to
// judge; cast_to then settles the matter with the real tensor.
std::string check_cast_like(const Node& node, const Graph& graph) {
  if (!node.has_input(1)) return "";
  const TensorInfo* like = graph.find(node.inputs[1]);
  if (like == nullptr || !like->dtype) return "";
  if (std::find(kCastTypes.begin(), kCastTypes.end(), *like->dtype) ==
      kCastTypes.end()) {
    return "cast to type " + std::string(dtype_name(*like->dtype)) +
           " is not supported";
  }
  return "";
}

}  // namespace

// Ties each operator name to its kernel and the opset it starts from. Small kernels are lambdas
// without captures; those with attributes or several outputs are the named functions above.
void register_unary(Registry& r) {
  // Operators whose only change over the opsets is the set of types (and
  // the legacy 'consumed_inputs' attribute of opsets 1 to 5).
  r.add({.op = "Abs", .since = 1, .types = kNumericTypes,
         .reference = [](KernelContext& ctx) {
           map_numeric(ctx, [](auto x) {
             using T = decltype(x);
             // fabs clears the sign bit, so -0.0 becomes 0.0; the comparison used for integers
             // would leave it as it is.
             if constexpr (std::is_floating_point_v<T>) {
               return std::fabs(x);
             } else if constexpr (std::is_unsigned_v<T>) {
               return x;
             } else {
               // The smallest signed value has no positive counterpart: -128 in int8 stays -128,
               // since wrap_neg wraps.
               return x < 0 ? wrap_neg(x) : x;
             }
           });
         }});
  r.add({.op = "Neg",
         .since = 1,
         .types = kSignedTypes,
         .reference = [](KernelContext& ctx) {
           map_signed(ctx, [](auto x) { return wrap_neg(x); });
         }});
  r.add({.op = "Sign", .since = 9, .types = kNumericTypes,
         .reference = [](KernelContext& ctx) {
           map_numeric(ctx, [](auto x) -> decltype(x) {
             using T = decltype(x);
             // NaN fails both comparisons and zeros fail them too, so these reach the last return
             // and keep their value and sign.
             if (x > T{0}) return T{1};
             // The branch must vanish for unsigned types, where T{-1} would be a narrowing error
             // and not compile.
             if constexpr (std::is_signed_v<T>) {
               if (x < T{0}) return T{-1};
             }
             return x;  // 0, -0.0 or NaN
           });
         }});
  r.add({.op = "Reciprocal", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           // Writing the 1 in the element's type keeps float input in float arithmetic. Division
           // by zero gives an infinity with the sign of the zero.
           map_float(ctx, [](auto x) { return decltype(x){1} / x; });
         }});
  r.add({.op = "Floor", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return std::floor(x); });
         }});
  r.add({.op = "Ceil", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return std::ceil(x); });
         }});
  r.add({.op = "Round", .since = 11, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           // Halves to even: the default rounding mode.
           map_float(ctx, [](auto x) { return std::nearbyint(x); });
         }});
  r.add({.op = "Sqrt", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           // Negative input gives NaN, while -0.0 stays -0.0.
           map_float(ctx, [](auto x) { return std::sqrt(x); });
         }});
  r.add({.op = "Exp", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           // Overflow depends on the type: exp(100) is infinite in float but finite in double.
           map_float(ctx, [](auto x) { return std::exp(x); });
         }});
  r.add({.op = "Log", .since = 1, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           // Zero gives -inf and negative input gives NaN.
           map_float(ctx, [](auto x) { return std::log(x); });
         }});
  r.add({.op = "Sin", .since = 7, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return std::sin(x); });
         }});
  r.add({.op = "Cos", .since = 7, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return std::cos(x); });
         }});
  r.add({.op = "Tan", .since = 7, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return std::tan(x); });
         }});
  r.add({.op = "Asin", .since = 7, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           // Asin and Acos give NaN outside [-1, 1].
           map_float(ctx, [](auto x) { return std::asin(x); });
         }});
  r.add({.op = "Acos", .since = 7, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return std::acos(x); });
         }});
  r.add({.op = "Atan", .since = 7, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return std::atan(x); });
         }});
  r.add({.op = "Sinh", .since = 9, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return std::sinh(x); });
         }});
  r.add({.op = "Cosh", .since = 9, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return std::cosh(x); });
         }});
  r.add({.op = "Asinh", .since = 9, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return std::asinh(x); });
         }});
  r.add({.op = "Acosh", .since = 9, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           // The domain starts at 1; smaller input gives NaN.
           map_float(ctx, [](auto x) { return std::acosh(x); });
         }});
  r.add({.op = "Atanh", .since = 9, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           // The borders -1 and 1 give infinities, and anything beyond them NaN.
           map_float(ctx, [](auto x) { return std::atanh(x); });
         }});
  r.add({.op = "Erf", .since = 9, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           map_float(ctx, [](auto x) { return std::erf(x); });
         }});
  r.add({.op = "IsNaN", .since = 9, .types = kFloatTypes,
         .reference = [](KernelContext& ctx) {
           // Uses test_elements because the output is bool, not the input's type.
           test_elements(ctx, [](auto x) { return std::isnan(x); });
         }});
  r.add({.op = "IsInf", .since = 10, .types = kFloatTypes,
         .reference = is_inf});
  // No type list is given: copying bytes suits any element type.
  r.add({.op = "Identity", .since = 1, .reference = copy_input});
  r.add({.op = "Dropout", .since = 1, .types = kFloatTypes,
         .check = check_dropout, .reference = dropout});
  r.add({.op = "Cast", .since = 1, .types = kCastTypes,
         .check = check_cast, .reference = cast});
  r.add({.op = "CastLike", .since = 15, .types = kCastTypes,
         .check = check_cast_like, .reference = cast_like});
}

}  // namespace zorv::engine::ops
