// Output sizes and padding of sliding-window operators (Conv, pooling) along
// their spatial axes, by ONNX's rules for pads, auto_pad, strides,
// dilations and ceil_mode.
#ifndef ZORV_ENGINE_OPS_WINDOW_H_
#define ZORV_ENGINE_OPS_WINDOW_H_

#include <string>
#include <vector>

#include "common/error.h"
#include "engine/graph.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

// The window arithmetic of one node with `spatial` spatial axes.
struct Window {
  std::vector<int64_t> kernel;     // kernel_shape
  std::vector<int64_t> strides;    // default 1
  std::vector<int64_t> dilations;  // default 1
  std::vector<int64_t> pad_begin;  // resolved from pads or auto_pad
  std::vector<int64_t> pad_end;
  std::vector<int64_t> out;        // output spatial sizes
};

// Resolves the window of `node` over spatial input sizes `in` with
// `kernel` (kernel_shape, or the weight's spatial dims for Conv).
// `ceil_mode` rounds the output size up as pooling may; a last window that
// would start in the end padding is dropped. Throws Error naming the node
// for an unknown auto_pad, lists of the wrong length, a non-positive
// stride, dilation or kernel size, or an empty output.
inline Window resolve_window(const Node& node, const std::vector<int64_t>& in,
                             const std::vector<int64_t>& kernel,
                             bool ceil_mode = false) {
  const size_t n = in.size();
  Window w;
  w.kernel = kernel;
  w.strides = node.ints("strides", std::vector<int64_t>(n, 1));
  w.dilations = node.ints("dilations", std::vector<int64_t>(n, 1));
  std::vector<int64_t> pads = node.ints("pads", std::vector<int64_t>(2 * n, 0));
  if (w.kernel.size() != n || w.strides.size() != n ||
      w.dilations.size() != n || pads.size() != 2 * n) {
    throw node_error(node,
                     "kernel_shape, strides, dilations or pads do not match " +
                         std::to_string(n) + " spatial axes");
  }
  const std::string auto_pad = node.s("auto_pad", "NOTSET");
  w.pad_begin.resize(n);
  w.pad_end.resize(n);
  w.out.resize(n);
  for (size_t k = 0; k < n; ++k) {
    if (w.kernel[k] <= 0 || w.strides[k] <= 0 || w.dilations[k] <= 0) {
      throw node_error(node,
                       "kernel sizes, strides and dilations must be positive");
    }
    if (pads[k] < 0 || pads[k + n] < 0) throw node_error(node, "negative pads");
    const int64_t extent = (w.kernel[k] - 1) * w.dilations[k] + 1;
    const int64_t s = w.strides[k];
    if (auto_pad == "NOTSET") {
      w.pad_begin[k] = pads[k];
      w.pad_end[k] = pads[k + n];
      const int64_t span = in[k] + pads[k] + pads[k + n] - extent;
      if (span < 0)
        throw node_error(node, "the window is larger than the padded input");
      int64_t out = (ceil_mode ? (span + s - 1) / s : span / s) + 1;
      if (ceil_mode && (out - 1) * s >= in[k] + pads[k]) --out;
      w.out[k] = out;
    } else if (auto_pad == "VALID") {
      if (in[k] < extent)
        throw node_error(node, "the window is larger than the input");
      w.out[k] = (in[k] - extent) / s + 1;
    } else if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
      w.out[k] = (in[k] + s - 1) / s;
      const int64_t total =
          std::max<int64_t>(0, (w.out[k] - 1) * s + extent - in[k]);
      w.pad_begin[k] = auto_pad == "SAME_UPPER" ? total / 2 : total - total / 2;
      w.pad_end[k] = total - w.pad_begin[k];
    } else {
      throw node_error(node, "auto_pad '" + auto_pad +
                                 "' is not one of NOTSET, VALID, "
                                 "SAME_UPPER, SAME_LOWER");
    }
    if (w.out[k] <= 0) throw node_error(node, "the output would be empty");
  }
  return w;
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_WINDOW_H_
