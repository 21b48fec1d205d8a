// Shape operators: Reshape, Flatten, Squeeze, Unsqueeze, Shape, Size and
// Expand. Apart from Expand they copy the data as it is and compute a new
// shape, which is all constant folding needs of them.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/ops/broadcast.h"
#include "engine/ops/families.h"
#include "engine/ops/node_args.h"
#include "engine/ops/strided_copy.h"

namespace zorv::engine::ops {

namespace {

// Writes input 0's data unchanged as output 0 of `shape`.
void copy_as(KernelContext& ctx, const Shape& shape) {
  // The copy takes x's byte count and trusts that `shape` holds as many elements. Callers keep to
  // that: reshape compares the totals, flatten multiplies the same dimensions into two, and
  // squeeze and unsqueeze only drop or add axes of length 1.
  const Tensor& x = *ctx.input(0);
  Tensor& y = ctx.output(0, x.dtype, shape);
  // An empty tensor skips memcpy, which must not be given a null pointer even for zero bytes.
  if (x.byte_count() > 0) std::memcpy(y.data, x.data, x.byte_count());
}

// Resolves the requested dims in one pass, then fills in the -1 from the element count. For input
// [2, 3, 4] and dims [4, -1] the known part is 4, so the open dimension becomes 24 / 4 = 6.
void reshape(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "data");
  const std::vector<int64_t> dims =
      int_values(node, required_input(ctx, 1, "shape"), "shape");
  // The attribute counts only from opset 14; on an older node a 0 copies the input dimension even
  // if allowzero is set.
  const bool allow_zero = node.opset >= 14 && node.i("allowzero", 0) != 0;
  Shape shape(dims.size());
  // Position of the -1 entry; it stays negative while none has been seen.
  int64_t infer = -1;
  for (size_t k = 0; k < dims.size(); ++k) {
    const int64_t d = dims[k];
    if (d == -1) {
      if (infer >= 0) fail(node, "shape " + shape_text(dims) + " has two -1 entries");
      infer = static_cast<int64_t>(k);
      // The placeholder 1 keeps the product of the other dimensions unchanged, so `known` below
      // can be taken over the whole shape.
      shape[k] = 1;
    } else if (d == 0 && !allow_zero) {
      // A 0 copies the input dimension at the same position, so that position must exist: [6, 0]
      // on an input of shape [6] fails at k = 1.
      if (k >= x.rank()) {
        fail(node, "shape " + shape_text(dims) + " copies dimension " +
                       std::to_string(k) + " of input of shape " +
                       shape_text(x.shape));
      }
      shape[k] = x.shape[k];
    } else if (d < 0) {
      fail(node, "shape " + shape_text(dims) + " has a negative entry " +
                     std::to_string(d));
    } else {
      shape[k] = d;
    }
  }
  const int64_t total = x.size();
  if (infer >= 0) {
    const int64_t known = element_count(shape);
    // Testing for 0 first keeps the modulo from dividing by zero. With a 0 among the known
    // dimensions no length for the -1 can be derived, even when the input is empty too.
    if (known == 0 || total % known != 0) {
      fail(node, "cannot reshape input of shape " + shape_text(x.shape) +
                     " to " + shape_text(dims));
    }
    shape[infer] = total / known;
  }
  // Catches shapes without a -1; an inferred dimension already makes the totals agree.
  if (element_count(shape) != total) {
    fail(node, "cannot reshape input of shape " + shape_text(x.shape) +
                   " to " + shape_text(dims));
  }
  copy_as(ctx, shape);
}

// Collapses the dimensions before `axis` into one and the rest into another, so the result has
// rank 2 whatever the input's rank. The product over no dimensions is 1: [2, 3, 4] becomes [1, 24]
// with axis 0 and [24, 1] with axis 3.
void flatten(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "input");
  const int64_t rank = static_cast<int64_t>(x.rank());
  int64_t axis = node.i("axis", 1);
  // The range is checked here and not by normalize_axis because axis == rank is valid for Flatten.
  if (axis < -rank || axis > rank) {
    fail(node, "axis " + std::to_string(axis) + " is out of range for rank " +
                   std::to_string(rank));
  }
  if (axis < 0) axis += rank;
  const Shape outer(x.shape.begin(), x.shape.begin() + axis);
  const Shape inner(x.shape.begin() + axis, x.shape.end());
  copy_as(ctx, {element_count(outer), element_count(inner)});
}

// The axes of Squeeze and Unsqueeze: an attribute before opset 13, an
// input from 13. Null when they are not given.
std::optional<std::vector<int64_t>> axes_of(KernelContext& ctx) {
  const Node& node = ctx.node();
  // Only the source that belongs to the node's opset is consulted: an axes attribute is ignored
  // from 13 on, and a second input before it.
  if (node.opset >= 13) {
    const Tensor* axes = ctx.input(1);
    if (axes == nullptr) return std::nullopt;
    return int_values(node, *axes, "axes");
  }
  if (!node.has("axes")) return std::nullopt;
  return node.ints("axes");
}

// `axes` brought into [0, rank); throws on a repeated axis.
std::vector<bool> axis_set(const Node& node, const std::vector<int64_t>& axes,
                           int64_t rank) {
  // One flag per axis lets the callers walk the dimensions in order, however the axes are listed.
  std::vector<bool> set(static_cast<size_t>(rank), false);
  for (int64_t a : axes) {
    const int64_t k = normalize_axis(node, a, rank);
    // The test runs on the normalized axis, so 0 and -4 clash for rank 4; the message shows the
    // axis as the node wrote it.
    if (set[k]) fail(node, "axis " + std::to_string(a) + " is repeated");
    set[k] = true;
  }
  return set;
}

