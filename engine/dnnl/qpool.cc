// Pooling of 8-bit activations, plain or channel-last: MaxPool on oneDNN's
// pooling primitive (the integers compared as they are), and
// com.microsoft QLinearAveragePool and QLinearGlobalAveragePool as loops
// over rows of channels that sum in int32 and requantise as the reference
// kernels do.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"
#include "engine/dnnl/qparams.h"
#include "engine/ops/window.h"

namespace zorv::engine::dnnl {

namespace {

using ::dnnl::memory;

// Holds a pooling primitive made for one pair of shapes and layouts. No scale or zero point is
// needed: with a positive scale a larger integer is a larger value, so the maximum can be taken on
// the integers and the output keeps the input's quantisation.
class QMaxPoolKernel : public FastKernel {
 public:
  QMaxPoolKernel(const ::dnnl::pooling_v2_forward::primitive_desc& pd,
                 memory::desc src, memory::desc dst, Shape in, Shape out,
                 DType dtype)
      : primitive_(pd),
        src_(std::move(src)),
        dst_(std::move(dst)),
        in_(std::move(in)),
        out_(std::move(out)),
        dtype_(dtype) {}

  void run(KernelContext& ctx) const override {
    const Tensor& x = prepared_input(ctx, 0, in_);
    Tensor& y = ctx.output(0, dtype_, out_);
    // The memories wrap the tensors' buffers for this call and own nothing. The cast is there
    // because a oneDNN handle is not const; the primitive reads its source and does not write it.
    primitive_.execute(
        ctx,
        {{DNNL_ARG_SRC, memory(src_, cpu_engine(), const_cast<void*>(x.data))},
         {DNNL_ARG_DST, memory(dst_, cpu_engine(), y.data)}});
  }

 private:
  Primitive primitive_;
  memory::desc src_, dst_;
  Shape in_, out_;
  DType dtype_;
};

// x_scale / (count · y_scale) applied to a sum less its zero points, as
// the reference kernels requantise a mean.
template <typename Q>
Q requantised_mean(int64_t sum, double scale, int32_t zero) {
  // Rounded in double, half to even in the default rounding mode, before the zero point is added:
  // a sum of 10 at scale 0.25 is 2.5, gives 2, and with zero point 128 gives 130.
  float v =
      static_cast<float>(std::nearbyint(static_cast<double>(sum) * scale));
  v += static_cast<float>(zero);
  // Clamped while still a float, since converting a float outside Q's range is undefined.
  v = std::max(v, static_cast<float>(std::numeric_limits<Q>::min()));
  v = std::min(v, static_cast<float>(std::numeric_limits<Q>::max()));
  return static_cast<Q>(v);
}

// The window of every output position along one spatial axis: input rows
// [begin, end) inside the input, and the size of the window clipped to
// the padded input.
struct Span {
  // With 8 inputs, kernel 3, stride 2 and padding 1, the first window is [-1, 2): begin 0, end 2,
  // padded 3.
  int64_t begin, end, padded;
};

// An average pooling of N × C × spatial (logical) stored channel-last or
// channels first; the global one is a window over the whole input.
class QAveragePoolKernel : public FastKernel {
 public:
  QAveragePoolKernel(Shape in, Shape out, DType dtype, bool channel_last,
                     int64_t batch, int64_t channels,
                     std::vector<int64_t> in_sizes,
                     std::vector<std::vector<Span>> spans, bool include_pad,
                     float x_scale, int32_t x_zero, float y_scale,
                     int32_t y_zero)
      : in_(std::move(in)),
        out_(std::move(out)),
        dtype_(dtype),
        channel_last_(channel_last),
        batch_(batch),
        channels_(channels),
        in_sizes_(std::move(in_sizes)),
        spans_(std::move(spans)),
        include_pad_(include_pad),
        x_scale_(x_scale),
        x_zero_(x_zero),
        y_scale_(y_scale),
        y_zero_(y_zero) {
    for (const auto& axis : spans_) {
      out_sizes_.push_back(static_cast<int64_t>(axis.size()));
    }
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = prepared_input(ctx, 0, in_);
    Tensor& y = ctx.output(0, dtype_, out_);
    if (dtype_ == DType::kUInt8) {
      pool<uint8_t>(x.as<uint8_t>(), y.as<uint8_t>(), ctx.threads());
    } else {
      pool<int8_t>(x.as<int8_t>(), y.as<int8_t>(), ctx.threads());
    }
  }

