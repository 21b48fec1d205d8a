// Generator operators: Constant, ConstantOfShape, Range, EyeLike and
// OneHot. Their outputs are made from attributes and a few scalars; the
// large inputs they read (OneHot's indices) are read once, element by
// element.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/ops/families.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

namespace {

// Calls f(T{}) with T the C++ type of a real numeric `dtype` (bool read as
// uint8_t); throws Error naming the node for any other type.
template <typename F>
void visit_real(const Node& node, DType dtype, const std::string& what, F&& f) {
  // The argument passed to f carries only a type; its value is always zero, and callers use
  // decltype on it. Half-precision and complex types end in the default branch.
  switch (dtype) {
    case DType::kBool:
    case DType::kUInt8: return f(uint8_t{});
    case DType::kInt8: return f(int8_t{});
    case DType::kInt16: return f(int16_t{});
    case DType::kUInt16: return f(uint16_t{});
    case DType::kInt32: return f(int32_t{});
    case DType::kUInt32: return f(uint32_t{});
    case DType::kInt64: return f(int64_t{});
    case DType::kUInt64: return f(uint64_t{});
    case DType::kFloat32: return f(float{});
    case DType::kFloat64: return f(double{});
    default:
      fail(node, what + " of " + std::string(dtype_name(dtype)) +
                     " is not supported");
  }
}

// Element `k` of `t`, of type T, read without assuming alignment.
template <typename T>
T element(const Tensor& t, int64_t k) {
  // k is not checked here, so callers must keep it below t.size().
  T v;
  std::memcpy(&v, static_cast<const std::byte*>(t.data) + k * sizeof(T),
              sizeof(T));
  return v;
}

// `v` truncated toward zero when it is an integer within ±2^62, else
// nothing: no float-to-int conversion is left undefined.
template <typename T>
std::optional<int64_t> as_int(T v) {
  constexpr double kLimit = 4611686018427387904.0;  // 2^62
  if constexpr (std::is_floating_point_v<T>) {
    // Written as a negated range test so that NaN, which fails both comparisons, also returns
    // nothing. A value such as 2.7 passes and becomes 2, and -0.5 becomes 0.
    if (!(v > -kLimit && v < kLimit)) return std::nullopt;
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    if (v > static_cast<uint64_t>(kLimit)) return std::nullopt;
    return static_cast<int64_t>(v);
  } else {
    // The remaining types that visit_real hands out all fit in int64_t, so no limit is needed.
    return static_cast<int64_t>(v);
  }
}

// Writes `count` copies of the `size` bytes at `value` to `dst`.
void fill(std::byte* dst, int64_t count, const std::byte* value, size_t size) {
  // Without this return the first copy below would write one element into an output that has none.
  if (count == 0) return;
  std::memcpy(dst, value, size);
  const size_t total = static_cast<size_t>(count) * size;
  // Copies the filled prefix onto the space after it, so the prefix doubles each time and source
  // and target never overlap. For 5 elements of 4 bytes, done goes 4, 8, 16, and the last step
  // copies just the 4 bytes left to reach 20.
  for (size_t done = size; done < total;) {
    const size_t n = std::min(done, total - done);
    std::memcpy(dst + done, dst, n);
    done += n;
  }
}

// Returns the reason for refusing the node, or an empty string to accept it. The number of value
// attributes is not looked at here; the kernel counts them when it runs.
std::string check_constant(const Node& node, const Graph&) {
  for (const char* attr : {"sparse_value", "value_string", "value_strings"}) {
    if (node.has(attr)) {
      return std::string("attribute '") + attr + "' is not supported";
    }
  }
  return "";
}

void constant(KernelContext& ctx) {
  const Node& node = ctx.node();
  // The sparse and string attributes are counted too, so a node that mixes one of them with a
  // supported value fails on the count.
  int given = 0;
  for (const char* attr : {"value", "value_float", "value_floats", "value_int",
                           "value_ints", "sparse_value", "value_string",
                           "value_strings"}) {
    given += node.has(attr) ? 1 : 0;
  }
  if (given != 1) {
    fail(node, "exactly one value attribute is needed, " +
                   std::to_string(given) + " given");
  }
  NdArray value;
  if (const auto t = node.tensor("value")) {
    value = to_array(t->view);
  } else if (node.has("value_float")) {
    value = NdArray::scalar<float>(node.f("value_float", 0));
  } else if (node.has("value_floats")) {
    const std::vector<float> v = node.floats("value_floats");
    value = NdArray::from<float>({static_cast<int64_t>(v.size())}, v);
  } else if (node.has("value_int")) {
    value = NdArray::scalar<int64_t>(node.i("value_int", 0));
  } else if (node.has("value_ints")) {
    const std::vector<int64_t> v = node.ints("value_ints");
    value = NdArray::from<int64_t>({static_cast<int64_t>(v.size())}, v);
  } else {
    // Reached when the single attribute given is a sparse or string one.
    fail(node, "sparse and string values are not supported");
  }
  Tensor& y = ctx.output(0, value.dtype(), value.shape());
  // An empty constant still gets its output shape above, but memcpy needs valid pointers even for
  // zero bytes, so the copy is skipped.
  if (!value.bytes().empty()) {
    std::memcpy(y.data, value.bytes().data(), value.bytes().size());
  }
}

void constant_of_shape(KernelContext& ctx) {
  const Node& node = ctx.node();
  const std::vector<int64_t> shape =
      int_values(node, required_input(ctx, 0, "input"), "shape");
  for (int64_t d : shape) {
    // Zero entries are allowed: the output is then empty and fill returns without writing.
    if (d < 0) fail(node, "shape " + shape_text(shape) + " has a negative entry");
  }
  // Without a value attribute the output is float32 zeros; with one, the attribute sets both the
  // type and the fill value.
  NdArray value = NdArray::scalar<float>(0);
  if (const auto t = node.tensor("value")) {
    if (t->view.size() != 1) {
      fail(node, "value of shape " + shape_text(t->view.shape) +
                     " is not a single value");
    }
    value = to_array(t->view);
  }
  Tensor& y = ctx.output(0, value.dtype(), shape);
  fill(static_cast<std::byte*>(y.data), y.size(), value.bytes().data(),
       value.bytes().size());
}

template <typename T>
void range_of(KernelContext& ctx) {
  const Node& node = ctx.node();
  const char* names[] = {"start", "limit", "delta"};
  T v[3];
  // All three inputs must hold one element of type T. Since range picks T from start, a type
  // mismatch can only come from limit or delta.
  for (size_t k = 0; k < 3; ++k) {
    const Tensor& t = required_input(ctx, k, names[k]);
    if (t.dtype != dtype_of<T>() || t.size() != 1) {
      fail(node, std::string(names[k]) + " is " +
                     std::string(dtype_name(t.dtype)) + " of shape " +
                     shape_text(t.shape) + ", not one " +
                     std::string(dtype_name(dtype_of<T>())));
    }
    v[k] = element<T>(t, 0);
  }
  const T start = v[0], limit = v[1], delta = v[2];
  // Must come before the length is computed, as both branches below divide by delta or its
  // magnitude.
  if (delta == 0) fail(node, "delta is 0");
  int64_t count = 0;
  if constexpr (std::is_floating_point_v<T>) {
    // The limit is excluded, so the length is the quotient rounded up: from 0 to 1 by 0.3 gives 4
    // elements, the last near 0.9.
    const double n = std::ceil(static_cast<double>(limit - start) /
                               static_cast<double>(delta));
    // NaN arises from NaN inputs or from infinity minus infinity, and the upper bound catches
    // infinite quotients; either would make the conversion to int64_t below undefined.
    if (std::isnan(n) || n > 4611686018427387904.0) {
      fail(node, "range from " + std::to_string(start) + " to " +
                     std::to_string(limit) + " by " + std::to_string(delta) +
                     " has no finite length");
    }
    // A delta pointing away from the limit gives a negative quotient and so an empty output, not
    // an error.
    count = n > 0 ? static_cast<int64_t>(n) : 0;
  } else {
    // Distances in unsigned arithmetic: they may exceed int64_t.
    const int64_t s = start, l = limit, d = delta;
    if ((d > 0 && l > s) || (d < 0 && l < s)) {
      const uint64_t span = d > 0 ? static_cast<uint64_t>(l) - static_cast<uint64_t>(s)
                                  : static_cast<uint64_t>(s) - static_cast<uint64_t>(l);
      // Subtracting from zero in unsigned arithmetic gives the magnitude of d even for the lowest
      // int64_t, where -d would overflow.
      const uint64_t step = d > 0 ? static_cast<uint64_t>(d)
                                  : uint64_t{0} - static_cast<uint64_t>(d);
      // Division rounded up without the overflow that adding step - 1 to span could cause. The
      // test above ensures span is at least 1, so span - 1 cannot wrap. From 10 to 3 by -3, span
      // is 7 and step 3, so the count is 6 / 3 + 1 = 3 for the values 10, 7 and 4.
      count = static_cast<int64_t>((span - 1) / step + 1);
    }
  }
  Tensor& y = ctx.output(0, dtype_of<T>(), {count});
  T* out = y.as<T>();
  for (int64_t i = 0; i < count; ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      // Each element is computed from its index and not from the one before, so rounding errors do
      // not build up along the output.
      out[i] = start + static_cast<T>(i) * delta;
    } else {
      // Unsigned products and sums wrap by definition, so a negative delta works without signed
      // overflow: 10 + 2 * -3 comes back as 4.
      out[i] = static_cast<T>(static_cast<int64_t>(
          static_cast<uint64_t>(start) +
          static_cast<uint64_t>(i) * static_cast<uint64_t>(delta)));
    }
  }
}

