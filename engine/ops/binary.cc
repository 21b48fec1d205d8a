// Binary arithmetic: Add, Sub, Mul, Div, Pow, Mod, BitShift, and the
// variadic Max, Min, Sum and Mean, all with numpy broadcasting (before
// opset 7, Add to Pow broadcast only B onto A, as their attributes say,
// and only when asked to). Integer arithmetic wraps around as numpy's
// does; integer division truncates toward zero, and a zero divisor is an
// error rather than a crash.
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/ops/binary_map.h"
#include "engine/ops/families.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

namespace {

// Each kernel here takes its inputs from a KernelContext, asks the context for an output of the
// broadcast shape, and goes through visit_numeric or visit_integer to turn the run-time DType into
// a C++ type T for the loops. The functions handed to binary_map must not throw, so zero divisors
// are looked for before it is called; Pow on integer bases can fail at a single element and
// therefore walks the elements itself. For opsets up to 6, legacy_broadcast gives B a new shape
// first and then runs the same kernels, which see ordinary broadcasting. register_binary ties the
// kernels to operator names, opset ranges and element types.
bool is_float(DType t) { return t == DType::kFloat32 || t == DType::kFloat64; }

// Throws Error naming the node when `divisor` holds a zero.
template <typename T>
void check_no_zero(const Node& node, const Tensor& divisor) {
  const T* p = static_cast<const T*>(divisor.data);
  const int64_t n = divisor.size();
  // B is scanned as it is stored, before broadcasting, so the index in the error counts B's own
  // elements: B = [1, 0, 1] reports element 1 whatever the shape of A.
  for (int64_t i = 0; i < n; ++i) {
    if (p[i] == 0) {
      throw node_error(node, "integer division by zero (element " +
                                 std::to_string(i) + " of input 1)");
    }
  }
}

// a / b for b != 0; the one quotient that overflows wraps as numpy's does.
template <typename T>
T divide(T a, T b) {
  if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    // The smallest int32 divided by -1 is one more than the largest, and such an overflow is
    // undefined in C++. Taking 0 - a with wrap-around gives the smallest value back, and is the
    // right quotient for all other a as well.
    if (b == -1) return wrap_sub(T{0}, a);
  }
  // Floating-point types come straight here, where a zero divisor gives an infinity or NaN and not
  // an error.
  return a / b;
}

// Used as a template argument of arith_kernel, so the operator is chosen at compile time and the
// inner loops hold no branch on it.
enum class Arith { kAdd, kSub, kMul, kDiv };

template <Arith kOp>
void arith_kernel(KernelContext& ctx) {
  const Node& node = ctx.node();
  const std::vector<const Tensor*> in = same_type_inputs(ctx, 0, 2);
  Tensor& out = ctx.output(0, in[0]->dtype, broadcast_inputs(node, in));
  // The type_identity argument is empty and only carries the type T, from which the lambda's
  // template parameter is deduced.
  visit_numeric(node, in[0]->dtype, [&]<typename T>(std::type_identity<T>) {
    const Tensor &a = *in[0], &b = *in[1];
    if constexpr (kOp == Arith::kAdd) {
      binary_map<T, T, T>(a, b, out, [](T x, T y) { return wrap_add(x, y); });
    } else if constexpr (kOp == Arith::kSub) {
      binary_map<T, T, T>(a, b, out, [](T x, T y) { return wrap_sub(x, y); });
    } else if constexpr (kOp == Arith::kMul) {
      binary_map<T, T, T>(a, b, out, [](T x, T y) { return wrap_mul(x, y); });
    } else {
      if constexpr (std::is_integral_v<T>) {
        // Division runs inside loops that must not throw, so zeros have to be found beforehand. An
        // empty result divides nothing, and a zero in B is then no error: A [0, 3] with B [3]
        // passes whatever B holds.
        if (out.size() > 0) check_no_zero<T>(node, b);
      }
      binary_map<T, T, T>(a, b, out, [](T x, T y) { return divide(x, y); });
    }
  });
}