 private:
  // Averages all channels of one output position together: it adds up the taps of the window into
  // one sum per channel, then requantises the sums. Output positions are independent, so the
  // threads share the work by position.
  template <typename Q>
  void pool(const Q* x, Q* y, int threads) const {
    const size_t n = spans_.size();
    int64_t in_size = 1, out_size = 1;
    for (size_t k = 0; k < n; ++k) {
      in_size *= in_sizes_[k];
      out_size *= out_sizes_[k];
    }
    // Strides between spatial positions, not elements, so they serve both layouts: 8 x 8 gives {8,
    // 1}.
    std::vector<int64_t> in_strides(n, 1);
    for (size_t k = n; k > 1; --k) {
      in_strides[k - 2] = in_strides[k - 1] * in_sizes_[k - 1];
    }
    const int64_t c = channels_;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
      // Private to each thread and reused from one position to the next, which is why the sums are
      // cleared below.
      std::vector<int32_t> sums(static_cast<size_t>(c));
      std::vector<int64_t> o(n), j(n);
#pragma omp for schedule(static)
      for (int64_t t = 0; t < batch_ * out_size; ++t) {
        const int64_t b = t / out_size;
        int64_t rest = t % out_size;
        // Splits the flat position into one index per axis, last axis fastest: 6 in a 4 x 4 output
        // becomes {1, 2}.
        for (size_t k = n; k > 0; --k) {
          o[k - 1] = rest % out_sizes_[k - 1];
          rest /= out_sizes_[k - 1];
        }
        // `inside` counts the taps that hold data and `padded` counts the padding too; j starts at
        // the window's first tap inside the input.
        int64_t inside = 1, padded = 1;
        for (size_t k = 0; k < n; ++k) {
          const Span& s = spans_[k][o[k]];
          inside *= s.end - s.begin;
          padded *= s.padded;
          j[k] = s.begin;
        }
        std::fill(sums.begin(), sums.end(), 0);
        for (int64_t tap = 0; tap < inside; ++tap) {
          int64_t at = 0;
          for (size_t k = 0; k < n; ++k) at += j[k] * in_strides[k];
          // Channel-last keeps the c values of a position side by side, so one tap is one
          // contiguous row.
          if (channel_last_) {
            if constexpr (std::is_same_v<Q, uint8_t>) {
              add_row_u8(x + (b * in_size + at) * c, sums.data(), c);
            } else {
              add_row_s8(x + (b * in_size + at) * c, sums.data(), c);
            }
          } else {
            // Channels first, each channel has its own plane of in_size values, so the same
            // position is read c times, in_size apart.
            for (int64_t ch = 0; ch < c; ++ch) {
              sums[ch] += x[(b * c + ch) * in_size + at];
            }
          }
          // Steps j like an odometer: the last axis moves first, and an axis that reaches its end
          // goes back to its begin and carries to the one before.
          for (size_t k = n; k > 0; --k) {
            const Span& s = spans_[k - 1][o[k - 1]];
            if (++j[k - 1] < s.end) break;
            j[k - 1] = s.begin;
          }
        }
        const int64_t count = include_pad_ ? padded : inside;
        const int64_t pos = t % out_size;
        for (int64_t ch = 0; ch < c; ++ch) {
          const int64_t at = channel_last_ ? (b * out_size + pos) * c + ch
                                           : (b * c + ch) * out_size + pos;
          // Nothing to average, as when the window lies wholly past the input: write the zero
          // point, a real 0, and avoid dividing by 0.
          if (count == 0) {
            y[at] = static_cast<Q>(y_zero_);
            continue;
          }
          const double scale = static_cast<double>(x_scale_) /
                               (static_cast<double>(count) * y_scale_);
          // The zero point comes off once per tap inside, not per `count`, because padding stands
          // for a real 0 that was never added. In a corner with 4 taps of 130, zero point 128 and
          // 9 padded taps, 520 - 512 = 8 is then divided by 9.
          y[at] = requantised_mean<Q>(
              int64_t{sums[ch]} - inside * int64_t{x_zero_}, scale, y_zero_);
        }
      }
    }
  }

  // One row of channels added to the sums, also compiled for AVX2
  // (compilers clone no templates).
  __attribute__((target_clones("avx2", "default"))) static void add_row_u8(
      const uint8_t* __restrict x, int32_t* __restrict sums, int64_t c) {
    // __restrict promises that the row and the sums do not overlap, which lets the loop be
    // vectorised.
    for (int64_t ch = 0; ch < c; ++ch) sums[ch] += x[ch];
  }
  __attribute__((target_clones("avx2", "default"))) static void add_row_s8(
      const int8_t* __restrict x, int32_t* __restrict sums, int64_t c) {
    for (int64_t ch = 0; ch < c; ++ch) sums[ch] += x[ch];
  }

