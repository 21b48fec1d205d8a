// Reductions over a set of axes (ReduceSum, ReduceMean, ...) and the index
// of the extreme along one axis (ArgMax, ArgMin).
//
// Floating-point reductions accumulate in double. Integer sums and
// products wrap as the element type does; results that are real-valued
// (mean, L2, logarithms) are truncated toward zero and clamped into the
// element type's range. A reduction over no elements gives its identity:
// 0 for sums, 1 for products, -inf (or the type's lowest value) for max,
// +inf (or the highest) for min, NaN for the mean of floats.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/ops/dispatch.h"
#include "engine/ops/families.h"
#include "engine/ops/node_args.h"
#include "engine/ops/reduce_axes.h"

namespace zorv::engine::ops {

namespace {

// Calls f(std::type_identity<T>{}) with T the C++ type of `dtype`, for
// the types reductions take.
template <typename F>
void on_type(const Node& node, DType dtype, F&& f) {
  dispatch<float, double, int32_t, int64_t, int8_t, uint8_t>(node, dtype, f);
}

const std::vector<DType> kReduceTypes = {DType::kFloat32, DType::kFloat64,
                                         DType::kInt32,   DType::kInt64,
                                         DType::kInt8,    DType::kUInt8};

// `v` as T: for an integer T truncated toward zero and clamped into range,
// NaN giving 0.
template <typename T>
T from_real(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<T>::lowest())) {
      return std::numeric_limits<T>::lowest();
    }
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) {
      return std::numeric_limits<T>::max();
    }
    return static_cast<T>(v);
  }
}

enum class Kind {
  kSum, kMean, kMax, kMin, kProd, kL1, kL2, kLogSum, kLogSumExp, kSumSquare
};

// The reduction of the elements of `x` at `base + inner[k]`.
template <Kind K, typename T>
T reduce_one(const T* x, int64_t base, const std::vector<int64_t>& inner) {
  if constexpr (K == Kind::kMax || K == Kind::kMin) {
    constexpr bool kMax = K == Kind::kMax;
    T acc;
    if constexpr (std::is_floating_point_v<T>) {
      acc = kMax ? -std::numeric_limits<T>::infinity()
                 : std::numeric_limits<T>::infinity();
    } else {
      acc = kMax ? std::numeric_limits<T>::lowest()
                 : std::numeric_limits<T>::max();
    }
    for (int64_t o : inner) {
      const T v = x[base + o];
      if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return v;
      }
      if (kMax ? v > acc : v < acc) acc = v;
    }
    return acc;
  } else if constexpr (std::is_floating_point_v<T> || K == Kind::kMean ||
                       K == Kind::kL2 || K == Kind::kLogSum ||
                       K == Kind::kLogSumExp) {
    double acc = K == Kind::kProd ? 1.0 : 0.0;
    double top = 0;
    if constexpr (K == Kind::kLogSumExp) {
      top = -std::numeric_limits<double>::infinity();
      for (int64_t o : inner) {
        top = std::max(top, static_cast<double>(x[base + o]));
      }
      if (std::isinf(top)) return from_real<T>(top);
    }
    for (int64_t o : inner) {
      const double v = static_cast<double>(x[base + o]);
      switch (K) {
        case Kind::kProd: acc *= v; break;
        case Kind::kL1: acc += std::abs(v); break;
        case Kind::kL2:
        case Kind::kSumSquare: acc += v * v; break;
        case Kind::kLogSumExp: acc += std::exp(v - top); break;
        default: acc += v; break;
      }
    }
    switch (K) {
      case Kind::kMean: acc /= static_cast<double>(inner.size()); break;
      case Kind::kL2: acc = std::sqrt(acc); break;
      case Kind::kLogSum: acc = std::log(acc); break;
      case Kind::kLogSumExp: acc = std::log(acc) + top; break;
      default: break;
    }
    return from_real<T>(acc);
  } else {
    // Integer sums and products wrap, computed unsigned to stay defined.
    using U = std::make_unsigned_t<T>;
    U acc = K == Kind::kProd ? 1 : 0;
    for (int64_t o : inner) {
      const T v = x[base + o];
      const U u = static_cast<U>(v);
      switch (K) {
        case Kind::kProd: acc = static_cast<U>(acc * u); break;
        case Kind::kL1:
          acc = static_cast<U>(acc + (v < 0 ? static_cast<U>(U{0} - u) : u));
          break;
        case Kind::kSumSquare: acc = static_cast<U>(acc + u * u); break;
        default: acc = static_cast<U>(acc + u); break;
      }
    }
    return static_cast<T>(acc);
  }
}

// The axes to reduce as a mask over the input's axes, from the `axes`
// attribute or, from `input_since` on, the second input; nothing when the
// node asks for no reduction at all.
std::optional<std::vector<bool>> reduced_axes(KernelContext& ctx, size_t rank,
                               int input_since) {
  const Node& node = ctx.node();
  std::vector<int64_t> axes;
  if (node.opset >= input_since) {
    if (const Tensor* t = ctx.input(1)) {
      if (t->rank() > 1) fail(node, "axes must be a 1-D tensor");
      const int64_t* p = t->as<int64_t>();
      axes.assign(p, p + t->size());
    }
  } else {
    axes = node.ints("axes");
  }
  if (axes.empty()) {
    if (node.opset >= input_since && node.i("noop_with_empty_axes", 0) != 0) {
      return std::nullopt;
    }
    return std::vector<bool>(rank, true);
  }
  std::vector<bool> mask(rank, false);
  for (int64_t a : axes) {
    const int64_t k = normalize_axis(node, a, rank);
    if (mask[k]) fail(node, "axis " + std::to_string(a) + " is repeated");
    mask[k] = true;
  }
  return mask;
}