void range(KernelContext& ctx) {
  const Tensor& start = required_input(ctx, 0, "start");
  // The type of start alone selects the instantiation; range_of then rejects limit or delta of
  // another type.
  switch (start.dtype) {
    case DType::kFloat32: return range_of<float>(ctx);
    case DType::kFloat64: return range_of<double>(ctx);
    case DType::kInt16: return range_of<int16_t>(ctx);
    case DType::kInt32: return range_of<int32_t>(ctx);
    case DType::kInt64: return range_of<int64_t>(ctx);
    default:
      fail(ctx.node(), "start of " + std::string(dtype_name(start.dtype)) +
                           " is not supported");
  }
}

// The bytes of 1 in `dtype`.
std::array<std::byte, 8> one_of(DType dtype) {
  // Starts as all zeros, so the default branch needs to set only the lowest byte of a wider
  // integer.
  std::array<std::byte, 8> one{};
  auto put = [&](auto v) { std::memcpy(one.data(), &v, sizeof v); };
  switch (dtype) {
    case DType::kFloat32: put(1.0f); break;
    case DType::kFloat64: put(1.0); break;
    case DType::kFloat16: put(uint16_t{0x3C00}); break;
    default: one[0] = std::byte{1}; break;  // little-endian integers, bool
  }
  return one;
}

