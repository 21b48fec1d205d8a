// Comparisons (Equal, Greater, Less, GreaterOrEqual, LessOrEqual), boolean
// logic (And, Or, Xor, Not), the bitwise operators on integers and Where,
// all with numpy broadcasting. Bool tensors are read as bytes, any nonzero
// byte being true, and written as 0 or 1.
#include <cstring>

#include "engine/ops/binary_map.h"
#include "engine/ops/families.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

namespace {

enum class Compare { kEqual, kGreater, kLess, kGreaterOrEqual, kLessOrEqual };

// The operator is picked at compile time, so each instance holds a single comparison. For float
// types a NaN operand makes all five results 0, so >= can't be had by negating <: for NaN and 1
// both are 0.
template <Compare kOp, typename T>
uint8_t compare(T a, T b) {
  if constexpr (kOp == Compare::kEqual)
    return a == b;
  else if constexpr (kOp == Compare::kGreater)
    return a > b;
  else if constexpr (kOp == Compare::kLess)
    return a < b;
  else if constexpr (kOp == Compare::kGreaterOrEqual)
    return a >= b;
  else
    return a <= b;
}

template <Compare kOp>
void compare_kernel(KernelContext& ctx) {
  const Node& node = ctx.node();
  // Both inputs must share one element type, so in[0]->dtype stands for both below.
  const std::vector<const Tensor*> in = same_type_inputs(ctx, 0, 2);
  Tensor& out = ctx.output(0, DType::kBool, broadcast_inputs(node, in));
  // Bool needs its own path because two true bytes may differ: 2 and 1 become (2 != 0) == (1 !=
  // 0), which is 1, where a plain byte comparison would give 0. With bool inputs the other four
  // comparisons go on to visit_numeric and end in its error.
  if (kOp == Compare::kEqual && in[0]->dtype == DType::kBool) {
    binary_map<uint8_t, uint8_t, uint8_t>(
        *in[0], *in[1], out,
        [](uint8_t a, uint8_t b) -> uint8_t { return (a != 0) == (b != 0); });
    return;
  }
  visit_numeric(node, in[0]->dtype, [&]<typename T>(std::type_identity<T>) {
    binary_map<T, T, uint8_t>(*in[0], *in[1], out,
                              [](T a, T b) { return compare<kOp>(a, b); });
  });
}

// Throws unless input k, counted from 0, is bool, so callers can read its data as bytes.
const Tensor& bool_input(const KernelContext& ctx, size_t k) {
  const Tensor& t = required_input(ctx, k);
  if (t.dtype != DType::kBool) {
    throw node_error(ctx.node(), "input " + std::to_string(k) + " is " +
                                     std::string(dtype_name(t.dtype)) +
                                     ", not bool");
  }
  return t;
}

enum class Logic { kAnd, kOr, kXor };

template <Logic kOp>
void logic_kernel(KernelContext& ctx) {
  const Node& node = ctx.node();
  const std::vector<const Tensor*> in = {&bool_input(ctx, 0),
                                         &bool_input(ctx, 1)};
  Tensor& out = ctx.output(0, DType::kBool, broadcast_inputs(node, in));
  binary_map<uint8_t, uint8_t, uint8_t>(*in[0], *in[1], out,
                                        [](uint8_t a, uint8_t b) -> uint8_t {
                                          // Both bytes are reduced to truth values before the
                                          // operator runs. Xor depends on it: 2 and 1 are both
                                          // true and give 0, while 2 != 1 on the raw bytes would
                                          // give 1.
                                          const bool x = a != 0, y = b != 0;
                                          if constexpr (kOp == Logic::kAnd)
                                            return x && y;
                                          else if constexpr (kOp == Logic::kOr)
                                            return x || y;
                                          else
                                            return x != y;
                                        });
}

void not_kernel(KernelContext& ctx) {
  const Tensor& x = bool_input(ctx, 0);
  Tensor& out = ctx.output(0, DType::kBool, x.shape);
  const uint8_t* p = static_cast<const uint8_t*>(x.data);
  uint8_t* o = static_cast<uint8_t*>(out.data);
  const int64_t n = x.size();
  // Comparing with 0 writes 0 for any nonzero byte. Flipping the bits instead would turn 1 into
  // 254, which still counts as true.
  ZORV_SIMD_LOOP
  for (int64_t i = 0; i < n; ++i) o[i] = p[i] == 0;
}

// These work bit by bit, unlike Logic: 6 & 1 is 0, though both operands are nonzero.
enum class Bitwise { kAnd, kOr, kXor };

template <Bitwise kOp>
void bitwise_kernel(KernelContext& ctx) {
  const Node& node = ctx.node();
  const std::vector<const Tensor*> in = same_type_inputs(ctx, 0, 2);
  Tensor& out = ctx.output(0, in[0]->dtype, broadcast_inputs(node, in));
  visit_integer(node, in[0]->dtype, [&]<typename T>(std::type_identity<T>) {
    binary_map<T, T, T>(*in[0], *in[1], out, [](T a, T b) -> T {
      if constexpr (kOp == Bitwise::kAnd)
        return a & b;
      else if constexpr (kOp == Bitwise::kOr)
        return a | b;
      else
        return a ^ b;
    });
  });
}

void bitwise_not_kernel(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0);
  Tensor& out = ctx.output(0, x.dtype, x.shape);
  visit_integer(node, x.dtype, [&]<typename T>(std::type_identity<T>) {
    const T* p = static_cast<const T*>(x.data);
    T* o = static_cast<T*>(out.data);
    const int64_t n = x.size();
    // For types narrower than int, ~ works on a promoted int and the cast keeps the low bits: a
    // uint8 of 5 becomes -6 as an int and 250 as the result.
    ZORV_SIMD_LOOP
    for (int64_t i = 0; i < n; ++i) o[i] = static_cast<T>(~p[i]);
  });
}