// Python's remainder, with the divisor's sign (fmod=0), or C's, with the
// dividend's (fmod=1); b != 0.
template <typename T>
T remainder(T a, T b, bool c_style) {
  if constexpr (std::is_floating_point_v<T>) {
    // std::fmod takes the dividend's sign whatever c_style says. mod_kernel lets floating-point
    // inputs through only with fmod=1, so c_style is true whenever this runs.
    return std::fmod(a, b);
  } else if constexpr (std::is_unsigned_v<T>) {
    return a % b;
  } else {
    // The smallest int32 or int64 % -1 is undefined in C++ because the matching quotient
    // overflows. The remainder by -1 is 0 for every a, so no % is needed.
    if (b == -1) return 0;
    T r = static_cast<T>(a % b);
    // C++ gives the remainder the dividend's sign. Where that differs from b's, adding b once
    // moves it to the divisor's side: -7 % 3 is -1 and becomes 2, 7 % -3 is 1 and becomes -2. The
    // signs differ, so the sum cannot overflow, and a remainder of 0 must stay as it is.
    if (!c_style && r != 0 && (r < 0) != (b < 0)) r = static_cast<T>(r + b);
    return r;
  }
}

std::string check_mod(const Node& node, const Graph& graph) {
  const int64_t fmod = node.i("fmod", 0);
  if (fmod != 0 && fmod != 1) {
    return "fmod=" + std::to_string(fmod) + " is neither 0 nor 1";
  }
  // The graph may not know the input or its element type. The node then passes this check, and
  // mod_kernel decides from the actual tensor.
  const TensorInfo* in =
      node.has_input(0) ? graph.find(node.inputs[0]) : nullptr;
  if (fmod == 0 && in != nullptr && in->dtype && is_float(*in->dtype)) {
    return "fmod=0 on " + std::string(dtype_name(*in->dtype)) +
           " input; a floating-point Mod needs fmod=1";
  }
  return "";
}

// The attribute and type tests of check_mod are made again here, because the check lets through a
// node whose input type the graph does not know. They come before the output is requested.
void mod_kernel(KernelContext& ctx) {
  const Node& node = ctx.node();
  const std::vector<const Tensor*> in = same_type_inputs(ctx, 0, 2);
  const int64_t fmod = node.i("fmod", 0);
  if (fmod != 0 && fmod != 1) {
    throw node_error(node,
                     "fmod=" + std::to_string(fmod) + " is neither 0 nor 1");
  }
  if (fmod == 0 && is_float(in[0]->dtype)) {
    throw node_error(node, "fmod=0 on " +
                               std::string(dtype_name(in[0]->dtype)) +
                               " input; a floating-point Mod needs fmod=1");
  }
  Tensor& out = ctx.output(0, in[0]->dtype, broadcast_inputs(node, in));
  visit_numeric(node, in[0]->dtype, [&]<typename T>(std::type_identity<T>) {
    if constexpr (std::is_integral_v<T>) {
      // An integer % 0 is undefined in C++, and remainder relies on b being nonzero, so the
      // divisor is scanned before the loops start. As in division, an empty result skips the scan.
      if (out.size() > 0) check_no_zero<T>(node, *in[1]);
    }
    const bool c_style = fmod == 1;
    binary_map<T, T, T>(*in[0], *in[1], out, [c_style](T x, T y) {
      return remainder(x, y, c_style);
    });
  });
}