std::string check_eye_like(const Node& node, const Graph&) {
  // A node without the attribute passes, because its output type is taken from the input when the
  // kernel runs.
  if (node.has("dtype") && !dtype_of_code(node.i("dtype", 0))) {
    return "dtype " + std::to_string(node.i("dtype", 0)) + " is not supported";
  }
  return "";
}

void eye_like(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "input");
  if (x.rank() != 2) fail(node, "input of shape " + shape_text(x.shape) + " is not 2-D");
  DType dtype = x.dtype;
  if (node.has("dtype")) {
    const std::optional<DType> d = dtype_of_code(node.i("dtype", 0));
    if (!d) fail(node, "dtype " + std::to_string(node.i("dtype", 0)) + " is not supported");
    dtype = *d;
  } else if (dtype == DType::kComplex64 || dtype == DType::kComplex128) {
    fail(node, "input of " + std::string(dtype_name(dtype)) + " is not supported");
  }
  const int64_t rows = x.shape[0], cols = x.shape[1];
  // Clamping keeps -k and i + k from overflowing for extreme offsets without changing the result.
  // For 3 rows and 4 columns, k = 100 becomes 5, which still puts the diagonal right of the last
  // column.
  const int64_t k = std::clamp<int64_t>(node.i("k", 0), -rows - 1, cols + 1);
  Tensor& y = ctx.output(0, dtype, x.shape);
  std::memset(y.data, 0, y.byte_count());
  const size_t esize = dtype_size(dtype);
  const std::array<std::byte, 8> one = one_of(dtype);
  auto* out = static_cast<std::byte*>(y.data);
  // Starts at the first row whose diagonal column is not negative and stops at the last row or
  // column. In a 3 x 4 output, k = -1 sets (1, 0) and (2, 1), and k = 2 sets (0, 2) and (1, 3).
  for (int64_t i = std::max<int64_t>(0, -k); i < rows && i + k < cols; ++i) {
    std::memcpy(out + (i * cols + i + k) * esize, one.data(), esize);
  }
}