// Where copies elements without reading them, so any element type of a
// given size takes the same loop.
struct Bytes16 {
  uint64_t half[2];
};

// T stands for an element size, not a meaning. It must be exactly as wide as one element of x, y
// and out, or the typed offsets below would land on the wrong bytes; where_kernel picks it from
// dtype_size. The condition is read as bytes whatever T is.
template <typename T>
void select(const Tensor& condition, const Tensor& x, const Tensor& y,
            Tensor& out) {
  const uint8_t* c = static_cast<const uint8_t*>(condition.data);
  const T* px = static_cast<const T*>(x.data);
  const T* py = static_cast<const T*>(y.data);
  T* o = static_cast<T*>(out.data);
  // The order condition, x, y fixes what indexes 0, 1 and 2 mean in `at` and `steps`, so the two
  // must change together.
  for_each_broadcast_row<3>(
      out.shape, {condition.shape, x.shape, y.shape},
      [&](int64_t start, const std::array<int64_t, 3>& at, int64_t length,
          const std::array<int64_t, 3>& steps) {
        const uint8_t* cr = c + at[0];
        const T* xr = px + at[1];
        const T* yr = py + at[2];
        T* orow = o + start;
        for (int64_t j = 0; j < length; ++j) {
          // A step of 0 keeps an operand on one element for the whole row. With steps {0, 1, 0}, a
          // true condition copies xr[0], xr[1] and so on, and a false one fills the row with
          // yr[0].
          orow[j] = cr[j * steps[0]] != 0 ? xr[j * steps[1]] : yr[j * steps[2]];
        }
      });
}

void where_kernel(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& condition = bool_input(ctx, 0);
  const std::vector<const Tensor*> values = same_type_inputs(ctx, 1, 2);
  const Tensor &x = *values[0], &y = *values[1];
  Tensor& out =
      ctx.output(0, x.dtype, broadcast_inputs(node, {&condition, &x, &y}));
  // Types of one size share a loop: float32 and int32 both move as uint32_t, so a NaN keeps its
  // exact bits.
  switch (dtype_size(x.dtype)) {
    case 1:
      return select<uint8_t>(condition, x, y, out);
    case 2:
      return select<uint16_t>(condition, x, y, out);
    case 4:
      return select<uint32_t>(condition, x, y, out);
    case 8:
      return select<uint64_t>(condition, x, y, out);
    case 16:
      return select<Bytes16>(condition, x, y, out);
    default:
      throw unsupported_type(node, x.dtype);
  }
}

const std::vector<DType> kBoolType = {DType::kBool};

// The list is taken by value, so adding bool leaves the caller's kNumericTypes unchanged.
std::vector<DType> with_bool(std::vector<DType> types) {
  types.push_back(DType::kBool);
  return types;
}

}  // namespace

void register_logical(Registry& r) {
  // Equal is the one comparison that lists bool, in step with the bool branch of compare_kernel.
  r.add({.op = "Equal",
         .since = 7,
         .types = with_bool(kNumericTypes),
         .reference = compare_kernel<Compare::kEqual>});
  r.add({.op = "Greater",
         .since = 7,
         .types = kNumericTypes,
         .reference = compare_kernel<Compare::kGreater>});
  r.add({.op = "Less",
         .since = 7,
         .types = kNumericTypes,
         .reference = compare_kernel<Compare::kLess>});
  r.add({.op = "GreaterOrEqual",
         .since = 12,
         .types = kNumericTypes,
         .reference = compare_kernel<Compare::kGreaterOrEqual>});
  r.add({.op = "LessOrEqual",
         .since = 12,
         .types = kNumericTypes,
         .reference = compare_kernel<Compare::kLessOrEqual>});
  r.add({.op = "And",
         .since = 7,
         .types = kBoolType,
         .reference = logic_kernel<Logic::kAnd>});
  r.add({.op = "Or",
         .since = 7,
         .types = kBoolType,
         .reference = logic_kernel<Logic::kOr>});
  r.add({.op = "Xor",
         .since = 7,
         .types = kBoolType,
         .reference = logic_kernel<Logic::kXor>});
  r.add({.op = "Not", .since = 1, .types = kBoolType, .reference = not_kernel});
  r.add({.op = "BitwiseAnd",
         .since = 18,
         .types = kIntegerTypes,
         .reference = bitwise_kernel<Bitwise::kAnd>});
  r.add({.op = "BitwiseOr",
         .since = 18,
         .types = kIntegerTypes,
         .reference = bitwise_kernel<Bitwise::kOr>});
  r.add({.op = "BitwiseXor",
         .since = 18,
         .types = kIntegerTypes,
         .reference = bitwise_kernel<Bitwise::kXor>});
  r.add({.op = "BitwiseNot",
         .since = 18,
         .types = kIntegerTypes,
         .reference = bitwise_not_kernel});
  // Where's element types are checked by the kernel: input 0 is the
  // condition.
  r.add({.op = "Where",
         .since = 9,
         .types = kBoolType,
         .reference = where_kernel});
}

}  // namespace zorv::engine::ops
