// Conv and ConvTranspose over any number of spatial axes, for float32 and
// float64: each image and group is unfolded into columns (im2col) and
// multiplied by the weights; ConvTranspose multiplies first and folds the
// columns back (col2im).
#include <algorithm>
#include <string>
#include <vector>

#include "engine/ops/conv_shapes.h"
#include "engine/ops/conv_unfold.h"
#include "engine/ops/families.h"
#include "engine/ops/gemm_loop.h"
#include "engine/ops/node_args.h"
#include "engine/ops/window.h"

namespace zorv::engine::ops {

namespace {

// Why auto_pad cannot be used, or "".
std::string auto_pad_fault(const Node& node) {
  const std::string pad = node.s("auto_pad", "NOTSET");
  if (pad == "NOTSET" || pad == "VALID" || pad == "SAME_UPPER" ||
      pad == "SAME_LOWER") {
    return "";
  }
  return "auto_pad '" + pad + "' is not one of NOTSET, VALID, SAME_UPPER, "
         "SAME_LOWER";
}

// Looks at the attribute alone and ignores the graph, so the registry can refuse a node without
// knowing any shapes. transpose_window repeats the test when the node runs.
std::string check_auto_pad(const Node& node, const Graph&) {
  return auto_pad_fault(node);
}

// Adds one output channel's bias to the `count` elements at `y`, or nothing when the node has no
// bias. `channel` counts across all groups, and run_float has already matched the type of `b` to
// T.
template <typename T>
void add_bias(const Tensor* b, int64_t channel, int64_t count, T* y) {
  if (b == nullptr) return;
  const T v = b->as<T>()[channel];
  for (int64_t i = 0; i < count; ++i) y[i] += v;
}

// The order matters: conv_shapes checks the operands before their sizes are used, and the bias
// goes on last, because convolve writes the products without being given `b`.
template <typename T>
void conv(KernelContext& ctx, const Tensor& x, const Tensor& w,
          const Tensor* b) {
  const Node& node = ctx.node();
  const ConvShapes s = conv_shapes(node, x, w, b, false);
  const Window win = resolve_window(node, s.in, s.kernel);
  Shape out_shape = {s.batch, s.out_channels};
  out_shape.insert(out_shape.end(), win.out.begin(), win.out.end());
  Tensor& y = ctx.output(0, x.dtype, out_shape);

  T* ys = y.as<T>();
  convolve<T>(s, win, x.as<T>(), w.as<T>(), ys, ctx.threads());
  const int64_t out_size = element_count(win.out);
  for (int64_t n = 0; n < s.batch; ++n) {
    for (int64_t m = 0; m < s.out_channels; ++m) {
      // Channel m of image n starts after n whole images and m whole channels. With 5 output
      // channels of 4 x 4, channel 2 of image 1 starts at (1 * 5 + 2) * 16 = 112.
      add_bias(b, m, out_size, ys + (n * s.out_channels + m) * out_size);
    }
  }
}

// Floor division, as the padding rules mean it for a negative total.
int64_t floor_half(int64_t v) { return v >= 0 ? v / 2 : -((1 - v) / 2); }

// ConvTranspose's output sizes and padding: from output_shape when given,
// else from auto_pad, else from pads.
Window transpose_window(const Node& node, const Shape& in,
                        const Shape& kernel) {
  const size_t n = in.size();
  Window w;
  w.kernel = kernel;
  w.strides = node.ints("strides", Shape(n, 1));
  w.dilations = node.ints("dilations", Shape(n, 1));
  const Shape pads = node.ints("pads", Shape(2 * n, 0));
  const Shape extra = node.ints("output_padding", Shape(n, 0));
  Shape wanted = node.ints("output_shape");
  // output_shape may also list batch and channels. Only the spatial sizes are kept, so [1, 2, 6,
  // 6] over two axes becomes [6, 6]; the first two output sizes come from conv_shapes.
  if (wanted.size() == n + 2) wanted.erase(wanted.begin(), wanted.begin() + 2);
  // The loop below indexes these lists by axis, and `pads` up to 2n - 1, so their lengths must be
  // settled first. An empty `wanted` stays legal and means that the sizes are computed.
  if (w.strides.size() != n || w.dilations.size() != n ||
      pads.size() != 2 * n || extra.size() != n ||
      (!wanted.empty() && wanted.size() != n)) {
    throw node_error(node,
                     "strides, dilations, pads, output_padding or "
                     "output_shape do not match " +
                         std::to_string(n) + " spatial axes");
  }
  const std::string auto_pad = node.s("auto_pad", "NOTSET");
  const std::string fault = auto_pad_fault(node);
  if (!fault.empty()) throw node_error(node, fault);
  w.pad_begin.resize(n);
  w.pad_end.resize(n);
  w.out.resize(n);
  for (size_t k = 0; k < n; ++k) {
    if (w.strides[k] <= 0 || w.dilations[k] <= 0 || extra[k] < 0) {
      throw node_error(node,
                       "strides and dilations must be positive, "
                       "output_padding not negative");
    }
    // The size before padding is cut off: the last input position lands at stride * (in - 1), and
    // the dilated kernel covers (kernel - 1) * dilation + 1 from there. Input 5, stride 3, kernel
    // 3 and dilation 2 give 12 + 4 + 1 = 17.
    const int64_t full = w.strides[k] * (in[k] - 1) + extra[k] +
                         (kernel[k] - 1) * w.dilations[k] + 1;
    const bool same = auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER";
    if (!wanted.empty() || same) {
      w.out[k] = wanted.empty() ? in[k] * w.strides[k] : wanted[k];
      // Negative when the wanted output exceeds the full size; the padding then adds positions
      // instead of cutting them. Full 9 against 10 gives total -1 and floor_half -1, so begin is
      // -1 + 1 = 0 and end is -1. SAME_UPPER swaps the two.
      const int64_t total = full - w.out[k];
      // SAME_UPPER puts the odd pixel at the end, the others at the start.
      w.pad_begin[k] =
          auto_pad == "SAME_UPPER" ? floor_half(total) : total - floor_half(total);
      w.pad_end[k] = total - w.pad_begin[k];
    } else {
      // VALID keeps the zeros from resize even if the node has pads. The sign check below
      // therefore concerns only pads the node gave; negative ones derived from a total are
      // allowed.
      if (auto_pad == "NOTSET") {
        w.pad_begin[k] = pads[k];
        w.pad_end[k] = pads[k + n];
      }
      if (w.pad_begin[k] < 0 || w.pad_end[k] < 0) {
        throw node_error(node, "negative pads");
      }
      w.out[k] = full - w.pad_begin[k] - w.pad_end[k];
    }
    // Serves both branches: an output_shape entry of zero or less, and pads that use up the
    // result, such as 2 + 2 against a full size of 4.
    if (w.out[k] <= 0) throw node_error(node, "the output would be empty");
  }
  return w;
}

// Each input position yields one column holding a kernel-sized patch for every output channel of
// its group; col2im then folds those patches into the output at the positions the window gives.
template <typename T>
void conv_transpose(KernelContext& ctx, const Tensor& x, const Tensor& w,
                    const Tensor* b) {
  const Node& node = ctx.node();
  const ConvShapes s = conv_shapes(node, x, w, b, true);
  const Window win = transpose_window(node, s.in, s.kernel);
  Shape out_shape = {s.batch, s.out_channels};
  out_shape.insert(out_shape.end(), win.out.begin(), win.out.end());
  Tensor& y = ctx.output(0, x.dtype, out_shape);

  const int64_t cg = s.in_channels / s.group;
  const int64_t mg = s.out_channels / s.group;
  const int64_t in_size = element_count(s.in);
  const int64_t out_size = element_count(win.out);
  const int64_t k_size = element_count(s.kernel);
  // Per group, W is [cg, mg * k_size]; the product needs it transposed.
  const int64_t rows = mg * k_size;
  // Transposed once and reused for every image. With 2 groups, cg 2 and rows 3, the element g = 1,
  // c = 0, r = 2 moves from (2 + 0) * 3 + 2 = 8 to (3 + 2) * 2 + 0 = 10.
  std::vector<T> weights(s.group * rows * cg);
  const T* ws = w.as<T>();
  for (int64_t g = 0; g < s.group; ++g) {
    for (int64_t c = 0; c < cg; ++c) {
      for (int64_t r = 0; r < rows; ++r) {
        weights[(g * rows + r) * cg + c] = ws[(g * cg + c) * rows + r];
      }
    }
  }
  // Output positions are the input's positions seen through the window
  // run backwards: the same arithmetic as im2col with the roles swapped.
  const Unfold fold(win.out, Window{.kernel = win.kernel,
                                    .strides = win.strides,
                                    .dilations = win.dilations,
                                    .pad_begin = win.pad_begin,
                                    .pad_end = win.pad_end,
                                    .out = s.in});
  std::vector<T> columns(rows * in_size);
  const T* xs = x.as<T>();
  T* ys = y.as<T>();
  for (int64_t n = 0; n < s.batch; ++n) {
    for (int64_t g = 0; g < s.group; ++g) {
      const T* image = xs + (n * s.in_channels + g * cg) * in_size;
      // [rows, cg] times [cg, in_size] gives [rows, in_size]: one column per input position, in a
      // buffer shared by all groups and images.
      gemm<T>(rows, in_size, cg, weights.data() + g * rows * cg, cg, image,
              in_size, columns.data(), in_size, ctx.threads());
      T* out = ys + (n * s.out_channels + g * mg) * out_size;
      // Positions that no patch reaches, as when the stride exceeds the kernel, must be zero
      // before the bias is added.
      std::fill(out, out + mg * out_size, T{0});
      fold.col2im(columns.data(), mg, out);
      for (int64_t m = 0; m < mg; ++m) {
        // Added after folding, so that each output element gets the bias once however many patches
        // overlap there.
        add_bias(b, g * mg + m, out_size, out + m * out_size);
      }
    }
  }
}

// Picks the float or double instance from the type of X. The instances read all operands as that
// one type, which is why W and B must match X before the switch.
template <void (*F32)(KernelContext&, const Tensor&, const Tensor&,
                      const Tensor*),
          void (*F64)(KernelContext&, const Tensor&, const Tensor&,
                      const Tensor*)>
void run_float(KernelContext& ctx) {
  const Tensor* x = ctx.input(0);
  const Tensor* w = ctx.input(1);
  if (x == nullptr || w == nullptr) {
    throw node_error(ctx.node(), "needs inputs X and W");
  }
  const Tensor* b = ctx.input(2);
  if (w->dtype != x->dtype || (b != nullptr && b->dtype != x->dtype)) {
    throw node_error(ctx.node(),
                     "weight and bias must have the input's "
                     "type " +
                         std::string(dtype_name(x->dtype)));
  }
  switch (x->dtype) {
    case DType::kFloat32: return F32(ctx, *x, *w, ctx.input(2));
    case DType::kFloat64: return F64(ctx, *x, *w, ctx.input(2));
    default:
      throw node_error(ctx.node(), "element type " +
                                       std::string(dtype_name(x->dtype)) +
                                       " is not supported");
  }
}

}  // namespace

void register_conv(Registry& r) {
  r.add({.domain = "", .op = "Conv", .since = 1, .until = kLatestOpset,
         .types = kFloatTypes, .check = check_auto_pad,
         .reference = run_float<conv<float>, conv<double>>});
  r.add({.domain = "", .op = "ConvTranspose", .since = 1,
         .until = kLatestOpset, .types = kFloatTypes, .check = check_auto_pad,
         .reference =
             run_float<conv_transpose<float>, conv_transpose<double>>});
}

}  // namespace zorv::engine::ops