  Shape in_, out_;
  DType dtype_;
  bool channel_last_;
  int64_t batch_, channels_;
  std::vector<int64_t> in_sizes_, out_sizes_;  // spatial
  std::vector<std::vector<Span>> spans_;
  bool include_pad_;
  float x_scale_;
  int32_t x_zero_;
  float y_scale_;
  int32_t y_zero_;
};

std::unique_ptr<FastKernel> make_qmax_pool(const PrepareContext& p,
                                           const Q8Tensor& x,
                                           const Q8Tensor& y) {
  const Node& node = p.node;
  // make_max_pool has checked for rank 3 to 5; a rank below 2 would make this unsigned difference
  // wrap.
  const size_t spatial = x.shape.size() - 2;
  const std::vector<int64_t> in(x.shape.begin() + 2, x.shape.end());
  const bool ceil_mode = node.i("ceil_mode", 0) != 0;
  ops::Window w;
  try {
    w = ops::resolve_window(node, in, node.ints("kernel_shape"), ceil_mode);
  } catch (const Error&) {
    return nullptr;  // the reference kernel reports it
  }
  // oneDNN sizes the output by rounding down: ceil mode becomes extra end
  // padding, which a maximum never sees.
  for (size_t k = 0; k < spatial; ++k) {
    // With 5 inputs, kernel 2 and stride 2, ceil mode has 3 outputs; needed is 2 · 2 + 1 + 1 - 5 =
    // 1, and rounding down (5 + 1 - 2) / 2 + 1 then gives 3 too.
    const int64_t needed = (w.out[k] - 1) * w.strides[k] +
                           (w.kernel[k] - 1) * w.dilations[k] + 1 - in[k] -
                           w.pad_begin[k];
    w.pad_end[k] = std::max(w.pad_end[k], needed);
  }
  Shape expected = {x.shape[0], x.shape[1]};
  expected.insert(expected.end(), w.out.begin(), w.out.end());
  if (expected != y.shape || y.dtype != x.dtype) return nullptr;
  const memory::desc src =
      q8_md(x.shape, x.dtype, layout_of(p.graph, node.inputs[0]));
  const memory::desc dst =
      q8_md(y.shape, y.dtype, layout_of(p.graph, node.outputs[0]));
  if (src.is_zero() || dst.is_zero()) return nullptr;
  memory::dims dilations;
  // oneDNN counts the gaps between taps, so 1 here is 0 there.
  for (int64_t d : w.dilations) dilations.push_back(d - 1);
  try {
    const ::dnnl::pooling_v2_forward::desc desc(
        ::dnnl::prop_kind::forward_inference, ::dnnl::algorithm::pooling_max,
        src, dst, w.strides, w.kernel, dilations, w.pad_begin, w.pad_end);
    const ::dnnl::pooling_v2_forward::primitive_desc pd(
        desc, user_scratchpad(), cpu_engine());
    if (is_reference_impl(pd)) return nullptr;
    return std::make_unique<QMaxPoolKernel>(pd, src, dst, x.shape, y.shape,
                                            x.dtype);
  } catch (const ::dnnl::error&) {
    return nullptr;
  }
}

}  // namespace

std::unique_ptr<FastKernel> make_max_pool(const PrepareContext& p) {
  const Node& node = p.node;
  const std::optional<Q8Tensor> x =
      node.has_input(0) ? q8_tensor(p.graph, node.inputs[0]) : std::nullopt;
  // Data that is not 8-bit, or has no static shape, goes to make_pool; past this point the node is
  // pooled as integers or declined.
  if (!x) return make_pool(p);
  const std::optional<Q8Tensor> y =
      node.outputs.empty() ? std::nullopt : q8_tensor(p.graph, node.outputs[0]);
  // The indices output is not computed here.
  if (!y || (node.outputs.size() > 1 && !node.outputs[1].empty()) ||
      x->shape.size() < 3 || x->shape.size() > 5 ||
      y->shape.size() != x->shape.size() || element_count(x->shape) == 0) {
    return nullptr;
  }
  return make_qmax_pool(p, *x, *y);
}

