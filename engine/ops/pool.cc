// Pooling over the spatial axes of an N × C × D1 × ... × Dk input:
// MaxPool (with its optional Indices output), AveragePool, LpPool, their
// Global forms, and MaxUnpool, which scatters pooled values back.
//
// Padding never takes part in a maximum or an Lp norm. AveragePool divides
// by the number of input elements in the window, or with
// count_include_pad by the window's size clipped to the padded input.
// MaxPool's indices count over the whole input tensor in row-major order,
// or with storage_order 1 column-major over the spatial axes; the first
// maximum of a window wins.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/ops/dispatch.h"
#include "engine/ops/families.h"
#include "engine/ops/node_args.h"
#include "engine/ops/window.h"

namespace zorv::engine::ops {

namespace {

// The layout of a pooling: planes (N × C) of `in` spatial elements each,
// pooled into `out`, and where each window's taps fall.
struct Geometry {
  int64_t planes = 1;
  Shape in, out;
  int64_t in_size = 1, out_size = 1;  // elements per plane
  std::vector<int64_t> kernel;
  // pos[k][o * kernel[k] + j]: the input coordinate along spatial axis k of
  // tap j of output o; it may lie in the padding.
  std::vector<std::vector<int64_t>> pos;
  std::vector<int64_t> pad_begin, pad_end;
};

Geometry geometry_of(const Shape& x, const Window& w) {
  Geometry g;
  g.planes = x[0] * x[1];
  g.in.assign(x.begin() + 2, x.end());
  g.out = w.out;
  g.kernel = w.kernel;
  g.pad_begin = w.pad_begin;
  g.pad_end = w.pad_end;
  for (int64_t d : g.in) g.in_size *= d;
  for (int64_t d : g.out) g.out_size *= d;
  for (size_t k = 0; k < g.in.size(); ++k) {
    std::vector<int64_t>& p = g.pos.emplace_back();
    for (int64_t o = 0; o < g.out[k]; ++o) {
      for (int64_t j = 0; j < g.kernel[k]; ++j) {
        p.push_back(o * w.strides[k] - w.pad_begin[k] + j * w.dilations[k]);
      }
    }
  }
  return g;
}

// One window's taps: the in-plane offsets of those inside the input, and
// the number of taps inside the padded input.
struct Taps {
  std::vector<int64_t> offsets;
  int64_t padded = 0;
};

// Calls f(o, taps) for every output position o of a plane, in row-major
// order.
template <typename F>
void for_each_window(const Geometry& g, F&& f) {
  const size_t n = g.in.size();
  const std::vector<int64_t> in_strides = strides_of(g.in);
  int64_t taps_per_window = 1;
  for (int64_t k : g.kernel) taps_per_window *= k;
  std::vector<int64_t> o(n, 0), j(n, 0);
  Taps taps;
  taps.offsets.reserve(static_cast<size_t>(taps_per_window));
  for (int64_t out = 0; out < g.out_size; ++out) {
    taps.offsets.clear();
    taps.padded = 0;
    std::fill(j.begin(), j.end(), 0);
    for (int64_t t = 0; t < taps_per_window; ++t) {
      bool inside = true, padded = true;
      int64_t offset = 0;
      for (size_t k = 0; k < n; ++k) {
        const int64_t p = g.pos[k][o[k] * g.kernel[k] + j[k]];
        inside = inside && p >= 0 && p < g.in[k];
        padded = padded && p >= -g.pad_begin[k] && p < g.in[k] + g.pad_end[k];
        offset += p * in_strides[k];
      }
      if (inside) taps.offsets.push_back(offset);
      if (padded) ++taps.padded;
      for (size_t k = n; k > 0; --k) {
        if (++j[k - 1] < g.kernel[k - 1]) break;
        j[k - 1] = 0;
      }
    }
    f(out, taps);
    for (size_t k = n; k > 0; --k) {
      if (++o[k - 1] < g.out[k - 1]) break;
      o[k - 1] = 0;
    }
  }
}

// The input, checked to be N × C × spatial with `spatial` axes when given.
const Tensor& pooled_input(const Node& node, KernelContext& ctx) {
  const Tensor& x = *ctx.input(0);
  if (x.rank() < 3) {
    fail(node, "input of shape " + shape_text(x.shape) +
                   " has no spatial axes");
  }
  return x;
}

Shape output_shape(const Tensor& x, const Shape& spatial) {
  Shape s = {x.shape[0], x.shape[1]};
  s.insert(s.end(), spatial.begin(), spatial.end());
  return s;
}

Window window_of(const Node& node, const Tensor& x, bool global) {
  const Shape in(x.shape.begin() + 2, x.shape.end());
  if (global) {
    Node plain;
    plain.name = node.label();
    plain.op = node.op;
    return resolve_window(plain, in, in);
  }
  if (!node.has("kernel_shape")) fail(node, "kernel_shape is missing");
  return resolve_window(node, in, node.ints("kernel_shape"),
                        node.i("ceil_mode", 0) != 0);
}

// Calls f(std::type_identity<T>{}) with T the C++ type of `dtype`, for
// the types pooling takes.
template <typename F>
void on_type(const Node& node, DType dtype, F&& f) {
  dispatch<float, double, int8_t, uint8_t>(node, dtype, f);
}

// MaxPool and GlobalMaxPool.
template <bool kGlobal>
void max_pool(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = pooled_input(node, ctx);
  const Geometry g = geometry_of(x.shape, window_of(node, x, kGlobal));
  const Shape out = output_shape(x, g.out);
  Tensor& y = ctx.output(0, x.dtype, out);
  int64_t* indices = nullptr;
  if (!kGlobal && ctx.output_count() > 1) {
    indices = ctx.output(1, DType::kInt64, out).as<int64_t>();
  }
  // Strides that turn an in-plane offset into storage_order's index.
  std::vector<int64_t> index_strides = strides_of(g.in);
  if (node.i("storage_order", 0) != 0) {
    int64_t step = 1;
    for (size_t k = 0; k < g.in.size(); ++k) {
      index_strides[k] = step;
      step *= g.in[k];
    }
  }
  const std::vector<int64_t> in_strides = strides_of(g.in);
  const auto index_of = [&](int64_t offset) {
    int64_t index = 0;
    for (size_t k = 0; k < g.in.size(); ++k) {
      index += offset / in_strides[k] * index_strides[k];
      offset %= in_strides[k];
    }
    return index;
  };
  on_type(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* px = x.as<T>();
    T* py = y.as<T>();
    for (int64_t p = 0; p < g.planes; ++p) {
      const T* plane = px + p * g.in_size;
      for_each_window(g, [&](int64_t o, const Taps& taps) {
        T best = std::is_floating_point_v<T>
                     ? -std::numeric_limits<T>::infinity()
                     : std::numeric_limits<T>::lowest();
        int64_t at = -1;
        for (int64_t offset : taps.offsets) {
          if (at < 0 || plane[offset] > best) {
            best = plane[offset];
            at = offset;
          }
        }
        py[p * g.out_size + o] = best;
        if (indices != nullptr) {
          indices[p * g.out_size + o] =
              at < 0 ? -1 : p * g.in_size + index_of(at);
        }
      });
    }
  });
}

// AveragePool, LpPool and their Global forms, in double.
enum class Mean { kAverage, kLp };

template <Mean M, bool kGlobal>
void mean_pool(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = pooled_input(node, ctx);
  const Geometry g = geometry_of(x.shape, window_of(node, x, kGlobal));
  Tensor& y = ctx.output(0, x.dtype, output_shape(x, g.out));
  const bool include_pad = node.i("count_include_pad", 0) != 0;
  const double p = M == Mean::kAverage ? 1
                   : node.opset < 2    ? node.f("p", 2)
                                       : static_cast<double>(node.i("p", 2));
  if (M == Mean::kLp && !(p > 0)) fail(node, "p must be positive");
  on_type(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_floating_point_v<T>) {
      const T* px = x.as<T>();
      T* py = y.as<T>();
      for (int64_t plane = 0; plane < g.planes; ++plane) {
        const T* in = px + plane * g.in_size;
        for_each_window(g, [&](int64_t o, const Taps& taps) {
          double sum = 0;
          for (int64_t offset : taps.offsets) {
            const double v = static_cast<double>(in[offset]);
            sum += M == Mean::kAverage ? v : std::pow(std::abs(v), p);
          }
          double r;
          if constexpr (M == Mean::kAverage) {
            r = sum / static_cast<double>(include_pad ? taps.padded
                                                      : taps.offsets.size());
          } else {
            r = std::pow(sum, 1 / p);
          }
          py[plane * g.out_size + o] = static_cast<T>(r);
        });
      }
    } else {
      fail(node, "element type " + std::string(dtype_name(x.dtype)) +
                     " is not supported");
    }
  });
}

