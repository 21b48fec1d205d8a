// Softmax, LogSoftmax and Hardmax. Before opset 13 the input is read as a
// matrix whose rows are everything from `axis` (default 1) on; from 13 on
// the operators work along the single axis `axis` (default -1). Softmax
// and LogSoftmax subtract each row's maximum first, so large inputs do not
// overflow; Hardmax marks the first maximum of each row.
#include <algorithm>
#include <cmath>
#include <string>

#include "engine/ops/families.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

namespace {

enum class Kind { kSoftmax, kLogSoftmax, kHardmax };

// The input as outer × n × inner, the operator running over the n axis.
struct Rows {
  int64_t outer = 1, n = 1, inner = 1;
};

Rows rows_of(const Node& node, const Shape& shape) {
  const int64_t rank = static_cast<int64_t>(shape.size());
  const bool coerced = node.opset < 13;
  int64_t axis = node.i("axis", coerced ? 1 : -1);
  // Coercion to 2-D also takes axis == rank (rows of one element).
  const int64_t hi = coerced ? rank : rank - 1;
  if (axis < -rank || axis > hi) {
    fail(node, "axis " + std::to_string(axis) + " is out of range for rank " +
                   std::to_string(rank));
  }
  if (axis < 0) axis += rank;
  Rows r;
  for (int64_t a = 0; a < rank; ++a) {
    if (a < axis) r.outer *= shape[a];
    else if (a == axis || coerced) r.n *= shape[a];
    else r.inner *= shape[a];
  }
  return r;
}

template <Kind K, typename T>
void run(const Rows& r, const T* x, T* y) {
  for (int64_t o = 0; o < r.outer; ++o) {
    for (int64_t i = 0; i < r.inner; ++i) {
      const T* px = x + o * r.n * r.inner + i;
      T* py = y + o * r.n * r.inner + i;
      int64_t top = 0;
      for (int64_t j = 1; j < r.n; ++j) {
        if (px[j * r.inner] > px[top * r.inner]) top = j;
      }
      if constexpr (K == Kind::kHardmax) {
        for (int64_t j = 0; j < r.n; ++j) py[j * r.inner] = j == top ? 1 : 0;
      } else {
        const double m = static_cast<double>(px[top * r.inner]);
        double sum = 0;
        for (int64_t j = 0; j < r.n; ++j) {
          sum += std::exp(static_cast<double>(px[j * r.inner]) - m);
        }
        const double log_sum = std::log(sum);
        for (int64_t j = 0; j < r.n; ++j) {
          const double d = static_cast<double>(px[j * r.inner]) - m;
          py[j * r.inner] = static_cast<T>(
              K == Kind::kSoftmax ? std::exp(d) / sum : d - log_sum);
        }
      }
    }
  }
}

template <Kind K>
void softmax_kernel(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = *ctx.input(0);
  const Rows r = rows_of(node, x.shape);
  Tensor& y = ctx.output(0, x.dtype, x.shape);
  if (y.size() == 0) return;
  switch (x.dtype) {
    case DType::kFloat32: return run<K>(r, x.as<float>(), y.as<float>());
    case DType::kFloat64: return run<K>(r, x.as<double>(), y.as<double>());
    default:
      fail(node, "element type " + std::string(dtype_name(x.dtype)) +
                     " is not supported");
  }
}

}  // namespace

void register_softmax(Registry& r) {
  r.add({.domain = "", .op = "Softmax", .since = 1, .until = kLatestOpset,
         .types = kFloatTypes, .reference = softmax_kernel<Kind::kSoftmax>});
  r.add({.domain = "", .op = "LogSoftmax", .since = 1, .until = kLatestOpset,
         .types = kFloatTypes, .reference = softmax_kernel<Kind::kLogSoftmax>});
  r.add({.domain = "", .op = "Hardmax", .since = 1, .until = kLatestOpset,
         .types = kFloatTypes, .reference = softmax_kernel<Kind::kHardmax>});
}

}  // namespace zorv::engine::ops