void one_hot(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& indices = required_input(ctx, 0, "indices");
  const Tensor& depth_in = required_input(ctx, 1, "depth");
  const Tensor& values = required_input(ctx, 2, "values");
  if (depth_in.size() != 1) {
    fail(node, "depth of shape " + shape_text(depth_in.shape) +
                   " is not a single value");
  }
  std::optional<int64_t> depth;
  visit_real(node, depth_in.dtype, "depth", [&](auto t) {
    depth = as_int(element<decltype(t)>(depth_in, 0));
  });
  // No value here means depth was NaN or too large to convert. Fractions are truncated first, so
  // 2.7 counts as 2 and 0.5 is refused as 0.
  if (!depth || *depth < 1) fail(node, "depth is not a positive integer");
  if (values.size() != 2) {
    fail(node, "values of shape " + shape_text(values.shape) +
                   " are not [off, on]");
  }
  const int64_t rank = static_cast<int64_t>(indices.rank());
  int64_t axis = node.i("axis", -1);
  // The axis is a position in the output, which has one dimension more than indices, so rank
  // itself is valid and -1 means after the last dimension.
  if (axis < -rank - 1 || axis > rank) {
    fail(node, "axis " + std::to_string(axis) + " is out of range for rank " +
                   std::to_string(rank + 1));
  }
  if (axis < 0) axis += rank + 1;
  Shape shape = indices.shape;
  shape.insert(shape.begin() + axis, *depth);
  Tensor& y = ctx.output(0, values.dtype, shape);
  const size_t esize = dtype_size(values.dtype);
  const auto* off = static_cast<const std::byte*>(values.data);
  const std::byte* on = off + esize;
  auto* out = static_cast<std::byte*>(y.data);
  // Everything is set to the off value first, so the loop below writes only the on elements and
  // can simply skip an index that selects nothing.
  fill(out, y.size(), off, esize);
  // The number of index elements from axis on, which is the distance between neighboring depth
  // positions in the output. It is 0 only when indices is empty, and then the loop that divides by
  // it does not run.
  const int64_t inner =
      element_count(Shape(indices.shape.begin() + axis, indices.shape.end()));
  const int64_t count = indices.size();
  // Before opset 11 a negative index selects nothing; from 11 on, -depth to -1 count back from the
  // end.
  const bool wraps = node.opset >= 11;
  visit_real(node, indices.dtype, "indices", [&](auto t) {
    using T = decltype(t);
    for (int64_t k = 0; k < count; ++k) {
      std::optional<int64_t> index = as_int(element<T>(indices, k));
      if (!index) continue;
      if (*index < 0 && wraps) *index += *depth;
      // An index out of range is not an error; its positions keep the off value.
      if (*index < 0 || *index >= *depth) continue;
      // Splits k around the inserted axis. With indices {2, 3}, axis 1 and depth 4, the output is
      // {2, 4, 3} and inner is 3; k = 5 gives o = 1 and i = 2, so index 1 lands at (1 * 4 + 1) * 3
      // + 2 = 17, which is position (1, 1, 2).
      const int64_t o = k / inner, i = k % inner;
      std::memcpy(out + ((o * *depth + *index) * inner + i) * esize, on, esize);
    }
  });
}

}  // namespace

void register_generate(Registry& r) {
  r.add({.domain = "", .op = "Constant", .since = 1, .until = kLatestOpset,
         .check = check_constant, .reference = constant});
  r.add({.domain = "", .op = "ConstantOfShape", .since = 9,
         .until = kLatestOpset, .reference = constant_of_shape});
  // The types listed must stay in step with the switch in range, which fails on any other.
  r.add({.domain = "", .op = "Range", .since = 11, .until = kLatestOpset,
         .types = {DType::kFloat32, DType::kFloat64, DType::kInt16,
                   DType::kInt32, DType::kInt64},
         .reference = range});
  r.add({.domain = "", .op = "EyeLike", .since = 9, .until = kLatestOpset,
         .check = check_eye_like, .reference = eye_like});
  r.add({.domain = "", .op = "OneHot", .since = 9, .until = kLatestOpset,
         .types = kNumericTypes, .reference = one_hot});
}

}  // namespace zorv::engine::ops