// MaxUnpool: a zero tensor of the pooling's input shape, worked out from
// kernel_shape, strides and pads, with each value of X at the position its
// index gives in that shape. A given output_shape extends (or trims) that
// tensor at the end of each axis; positions keep their coordinates.
void max_unpool(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = pooled_input(node, ctx);
  const Tensor& indices = *ctx.input(1);
  if (indices.shape != x.shape) {
    fail(node, "indices of shape " + shape_text(indices.shape) +
                   " do not match X of shape " + shape_text(x.shape));
  }
  if (!node.has("kernel_shape")) fail(node, "kernel_shape is missing");
  const size_t n = x.rank() - 2;
  const std::vector<int64_t> kernel = node.ints("kernel_shape");
  const std::vector<int64_t> strides =
      node.ints("strides", std::vector<int64_t>(n, 1));
  const std::vector<int64_t> pads =
      node.ints("pads", std::vector<int64_t>(2 * n, 0));
  if (kernel.size() != n || strides.size() != n || pads.size() != 2 * n) {
    fail(node, "kernel_shape, strides or pads do not match " +
                   std::to_string(n) + " spatial axes");
  }
  Shape pooled = {x.shape[0], x.shape[1]};
  for (size_t k = 0; k < n; ++k) {
    pooled.push_back((x.shape[k + 2] - 1) * strides[k] - pads[k] -
                     pads[k + n] + kernel[k]);
    if (pooled.back() <= 0) fail(node, "the output would be empty");
  }
  Shape out = pooled;
  if (const Tensor* shape = ctx.input(2)) {
    const int64_t* p = shape->as<int64_t>();
    out.assign(p, p + shape->size());
    if (out.size() != x.rank() || out[0] != x.shape[0] ||
        out[1] != x.shape[1]) {
      fail(node, "output_shape " + shape_text(out) +
                     " does not fit X of shape " + shape_text(x.shape));
    }
  }
  Tensor& y = ctx.output(0, x.dtype, out);
  if (y.byte_count() > 0) std::memset(y.data, 0, y.byte_count());
  const std::vector<int64_t> from_strides = strides_of(pooled);
  const std::vector<int64_t> to_strides = strides_of(out);
  const int64_t pooled_size = element_count(pooled);
  const size_t width = dtype_size(x.dtype);
  const int64_t* pi = indices.as<int64_t>();
  const auto* from = static_cast<const std::byte*>(x.data);
  auto* to = static_cast<std::byte*>(y.data);
  for (int64_t i = 0; i < x.size(); ++i) {
    int64_t rest = pi[i], at = 0;
    bool inside = rest >= 0 && rest < pooled_size;
    for (size_t k = 0; k < out.size() && inside; ++k) {
      const int64_t c = rest / from_strides[k];
      rest %= from_strides[k];
      inside = c < out[k];
      at += c * to_strides[k];
    }
    if (!inside) {
      fail(node, "index " + std::to_string(pi[i]) +
                     " is outside the output of shape " + shape_text(out));
    }
    std::memcpy(to + static_cast<size_t>(at) * width,
                from + static_cast<size_t>(i) * width, width);
  }
}

