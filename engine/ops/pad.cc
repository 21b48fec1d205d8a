// Pad: widens (or, with negative pads, crops) each axis of a tensor. Pads
// come from the `paddings` (opset 1) or `pads` (opset 2) attribute, or from
// input 1 (opset 11), over every axis or, from opset 18, over the axes of
// input 3. Negative pads crop first; the modes then pad what is left:
// constant (the `value` attribute, or input 2), edge (the border element
// repeated) and reflect (mirrored about the border element, repeating as
// numpy does when the pad is longer than the axis). Element types are all
// moved as bytes.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/ops/families.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

namespace {

enum class Mode { kConstant, kReflect, kEdge };

std::string check_pad(const Node& node, const Graph&) {
  const std::string mode = node.s("mode", "constant");
  if (mode == "constant" || mode == "reflect" || mode == "edge") return "";
  return "mode '" + mode + "' is not supported";
}

// The source coordinate of each output coordinate along one axis of size
// `n`, padded by `begin` and `end`; -1 where the constant goes.
std::vector<int64_t> axis_map(const Node& node, int64_t n, int64_t begin,
                              int64_t end, Mode mode, size_t axis) {
  const int64_t lo = begin < 0 ? -begin : 0;
  const int64_t kept = n - lo - (end < 0 ? -end : 0);
  const int64_t left = begin > 0 ? begin : 0, right = end > 0 ? end : 0;
  if (kept < 0) {
    fail(node, "pads " + std::to_string(begin) + " and " + std::to_string(end) +
                   " crop more than axis " + std::to_string(axis) + " of size " +
                   std::to_string(n));
  }
  if (kept == 0 && mode != Mode::kConstant && left + right > 0) {
    fail(node, "axis " + std::to_string(axis) + " is empty and cannot be padded "
               "by edge or reflect");
  }
  std::vector<int64_t> map(static_cast<size_t>(left + kept + right));
  for (int64_t o = 0; o < static_cast<int64_t>(map.size()); ++o) {
    int64_t c = o - left;
    if (c < 0 || c >= kept) {
      if (mode == Mode::kConstant) {
        map[static_cast<size_t>(o)] = -1;
        continue;
      }
      if (mode == Mode::kEdge || kept == 1) {
        c = c < 0 ? 0 : kept - 1;
      } else {
        const int64_t period = 2 * (kept - 1);
        c %= period;
        if (c < 0) c += period;
        if (c >= kept) c = period - c;
      }
    }
    map[static_cast<size_t>(o)] = lo + c;
  }
  return map;
}

void pad(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor* data_in = ctx.input(0);
  if (data_in == nullptr) fail(node, "input 0 is missing");
  const Tensor& data = *data_in;
  const size_t rank = data.rank();
  const std::string mode_name = node.s("mode", "constant");
  Mode mode = Mode::kConstant;
  if (mode_name == "reflect") mode = Mode::kReflect;
  else if (mode_name == "edge") mode = Mode::kEdge;
  else if (mode_name != "constant") fail(node, "mode '" + mode_name + "' is not supported");

  const size_t esize = dtype_size(data.dtype);
  std::vector<std::byte> fill(esize, std::byte{0});
  std::vector<int64_t> raw;
  if (node.opset < 11) {
    raw = node.ints(node.opset < 2 ? "paddings" : "pads");
    store_value(node, "value", data.dtype, node.f("value", 0), fill.data());
  } else {
    const Tensor* pads = ctx.input(1);
    if (pads == nullptr) fail(node, "input 1 (pads) is missing");
    raw = int_values(node, *pads, "pads");
    const Tensor* value = ctx.input(2);
    if (value != nullptr && value->size() > 0) {
      if (value->dtype != data.dtype) {
        fail(node, "constant_value is " + std::string(dtype_name(value->dtype)) +
                       " but data is " + std::string(dtype_name(data.dtype)));
      }
      std::memcpy(fill.data(), value->data, esize);
    }
  }

  // Pads of every axis, from the axes given (all by default).
  std::vector<size_t> axes;
  const Tensor* axes_in = node.opset >= 18 ? ctx.input(3) : nullptr;
  if (axes_in != nullptr) {
    for (int64_t a : int_values(node, *axes_in, "axes")) {
      const auto r = static_cast<int64_t>(rank);
      if (a < -r || a >= r) {
        fail(node, "axis " + std::to_string(a) + " is out of range for rank " +
                       std::to_string(rank));
      }
      axes.push_back(static_cast<size_t>(a < 0 ? a + r : a));
    }
  } else {
    for (size_t a = 0; a < rank; ++a) axes.push_back(a);
  }
  if (raw.size() != 2 * axes.size()) {
    fail(node, std::to_string(raw.size()) + " pads given for " +
                   std::to_string(axes.size()) + " axes");
  }
  std::vector<int64_t> begin(rank, 0), end(rank, 0);
  std::vector<bool> seen(rank, false);
  for (size_t k = 0; k < axes.size(); ++k) {
    if (seen[axes[k]]) fail(node, "axis " + std::to_string(axes[k]) + " is repeated");
    seen[axes[k]] = true;
    begin[axes[k]] = raw[k];
    end[axes[k]] = raw[k + axes.size()];
  }

  std::vector<std::vector<int64_t>> maps(rank);
  Shape shape(rank);
  for (size_t a = 0; a < rank; ++a) {
    maps[a] = axis_map(node, data.shape[a], begin[a], end[a], mode, a);
    shape[a] = static_cast<int64_t>(maps[a].size());
  }
  Tensor& y = ctx.output(0, data.dtype, shape);
  if (y.size() == 0) return;
  auto* out = static_cast<std::byte*>(y.data);
  const auto* in = static_cast<const std::byte*>(data.data);
  if (rank == 0) {
    std::memcpy(out, in, esize);
    return;
  }

  // Row by row along the last axis: its kept middle is one copy.
  const std::vector<int64_t> strides = strides_of(data.shape);
  const std::vector<int64_t>& last = maps[rank - 1];
  const int64_t width = shape[rank - 1];
  const int64_t left = begin[rank - 1] > 0 ? begin[rank - 1] : 0;
  const int64_t middle = data.shape[rank - 1] - (begin[rank - 1] < 0 ? -begin[rank - 1] : 0) -
                   (end[rank - 1] < 0 ? -end[rank - 1] : 0);
  const int64_t rows = y.size() / width;
  std::vector<int64_t> pos(rank - 1, 0);
  for (int64_t row = 0; row < rows; ++row) {
    int64_t src = 0;
    bool constant = false;
    for (size_t a = 0; a + 1 < rank; ++a) {
      const int64_t s = maps[a][static_cast<size_t>(pos[a])];
      if (s < 0) constant = true;
      src += s * strides[a];
    }
    std::byte* dst = out + row * width * static_cast<int64_t>(esize);
    for (int64_t o = 0; o < width; ++o) {
      if (!constant && o == left && middle > 0) {
        std::memcpy(dst + o * static_cast<int64_t>(esize),
                    in + (src + last[static_cast<size_t>(o)]) *
                             static_cast<int64_t>(esize),
                    static_cast<size_t>(middle) * esize);
        o += middle - 1;
        continue;
      }
      const int64_t s = last[static_cast<size_t>(o)];
      std::memcpy(dst + o * static_cast<int64_t>(esize),
                  constant || s < 0
                      ? fill.data()
                      : in + (src + s) * static_cast<int64_t>(esize),
                  esize);
    }
    for (size_t k = rank - 1; k > 0; --k) {
      if (++pos[k - 1] < shape[k - 1]) break;
      pos[k - 1] = 0;
    }
  }
}

}  // namespace

void register_pad(Registry& r) {
  r.add({.domain = "", .op = "Pad", .since = 1, .until = kLatestOpset,
         .check = check_pad, .reference = pad});
}

}  // namespace zorv::engine::ops