// With axes given, only those are dropped and each must have length 1; without them every
// dimension of length 1 goes.
void squeeze(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "data");
  const std::optional<std::vector<int64_t>> axes = axes_of(ctx);
  Shape shape;
  // An axes list that is given but empty is not the same as a missing one: it takes the other
  // branch and drops nothing.
  if (!axes) {
    for (int64_t d : x.shape) {
      if (d != 1) shape.push_back(d);
    }
  } else {
    const std::vector<bool> drop =
        axis_set(node, *axes, static_cast<int64_t>(x.rank()));
    for (size_t k = 0; k < x.rank(); ++k) {
      if (!drop[k]) {
        shape.push_back(x.shape[k]);
      } else if (x.shape[k] != 1) {
        fail(node, "cannot squeeze axis " + std::to_string(k) +
                       " of length " + std::to_string(x.shape[k]) +
                       " in shape " + shape_text(x.shape));
      }
    }
  }
  copy_as(ctx, shape);
}

void unsqueeze(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "data");
  const std::optional<std::vector<int64_t>> axes = axes_of(ctx);
  if (!axes) fail(node, "axes are missing");
  // Axes refer to the output's rank, not the input's. With an input of rank 2 and three axes the
  // rank is 5, so -5 names axis 0.
  const int64_t rank = static_cast<int64_t>(x.rank() + axes->size());
  const std::vector<bool> add = axis_set(node, *axes, rank);
  Shape shape;
  size_t from = 0;
  for (int64_t k = 0; k < rank; ++k) {
    // axis_set refuses repeats, so exactly axes->size() flags are set and `from` advances x.rank()
    // times, never past the input's shape. [3, 2] with axes [3, 1, -5] gives [1, 1, 3, 1, 2].
    shape.push_back(add[k] ? 1 : x.shape[from++]);
  }
  copy_as(ctx, shape);
}

// Writes the slice [start, end) of the input's dimensions as a 1-D int64 tensor; the input's
// elements are not read.
void shape_of(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "data");
  const int64_t rank = static_cast<int64_t>(x.rank());
  int64_t start = 0, end = rank;
  if (node.opset >= 15) {
    start = node.i("start", 0);
    end = node.i("end", rank);
  }
  // Negative positions count from the end. Raising them to -rank first keeps the sum from falling
  // below 0: for rank 4, -3 gives 1, -10 gives 0 and 10 gives 4.
  auto clamp = [&](int64_t v) {
    if (v < 0) v = std::max<int64_t>(v, -rank) + rank;
    return std::min(v, rank);
  };
  start = clamp(start);
  // An end before the start yields an empty output instead of a negative length.
  end = std::max(clamp(end), start);
  Tensor& y = ctx.output(0, DType::kInt64, {end - start});
  int64_t* out = y.as<int64_t>();
  for (int64_t k = start; k < end; ++k) out[k - start] = x.shape[k];
}

void size_of(KernelContext& ctx) {
  const Tensor& x = required_input(ctx, 0, "data");
  // The empty shape makes the output a scalar, which still holds one element to write.
  ctx.output(0, DType::kInt64, {}).as<int64_t>()[0] = x.size();
}

// Broadcasting goes both ways, so the result may differ from the requested shape: an input of [3,
// 1] with target [2, 1, 6] gives [2, 3, 6].
void expand(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "input");
  const std::vector<int64_t> target =
      int_values(node, required_input(ctx, 1, "shape"), "shape");
  // Unlike in Reshape, -1 has no special meaning here and is refused like other negative lengths.
  for (int64_t d : target) {
    if (d < 0) fail(node, "shape " + shape_text(target) + " has a negative entry");
  }
  Shape shape;
  try {
    shape = broadcast_shapes({x.shape, target});
  } catch (const Error&) {
    fail(node, "input of shape " + shape_text(x.shape) +
                   " cannot be expanded to " + shape_text(target));
  }
  Tensor& y = ctx.output(0, x.dtype, shape);
  // The copy works on bytes with the element size passed along, so one call serves every element
  // type.
  strided_copy(static_cast<const std::byte*>(x.data), 0, shape,
               broadcast_strides(x.shape, shape), dtype_size(x.dtype),
               static_cast<std::byte*>(y.data));
}

}  // namespace

// Each operator has a single entry up to kLatestOpset. Differences between opsets are settled
// inside the kernels through node.opset, so a change in an operator's rules belongs there or in a
// split entry here.
void register_shape(Registry& r) {
  r.add({.domain = "", .op = "Reshape", .since = 5, .until = kLatestOpset,
         .reference = reshape});
  r.add({.domain = "", .op = "Flatten", .since = 1, .until = kLatestOpset,
         .reference = flatten});
  r.add({.domain = "", .op = "Squeeze", .since = 1, .until = kLatestOpset,
         .reference = squeeze});
  r.add({.domain = "", .op = "Unsqueeze", .since = 1, .until = kLatestOpset,
         .reference = unsqueeze});
  r.add({.domain = "", .op = "Shape", .since = 1, .until = kLatestOpset,
         .reference = shape_of});
  r.add({.domain = "", .op = "Size", .since = 1, .until = kLatestOpset,
         .reference = size_of});
  r.add({.domain = "", .op = "Expand", .since = 8, .until = kLatestOpset,
         .reference = expand});
}

}  // namespace zorv::engine::ops