// An integer raised to an integer power, wrapping around as numpy does.
// A negative power gives the integer part of the real result.
template <typename T, typename E>
T int_pow(const Node& node, T base, E exponent) {
  if constexpr (std::is_signed_v<E>) {
    // A negative power of an integer is 1 over a whole number, so its integer part is 0 unless the
    // base is 1 or -1: 2 to the -1 is 0.5 and gives 0. A base of 0 would divide by zero, so it is
    // refused first.
    if (exponent < 0) {
      if (base == 0) {
        throw node_error(
            node, "0 raised to the negative power " + std::to_string(exponent));
      }
      if (base == 1) return 1;
      if constexpr (std::is_signed_v<T>) {
        // For an odd negative exponent, exponent % 2 is -1 and not 1, which is why the test
        // compares with 0.
        if (base == -1) return (exponent % 2 == 0) ? 1 : -1;
      }
      return 0;
    }
  }
  using W = Wrapping<T>;
  // Square and multiply: `square` runs through the base to the powers 1, 2, 4, 8, and `result`
  // takes in those whose bit is set in the exponent. For 3 to the 5 (binary 101), result becomes
  // 3, stays 3 while square goes from 9 to 81, then becomes 243. The products are cast back to W
  // at each step so that they wrap around in the width of T.
  W result = 1, square = static_cast<W>(base);
  // Negative exponents have returned or thrown by now, so the cast to unsigned keeps the value.
  // The loop runs at most once per bit of E, however large the power.
  for (auto e = static_cast<std::make_unsigned_t<E>>(exponent); e != 0;
       e >>= 1) {
    if (e & 1) result = static_cast<W>(result * square);
    square = static_cast<W>(square * square);
  }
  return static_cast<T>(result);
}

// The integer part of `value`, which must fit in T.
template <typename T>
T to_integer(const Node& node, double value) {
  // 2^(digits) is exact in double; T's range is [min, 2^digits).
  constexpr double kLimit = 2.0 * (std::numeric_limits<T>::max() / 2 + 1);
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, so the test has
  // to precede the cast. It is written as a negation because NaN fails both comparisons and is
  // refused that way too. For int32, 10 to the 10.5 is about 3.16e10, above the limit of
  // 2147483648.
  if (!(value > static_cast<double>(std::numeric_limits<T>::min()) - 1.0 &&
        value < kLimit)) {
    throw node_error(node, "the power " + std::to_string(value) +
                               " does not fit in " +
                               std::string(dtype_name(dtype_of<T>())));
  }
  // The cast drops the fraction toward zero: 2 to the 2.5 is about 5.66 and gives 5.
  return static_cast<T>(value);
}

// The two inputs may differ in type here. The output takes the base's type T and the exponent
// keeps its own type E, hence the two nested visits and no call to same_type_inputs.
void pow_kernel(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& base = required_input(ctx, 0);
  const Tensor& exponent = required_input(ctx, 1);
  const DType type = base.dtype;
  // Only the base is held to these four types; the exponent may have other numeric types, such as
  // uint8.
  if (type != DType::kFloat32 && type != DType::kFloat64 &&
      type != DType::kInt32 && type != DType::kInt64) {
    throw unsupported_type(node, type);
  }
  Tensor& out = ctx.output(0, type, broadcast_inputs(node, {&base, &exponent}));
  visit_numeric(node, type, [&]<typename T>(std::type_identity<T>) {
    visit_numeric(node, exponent.dtype, [&]<typename E>(std::type_identity<E>) {
      if constexpr (std::is_floating_point_v<T>) {
        // std::pow does not throw, so floating-point bases can use binary_map. A negative base
        // with a fractional exponent gives NaN.
        binary_map<T, E, T>(base, exponent, out, [](T x, E y) {
          return static_cast<T>(
              std::pow(static_cast<double>(x), static_cast<double>(y)));
        });
      } else {
        const T* b = static_cast<const T*>(base.data);
        const E* e = static_cast<const E*>(exponent.data);
        T* o = static_cast<T*>(out.data);
        // int_pow and to_integer may throw at one element, which the loops of binary_map forbid.
        // This walk goes element by element, with at[0] and at[1] the places in the base and the
        // exponent that belong to output i.
        for_each_broadcast<2>(out.shape, {base.shape, exponent.shape},
                              [&](int64_t i, const std::array<int64_t, 2>& at) {
                                // A real exponent goes through double and must fit in T, whereas
                                // an integer exponent stays in integer arithmetic and wraps: 3 to
                                // the 40 is too large for int64, yet int_pow returns its wrapped
                                // value where to_integer would throw.
                                if constexpr (std::is_floating_point_v<E>) {
                                  o[i] = to_integer<T>(
                                      node,
                                      std::pow(static_cast<double>(b[at[0]]),
                                               static_cast<double>(e[at[1]])));
                                } else {
                                  o[i] = int_pow(node, b[at[0]], e[at[1]]);
                                }
                              });
      }
    });
  });
}