std::unique_ptr<FastKernel> make_qlinear_average_pool(const PrepareContext& p) {
  const Node& node = p.node;
  const bool global = node.op == "QLinearGlobalAveragePool";
  if (node.outputs.size() != 1 || !node.has_input(0)) return nullptr;
  const std::optional<Q8Tensor> x = q8_tensor(p.graph, node.inputs[0]);
  const std::optional<Q8Tensor> y = q8_tensor(p.graph, node.outputs[0]);
  if (!x || !y || x->shape.size() < 3 || y->shape.size() != x->shape.size() ||
      y->dtype != x->dtype || element_count(x->shape) == 0) {
    return nullptr;
  }
  const auto xs = constant_scale(p, 1), ys = constant_scale(p, 3);
  const auto xz = constant_zero(p, 2, x->dtype),
             yz = constant_zero(p, 4, x->dtype);
  if (!xs || !ys || !xz || !yz) return nullptr;
  // Where the channels are stored: the node's channels_last attribute says
  // where they are in the logical shape; a channel-last layout moves them
  // from axis 1 to the end.
  const bool logical_last = node.i("channels_last", 0) != 0;
  const Layout xl = layout_of(p.graph, node.inputs[0]);
  const Layout yl = layout_of(p.graph, node.outputs[0]);
  const auto known = [](Layout l) {
    return l == Layout::kPlain || l == Layout::kChannelLast;
  };
  // The channel-last layout moves logical axis 1, which with channels_last set is not the channel
  // axis, so such nodes are taken in plain layout alone.
  if (!known(xl) || !known(yl) ||
      (logical_last && (xl != Layout::kPlain || yl != Layout::kPlain))) {
    return nullptr;
  }
  const bool stored_last = logical_last || xl == Layout::kChannelLast;
  // With one spatial position both layouts store the same sequence, so an output of {1, 16, 1, 1}
  // may differ in layout from the input; with more positions the node is declined.
  if (!logical_last && (yl == Layout::kChannelLast) != stored_last &&
      element_count(y->shape) != y->shape[0] * y->shape[1]) {
    return nullptr;  // the output is read in another order than written
  }
  const size_t rank = x->shape.size();
  const int64_t batch = x->shape[0];
  const int64_t channels = logical_last ? x->shape[rank - 1] : x->shape[1];
  const std::vector<int64_t> in(x->shape.begin() + (logical_last ? 1 : 2),
                                x->shape.end() - (logical_last ? 1 : 0));
  ops::Window w;
  // One window over the whole input: a kernel of its size, no padding and one output position per
  // axis.
  if (global) {
    w.kernel = in;
    w.strides = std::vector<int64_t>(in.size(), 1);
    w.pad_begin = w.pad_end = std::vector<int64_t>(in.size(), 0);
    w.out = std::vector<int64_t>(in.size(), 1);
  } else {
    if (!node.has("kernel_shape")) return nullptr;
    try {
      w = ops::resolve_window(node, in, node.ints("kernel_shape"),
                              node.i("ceil_mode", 0) != 0);
    } catch (const Error&) {
      return nullptr;
    }
    // Span holds a contiguous range, which cannot describe a dilated window.
    for (int64_t d : w.dilations) {
      if (d != 1) return nullptr;
    }
  }
  Shape expected = {batch};
  if (!logical_last) expected.push_back(channels);
  expected.insert(expected.end(), w.out.begin(), w.out.end());
  if (logical_last) expected.push_back(channels);
  // int32 sums of a window must not overflow.
  if (expected != y->shape || element_count(w.kernel) > (1 << 23)) {
    return nullptr;
  }
  std::vector<std::vector<Span>> spans(in.size());
  for (size_t k = 0; k < in.size(); ++k) {
    for (int64_t o = 0; o < w.out[k]; ++o) {
      const int64_t start = o * w.strides[k] - w.pad_begin[k];
      const int64_t end = start + w.kernel[k];
      const int64_t begin = std::max<int64_t>(start, 0);
      // The max keeps end from falling below begin: with 5 inputs a window starting at 6 becomes
      // the empty [6, 6). `padded` stops at the end padding: kernel 2 starting at 4 without
      // padding counts 1, not 2.
      spans[k].push_back({begin, std::max(begin, std::min(end, in[k])),
                          std::min(end, in[k] + w.pad_end[k]) - start});
    }
  }
  return std::make_unique<QAveragePoolKernel>(
      x->shape, y->shape, x->dtype, stored_last, batch, channels, in,
      std::move(spans), node.i("count_include_pad", 0) != 0, *xs, *xz, *ys,
      *yz);
}

}  // namespace zorv::engine::dnnl