std::string check_average_pool(const Node& node, const Graph&) {
  for (int64_t d : node.ints("dilations")) {
    if (d != 1) return "dilations other than 1 are not supported";
  }
  return "";
}

// MaxPool's output types and shapes from a known input, for graphs whose
// shapes libonnx could not infer (such as the 8-bit graphs beside
// com.microsoft operators).
void infer_max_pool(const Node& node, Graph& graph) {
  const TensorInfo* x = node.has_input(0) ? graph.find(node.inputs[0]) : nullptr;
  if (x == nullptr || !x->dtype || !x->has_static_shape() ||
      x->shape->size() < 3 || !node.has("kernel_shape")) {
    return;
  }
  const Shape& s = *x->shape;
  Window w;
  try {
    w = resolve_window(node, Shape(s.begin() + 2, s.end()),
                       node.ints("kernel_shape"), node.i("ceil_mode", 0) != 0);
  } catch (const Error&) {
    return;
  }
  Shape out = {s[0], s[1]};
  out.insert(out.end(), w.out.begin(), w.out.end());
  const DType dtype = *x->dtype;
  for (size_t k = 0; k < node.outputs.size() && k < 2; ++k) {
    if (node.outputs[k].empty()) continue;
    TensorInfo& y = graph.tensor(node.outputs[k]);
    y.dtype = k == 0 ? dtype : DType::kInt64;
    y.shape = out;
  }
}

const std::vector<DType> kMaxPoolTypes = {DType::kFloat32, DType::kFloat64,
                                          DType::kInt8, DType::kUInt8};

}  // namespace

void register_pool(Registry& r) {
  r.add({.domain = "", .op = "MaxPool", .since = 1, .until = kLatestOpset,
         .types = kMaxPoolTypes, .reference = max_pool<false>,
         .infer = infer_max_pool});
  r.add({.domain = "", .op = "GlobalMaxPool", .since = 1,
         .until = kLatestOpset, .types = kFloatTypes,
         .reference = max_pool<true>});
  r.add({.domain = "", .op = "AveragePool", .since = 1, .until = kLatestOpset,
         .types = kFloatTypes, .check = check_average_pool,
         .reference = mean_pool<Mean::kAverage, false>});
  r.add({.domain = "", .op = "GlobalAveragePool", .since = 1,
         .until = kLatestOpset, .types = kFloatTypes,
         .reference = mean_pool<Mean::kAverage, true>});
  r.add({.domain = "", .op = "LpPool", .since = 1, .until = kLatestOpset,
         .types = kFloatTypes, .reference = mean_pool<Mean::kLp, false>});
  r.add({.domain = "", .op = "GlobalLpPool", .since = 1,
         .until = kLatestOpset, .types = kFloatTypes,
         .reference = mean_pool<Mean::kLp, true>});
  r.add({.domain = "", .op = "MaxUnpool", .since = 9, .until = kLatestOpset,
         .types = kMaxPoolTypes, .reference = max_unpool});
}

}  // namespace zorv::engine::ops