// Only the direction is tested; the element type is left to the registered type list and to
// bitshift_kernel.
std::string check_bitshift(const Node& node, const Graph&) {
  const std::string direction = node.s("direction", "");
  if (direction != "LEFT" && direction != "RIGHT") {
    return "direction '" + direction + "' is neither LEFT nor RIGHT";
  }
  return "";
}

void bitshift_kernel(KernelContext& ctx) {
  const Node& node = ctx.node();
  const std::vector<const Tensor*> in = same_type_inputs(ctx, 0, 2);
  const std::string direction = node.s("direction", "");
  if (direction != "LEFT" && direction != "RIGHT") {
    throw node_error(node,
                     "direction '" + direction + "' is neither LEFT nor RIGHT");
  }
  // The direction is settled once, outside the loops, so each of the two lambdas below shifts one
  // way without a test per element.
  const bool left = direction == "LEFT";
  Tensor& out = ctx.output(0, in[0]->dtype, broadcast_inputs(node, in));
  visit_integer(node, in[0]->dtype, [&]<typename T>(std::type_identity<T>) {
    // Signed types are refused at run time, and the if constexpr keeps the shifts from being
    // compiled for them.
    if constexpr (!std::is_unsigned_v<T>) {
      throw unsupported_type(node, in[0]->dtype);
    } else {
      // A shift by the width or more leaves no bits.
      constexpr T kBits = sizeof(T) * 8;
      if (left) {
        binary_map<T, T, T>(*in[0], *in[1], out, [](T x, T y) {
          // Shifting by the width or more is undefined in C++, so y is compared first. The cast
          // back to T drops the bits above a narrow type: in uint8, 255 shifted left by 1 is 510
          // and becomes 254.
          return y >= kBits ? T{0} : static_cast<T>(Wrapping<T>(x) << y);
        });
      } else {
        binary_map<T, T, T>(*in[0], *in[1], out, [](T x, T y) {
          return y >= kBits ? T{0} : static_cast<T>(x >> y);
        });
      }
    }
  });
}

// kSum and kMean fold with the same addition; kMean then divides the total by the number of
// inputs.
enum class Fold { kMax, kMin, kSum, kMean };

// The larger or smaller of two values; NaN wins, as in numpy.
template <typename T>
T larger(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    // a != a holds only for NaN, so a NaN in a is returned. If b is the NaN, both tests are false
    // and b is returned. With a > b alone, a = NaN and b = 1 would give 1.
    return (a > b || a != a) ? a : b;
  } else {
    return a > b ? a : b;
  }
}

// The mirror image of larger, with the same NaN test: a = 1 and b = NaN fails both tests and
// returns b.
template <typename T>
T smaller(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return (a < b || a != a) ? a : b;
  } else {
    return a < b ? a : b;
  }
}