template <Kind K, int kInputSince>
void reduce_kernel(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = *ctx.input(0);
  const std::optional<std::vector<bool>> axes =
      reduced_axes(ctx, x.rank(), kInputSince);
  if (!axes) {
    Tensor& y = ctx.output(0, x.dtype, x.shape);
    if (x.byte_count() > 0) std::memcpy(y.data, x.data, x.byte_count());
    return;
  }
  const std::vector<bool>& mask = *axes;
  const bool keepdims = node.i("keepdims", 1) != 0;
  Shape out;
  std::vector<bool> kept(mask.size());
  for (size_t a = 0; a < x.rank(); ++a) {
    kept[a] = !mask[a];
    if (!mask[a]) out.push_back(x.shape[a]);
    else if (keepdims) out.push_back(1);
  }
  Tensor& y = ctx.output(0, x.dtype, out);
  const std::vector<int64_t> outer = offsets_over(x.shape, kept);
  if (y.size() == 0) return;
  const std::vector<int64_t> inner = offsets_over(x.shape, mask);
  on_type(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* px = x.as<T>();
    T* py = y.as<T>();
    for (size_t i = 0; i < outer.size(); ++i) {
      py[i] = reduce_one<K, T>(px, outer[i], inner);
    }
  });
}

// ArgMax (kMax) and ArgMin: the first (or with select_last_index the last)
// position of the extreme along `axis`. NaN counts as the extreme, as in
// numpy.
template <bool kMax>
void arg_kernel(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = *ctx.input(0);
  if (x.rank() == 0) fail(node, "the input is a scalar");
  const size_t axis =
      static_cast<size_t>(normalize_axis(node, node.i("axis", 0), x.rank()));
  const bool keepdims = node.i("keepdims", 1) != 0;
  const bool last = node.opset >= 12 && node.i("select_last_index", 0) != 0;
  const int64_t n = x.shape[axis];
  Shape out = x.shape;
  if (keepdims) out[axis] = 1;
  else out.erase(out.begin() + static_cast<ptrdiff_t>(axis));
  Tensor& y = ctx.output(0, DType::kInt64, out);
  if (y.size() == 0) return;
  if (n == 0) fail(node, "argument of an empty axis " + std::to_string(axis));
  int64_t inner = 1;
  for (size_t a = axis + 1; a < x.rank(); ++a) inner *= x.shape[a];
  const int64_t outer = y.size() / inner;
  int64_t* py = y.as<int64_t>();
  on_type(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* px = x.as<T>();
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t i = 0; i < inner; ++i) {
        const T* p = px + o * n * inner + i;
        int64_t best = 0;
        for (int64_t j = 1; j < n; ++j) {
          const T v = p[j * inner], b = p[best * inner];
          bool take;
          if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(b)) {
              take = last && std::isnan(v);
            } else if (std::isnan(v)) {
              take = true;
            } else {
              take = kMax ? (last ? v >= b : v > b) : (last ? v <= b : v < b);
            }
          } else {
            take = kMax ? (last ? v >= b : v > b) : (last ? v <= b : v < b);
          }
          if (take) best = j;
        }
        py[o * inner + i] = best;
      }
    }
  });
}

template <Kind K, int kInputSince>
void add_reduce(Registry& r, const std::string& op) {
  r.add({.domain = "", .op = op, .since = 1, .until = kLatestOpset,
         .types = kReduceTypes, .reference = reduce_kernel<K, kInputSince>});
}

}  // namespace

void register_reduce(Registry& r) {
  add_reduce<Kind::kSum, 13>(r, "ReduceSum");
  add_reduce<Kind::kMean, 18>(r, "ReduceMean");
  add_reduce<Kind::kMax, 18>(r, "ReduceMax");
  add_reduce<Kind::kMin, 18>(r, "ReduceMin");
  add_reduce<Kind::kProd, 18>(r, "ReduceProd");
  add_reduce<Kind::kL1, 18>(r, "ReduceL1");
  add_reduce<Kind::kL2, 18>(r, "ReduceL2");
  add_reduce<Kind::kLogSum, 18>(r, "ReduceLogSum");
  add_reduce<Kind::kLogSumExp, 18>(r, "ReduceLogSumExp");
  add_reduce<Kind::kSumSquare, 18>(r, "ReduceSumSquare");
  r.add({.domain = "", .op = "ArgMax", .since = 1, .until = kLatestOpset,
         .types = kReduceTypes, .reference = arg_kernel<true>});
  r.add({.domain = "", .op = "ArgMin", .since = 1, .until = kLatestOpset,
         .types = kReduceTypes, .reference = arg_kernel<false>});
}

}  // namespace zorv::engine::ops