// Folds any number of broadcast inputs from the first to the last.
template <Fold kOp>
void fold_kernel(KernelContext& ctx) {
  const Node& node = ctx.node();
  const size_t n = ctx.input_count();
  if (n == 0) throw node_error(node, "needs at least one input");
  const std::vector<const Tensor*> in = same_type_inputs(ctx, 0, n);
  // The shapes of all n inputs are broadcast together, so the output has its final shape before
  // the first pair is folded.
  Tensor& out = ctx.output(0, in[0]->dtype, broadcast_inputs(node, in));
  visit_numeric(node, in[0]->dtype, [&]<typename T>(std::type_identity<T>) {
    auto op = [](T x, T y) {
      if constexpr (kOp == Fold::kMax)
        return larger(x, y);
      else if constexpr (kOp == Fold::kMin)
        return smaller(x, y);
      else
        return wrap_add(x, y);
    };
    if (n == 1) {
      // A single input has no partner to fold with and is copied as it is. memcpy requires valid
      // pointers even for 0 bytes, hence the test.
      if (out.byte_count() > 0)
        std::memcpy(out.data, in[0]->data, out.byte_count());
    } else {
      binary_map<T, T, T>(*in[0], *in[1], out, op);
      // The output holds the running result and is also the left operand, which binary_map allows.
      // It already has the full shape, so each element is read only at the place where it is
      // written. With inputs [3, 1], [1, 4] and [4], the first two fill a [3, 4] output and the
      // third is then folded in.
      for (size_t k = 2; k < n; ++k) binary_map<T, T, T>(out, *in[k], out, op);
    }
    if constexpr (kOp == Fold::kMean) {
      T* o = static_cast<T*>(out.data);
      const T count = static_cast<T>(n);
      const int64_t size = out.size();
      for (int64_t i = 0; i < size; ++i) o[i] /= count;
    }
  });
}

// The context of a node with input 1 replaced by `b`; everything else is
// the node's own.
class ReplacedB final : public KernelContext {
 public:
  ReplacedB(KernelContext& ctx, const Tensor& b) : ctx_(ctx), b_(b) {}

  const Node& node() const override { return ctx_.node(); }
  size_t input_count() const override { return ctx_.input_count(); }
  const Tensor* input(size_t k) const override {
    return k == 1 ? &b_ : ctx_.input(k);
  }
  size_t output_count() const override { return ctx_.output_count(); }
  // Requests for outputs go to the wrapped context, so the kernel writes straight into the node's
  // own output.
  Tensor& output(size_t k, DType dtype, const Shape& shape) override {
    return ctx_.output(k, dtype, shape);
  }
  int threads() const override { return ctx_.threads(); }
  void* scratchpad(size_t bytes) override { return ctx_.scratchpad(bytes); }

 private:
  // Both members are references, so the context and the tensor must outlive this object;
  // legacy_broadcast uses it for a single kernel call.
  KernelContext& ctx_;
  const Tensor& b_;
};

// B's shape read with A's rank, before opset 7: with broadcast=0 the two
// shapes are equal; with broadcast=1 a B of one element is a scalar, and
// any other B lines up with A's dimensions from `axis` (by default so
// that it ends where A does), each dimension equal to A's or 1.
Shape legacy_b_shape(const Node& node, const Shape& a, const Shape& b) {
  if (node.i("broadcast", 0) == 0) {
    if (a != b) {
      throw node_error(node, "A " + shape_text(a) + " and B " + shape_text(b) +
                                 " differ and broadcast is 0");
    }
    return b;
  }
  const int64_t rank = static_cast<int64_t>(a.size());
  const int64_t b_rank = static_cast<int64_t>(b.size());
  // An empty shape is a scalar. A B [1, 1] against A [2, 3, 4, 5] ends here, with or without an
  // axis. A B of higher rank than A goes on and fails the range test below.
  if (b_rank <= rank && element_count(b) == 1) return Shape{};
  // A given axis may count from the end: -2 with rank 3 is 1. The default turns negative when B
  // has more dimensions than A, as with A [3] and B [2, 3], where it is -1.
  const int64_t axis = node.has("axis")
                           ? normalize_axis(node, node.i("axis", 0), rank)
                           : rank - b_rank;
  const auto misfit = [&]() {
    return node_error(node, "B " + shape_text(b) + " does not broadcast to A " +
                                shape_text(a) + " from axis " +
                                std::to_string(axis));
  };
  // This test comes before the loop because it keeps axis + k within A's dimensions.
  if (axis < 0 || axis + b_rank > rank) throw misfit();
  // Dimensions that B does not cover stay 1, which ordinary broadcasting then stretches: B [3, 4]
  // at axis 1 of A [2, 3, 4, 5] becomes [1, 3, 4, 1].
  Shape aligned(a.size(), 1);
  for (int64_t k = 0; k < b_rank; ++k) {
    // Only B is ever stretched. A dimension of 1 in A against 3 in B is a misfit, so the result
    // keeps A's shape.
    if (b[k] != a[axis + k] && b[k] != 1) throw misfit();
    aligned[axis + k] = b[k];
  }
  return aligned;
}

// `kernel` run with B broadcast as before opset 7.
template <ReferenceKernel kKernel>
void legacy_broadcast(KernelContext& ctx) {
  const Tensor& a = required_input(ctx, 0);
  // A copy, so that the shape can be rewritten while the node's own input keeps its shape. Adding
  // or dropping dimensions of 1 leaves the order of the elements unchanged, so the data needs no
  // rearranging.
  Tensor b = required_input(ctx, 1);
  b.shape = legacy_b_shape(ctx.node(), a.shape, b.shape);
  ReplacedB aligned(ctx, b);
  kKernel(aligned);
}

}  // namespace

// Add, Sub, Mul, Div and Pow have two entries each, one ending at opset 6 and one starting at 7;
// the ranges must meet without a gap for lookups to succeed at every opset. An entry without
// `until` has no upper end.
void register_binary(Registry& r) {
  r.add({.op = "Add",
         .since = 1,
         .until = 6,
         .types = kNumericTypes,
         .reference = legacy_broadcast<arith_kernel<Arith::kAdd>>});
  r.add({.op = "Sub",
         .since = 1,
         .until = 6,
         .types = kNumericTypes,
         .reference = legacy_broadcast<arith_kernel<Arith::kSub>>});
  r.add({.op = "Mul",
         .since = 1,
         .until = 6,
         .types = kNumericTypes,
         .reference = legacy_broadcast<arith_kernel<Arith::kMul>>});
  r.add({.op = "Div",
         .since = 1,
         .until = 6,
         .types = kNumericTypes,
         .reference = legacy_broadcast<arith_kernel<Arith::kDiv>>});
  r.add({.op = "Pow",
         .since = 1,
         .until = 6,
         .types = kFloatTypes,
         .reference = legacy_broadcast<pow_kernel>});
  r.add({.op = "Add",
         .since = 7,
         .types = kNumericTypes,
         .reference = arith_kernel<Arith::kAdd>});
  r.add({.op = "Sub",
         .since = 7,
         .types = kNumericTypes,
         .reference = arith_kernel<Arith::kSub>});
  r.add({.op = "Mul",
         .since = 7,
         .types = kNumericTypes,
         .reference = arith_kernel<Arith::kMul>});
  r.add({.op = "Div",
         .since = 7,
         .types = kNumericTypes,
         .reference = arith_kernel<Arith::kDiv>});
  // These are the base types that pow_kernel accepts, so the two lists have to change together.
  r.add({.op = "Pow",
         .since = 7,
         .types = {DType::kFloat32, DType::kFloat64, DType::kInt32,
                   DType::kInt64},
         .reference = pow_kernel});
  r.add({.op = "Mod",
         .since = 10,
         .types = kNumericTypes,
         .check = check_mod,
         .reference = mod_kernel});
  r.add(
      {.op = "BitShift",
       .since = 11,
       .types = {DType::kUInt8, DType::kUInt16, DType::kUInt32, DType::kUInt64},
       .check = check_bitshift,
       .reference = bitshift_kernel});
  // From opset 8 the variadic operators broadcast; before it their inputs
  // have one shape, which broadcasting leaves as it is.
  r.add({.op = "Max",
         .since = 6,
         .types = kNumericTypes,
         .reference = fold_kernel<Fold::kMax>});
  r.add({.op = "Min",
         .since = 6,
         .types = kNumericTypes,
         .reference = fold_kernel<Fold::kMin>});
  r.add({.op = "Sum",
         .since = 6,
         .types = kFloatTypes,
         .reference = fold_kernel<Fold::kSum>});
  r.add({.op = "Mean",
         .since = 6,
         .types = kFloatTypes,
         .reference = fold_kernel<Fold::kMean>});
}

}  // namespace zorv::engine::ops
