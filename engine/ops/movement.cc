// Data-movement operators: Transpose, Concat, Split, Slice, Tile,
// DepthToSpace, SpaceToDepth, Trilu and ReverseSequence. They move bytes
// without reading them, so each runs on every element type; contiguous
// runs are copied with memcpy.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/transpose.h"
#include "engine/ops/families.h"
#include "engine/ops/node_args.h"
#include "engine/ops/strided_copy.h"

namespace zorv::engine::ops {

namespace {

// Positions in this file are computed in bytes, so tensor data is viewed as std::byte; the const
// overload serves inputs, the other outputs.
const std::byte* bytes_of(const Tensor& t) {
  return static_cast<const std::byte*>(t.data);
}
std::byte* bytes_of(Tensor& t) { return static_cast<std::byte*>(t.data); }

// Multiplies the axes in [from, to). An empty range has to give 1: a Concat or Split on axis 0 has
// no axes before it, yet its outer loop must run once.
int64_t product(const Shape& shape, size_t from, size_t to) {
  return element_count(Shape(shape.begin() + from, shape.begin() + to));
}

// Writes `x` permuted to output 0: axis k of the result is axis perm[k].
void permute_to_output(KernelContext& ctx, const Tensor& x, const Shape& shape,
                       const std::vector<size_t>& perm,
                       const Shape& out_shape) {
  // `shape` and `out_shape` may divide the same elements into other axes than x has: the block
  // operators pass six axes for a 4-D input and merge them again in the result. The output is
  // created before the early return so that an empty result still has its shape.
  Tensor& y = ctx.output(0, x.dtype, out_shape);
  if (x.size() == 0) return;
  transpose_bytes(bytes_of(x), shape, dtype_size(x.dtype), perm, bytes_of(y));
}

void transpose(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "data");
  const size_t rank = x.rank();
  std::vector<int64_t> perm = node.ints("perm");
  // Tests for the attribute, not for an empty list: a perm given as [] for a matrix is an error,
  // while a missing one reverses the axes, giving [2, 1, 0] for rank 3.
  if (!node.has("perm")) {
    for (size_t k = rank; k > 0; --k) perm.push_back(static_cast<int64_t>(k - 1));
  }
  if (perm.size() != rank) {
    fail(node, "perm " + shape_text(perm) + " does not fit input of shape " +
                   shape_text(x.shape));
  }
  std::vector<bool> seen(rank, false);
  std::vector<size_t> axes(rank);
  Shape out(rank);
  for (size_t k = 0; k < rank; ++k) {
    const int64_t p = perm[k];
    // There are exactly `rank` entries, so in range and without repeats means a permutation. The
    // range tests come first because seen[p] is only valid after them.
    if (p < 0 || p >= static_cast<int64_t>(rank) || seen[p]) {
      fail(node, "perm " + shape_text(perm) + " is not a permutation of " +
                     std::to_string(rank) + " axes");
    }
    seen[p] = true;
    axes[k] = static_cast<size_t>(p);
    // Shape [2, 3, 4] with perm [2, 0, 1] gives [4, 2, 3].
    out[k] = x.shape[p];
  }
  permute_to_output(ctx, x, x.shape, axes, out);
}

void concat(KernelContext& ctx) {
  const Node& node = ctx.node();
  // Before opset 4 a missing axis falls back to 1 below.
  if (node.opset >= 4 && !node.has("axis")) fail(node, "attribute 'axis' is missing");
  std::vector<const Tensor*> parts;
  for (size_t k = 0; k < ctx.input_count(); ++k) {
    parts.push_back(
        &required_input(ctx, k, "inputs[" + std::to_string(k) + "]"));
  }
  if (parts.empty()) fail(node, "no inputs");
  // A 1-D input of length 0 beside inputs of another rank adds nothing;
  // exporters write such placeholders, so they are passed over.
  const Tensor* first = parts[0];
  // Picks the first input that is not a 1-D one of length 0 as the model for type, rank and shape.
  // If all inputs are such placeholders, parts[0] stays and the result has length 0.
  for (const Tensor* t : parts) {
    if (!(t->rank() == 1 && t->shape[0] == 0)) {
      first = t;
      break;
    }
  }
  // Only placeholders of another rank go. When the model is itself 1-D, empty inputs remain and
  // simply add 0 to the length. `first` points at a tensor, not into the vector, so erasing does
  // not disturb it.
  std::erase_if(parts, [&](const Tensor* t) {
    return t->rank() != first->rank() && t->rank() == 1 && t->shape[0] == 0;
  });
  const int64_t rank = static_cast<int64_t>(first->rank());
  const size_t axis = static_cast<size_t>(
      normalize_axis(node, node.i("axis", 1), rank));
  Shape shape = first->shape;
  // The joined axis starts at 0 and grows by each part, the model included: [2, 3] and [2, 5] on
  // axis 1 give [2, 8].
  shape[axis] = 0;
  for (const Tensor* t : parts) {
    // Once `fits` is false the loop stops, so a part of another rank is never indexed by the
    // model's axes.
    bool fits = t->dtype == first->dtype && t->rank() == first->rank();
    for (size_t d = 0; fits && d < t->rank(); ++d) {
      fits = d == axis || t->shape[d] == first->shape[d];
    }
    if (!fits) {
      fail(node, "cannot join " + std::string(dtype_name(t->dtype)) +
                     " input of shape " + shape_text(t->shape) + " to " +
                     std::string(dtype_name(first->dtype)) + " input of shape " +
                     shape_text(first->shape) + " along axis " +
                     std::to_string(axis));
    }
    shape[axis] += t->shape[axis];
  }
  Tensor& y = ctx.output(0, first->dtype, shape);
  // Each step over the axes before `axis` takes one contiguous chunk from each part in turn. For
  // float32 [2, 3] and [2, 5] on axis 1, outer is 2 and the chunks are 12 and 20 bytes. The output
  // is filled front to back, so `out` only moves forward.
  const int64_t outer = product(shape, 0, axis);
  const size_t esize = dtype_size(first->dtype);
  std::byte* out = bytes_of(y);
  if (y.size() == 0) return;
  for (int64_t o = 0; o < outer; ++o) {
    for (const Tensor* t : parts) {
      const size_t chunk =
          static_cast<size_t>(product(t->shape, axis, t->rank())) * esize;
      // memcpy requires valid pointers even for 0 bytes, so empty parts are skipped.
      if (chunk == 0) continue;
      std::memcpy(out, bytes_of(*t) + o * chunk, chunk);
      out += chunk;
    }
  }
}

// The lengths of Split's pieces along an axis of length `dim`.
std::vector<int64_t> split_lengths(KernelContext& ctx, int64_t dim) {
  const Node& node = ctx.node();
  const int64_t outputs = static_cast<int64_t>(ctx.output_count());
  std::vector<int64_t> split;
  bool given = false;
  // From opset 13 the lengths come only from input 1, from 2 to 12 only from the attribute. Opset
  // 1 accepts both, and the input wins.
  if ((node.opset >= 13 || node.opset == 1) && ctx.input(1) != nullptr) {
    split = int_values(node, *ctx.input(1), "split");
    given = true;
  } else if (node.opset < 13 && node.has("split")) {
    split = node.ints("split");
    given = true;
  }
  // Negative lengths are refused one by one because the sum would not reveal them: [-1, 5] adds up
  // to 4 and would pass for an axis of length 4.
  if (given) {
    int64_t sum = 0;
    for (int64_t s : split) {
      if (s < 0) fail(node, "split " + shape_text(split) + " has a negative length");
      sum += s;
    }
    if (static_cast<int64_t>(split.size()) != outputs || sum != dim) {
      fail(node, "split " + shape_text(split) + " does not cut an axis of length " +
                     std::to_string(dim) + " into " + std::to_string(outputs) +
                     " outputs");
    }
    return split;
  }
  if (node.opset >= 18 && node.has("num_outputs")) {
    const int64_t n = node.i("num_outputs", 0);
    if (n != outputs || n < 1) {
      fail(node, "num_outputs " + std::to_string(n) + " but " +
                     std::to_string(outputs) + " outputs");
    }
    // Rounds up, so the last piece takes what is left: length 7 in 3 pieces gives 3, 3, 1.
    const int64_t piece = (dim + n - 1) / n;
    // Keeps the last piece from going negative. Length 5 in 4 pieces has piece 2, and 2 * 3 = 6
    // exceeds 5, so it fails; length 4 in 3 pieces passes as 2, 2, 0.
    if (piece * (n - 1) > dim) {
      fail(node, "an axis of length " + std::to_string(dim) +
                     " cannot be cut into " + std::to_string(n) + " pieces");
    }
    split.assign(static_cast<size_t>(n), piece);
    split.back() = dim - piece * (n - 1);
    return split;
  }
  // Without lengths or num_outputs the axis is shared equally among the outputs. The test for
  // outputs < 1 comes first, since it guards the remainder against division by zero.
  if (outputs < 1 || dim % outputs != 0) {
    fail(node, "an axis of length " + std::to_string(dim) +
                   " cannot be cut into " + std::to_string(outputs) +
                   " equal pieces");
  }
  return std::vector<int64_t>(static_cast<size_t>(outputs), dim / outputs);
}

void split(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "input");
  const size_t axis = static_cast<size_t>(normalize_axis(
      node, node.i("axis", 0), static_cast<int64_t>(x.rank())));
  const int64_t dim = x.shape[axis];
  const std::vector<int64_t> lengths = split_lengths(ctx, dim);
  const int64_t outer = product(x.shape, 0, axis);
  // The bytes of one step along the axis: all later axes times the element size.
  const size_t inner = static_cast<size_t>(product(x.shape, axis + 1, x.rank())) *
                       dtype_size(x.dtype);
  // Where the current piece starts along the axis, advanced after each piece. For float32 x of [2,
  // 5] cut into 2 and 3, the second piece's second row is read from byte (1 * 5 + 2) * 4 = 28 and
  // written at byte 12.
  int64_t begin = 0;
  for (size_t k = 0; k < lengths.size(); ++k) {
    Shape shape = x.shape;
    shape[axis] = lengths[k];
    Tensor& y = ctx.output(k, x.dtype, shape);
    const size_t chunk = static_cast<size_t>(lengths[k]) * inner;
    if (chunk > 0) {
      for (int64_t o = 0; o < outer; ++o) {
        std::memcpy(bytes_of(y) + o * chunk,
                    bytes_of(x) + (o * dim + begin) * inner, chunk);
      }
    }
    begin += lengths[k];
  }
}

// Reduces starts, ends, axes and steps to one offset and a stride per axis, then leaves the
// copying to strided_copy. Axes that are not named keep their full length, start 0 and own stride.
void slice(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "data");
  const int64_t rank = static_cast<int64_t>(x.rank());
  std::vector<int64_t> starts, ends, axes, steps;
  bool have_axes = false, have_steps = false;
  // Before opset 10 the bounds are attributes and there are no steps; from 10 on they are inputs 1
  // to 4, of which axes and steps may be missing.
  if (node.opset < 10) {
    starts = node.ints("starts");
    ends = node.ints("ends");
    have_axes = node.has("axes");
    axes = node.ints("axes");
  } else {
    starts = int_values(node, required_input(ctx, 1, "starts"), "starts");
    ends = int_values(node, required_input(ctx, 2, "ends"), "ends");
    have_axes = ctx.input(3) != nullptr;
    if (have_axes) axes = int_values(node, *ctx.input(3), "axes");
    have_steps = ctx.input(4) != nullptr;
    if (have_steps) steps = int_values(node, *ctx.input(4), "steps");
  }
  const size_t n = starts.size();
  // Without axes the bounds apply to the first n axes in order.
  if (!have_axes) {
    for (size_t k = 0; k < n; ++k) axes.push_back(static_cast<int64_t>(k));
  }
  if (!have_steps) steps.assign(n, 1);
  if (ends.size() != n || axes.size() != n || steps.size() != n) {
    fail(node, "starts " + shape_text(starts) + ", ends " + shape_text(ends) +
                   ", axes " + shape_text(axes) + " and steps " +
                   shape_text(steps) + " differ in length");
  }
  Shape shape = x.shape;
  // The plain strides are kept beside the stepped ones, because the offset of the first element is
  // computed from them after the loop.
  const std::vector<int64_t> in_strides = strides_of(x.shape);
  std::vector<int64_t> strides = in_strides;
  std::vector<int64_t> first(static_cast<size_t>(rank), 0);
  std::vector<bool> seen(static_cast<size_t>(rank), false);
  for (size_t k = 0; k < n; ++k) {
    const int64_t a = normalize_axis(node, axes[k], rank);
    if (seen[a]) fail(node, "axis " + std::to_string(axes[k]) + " is repeated");
    seen[a] = true;
    const int64_t dim = x.shape[a];
    const int64_t step = steps[k];
    if (step == 0) fail(node, "step of axis " + std::to_string(axes[k]) + " is 0");
    int64_t start = starts[k], end = ends[k];
    // A negative bound counts from the end and gets `dim` added once; if it is still out of range,
    // the clamps below pull it in.
    if (start < 0) start += dim;
    if (end < 0) end += dim;
    int64_t length = 0;
    if (step > 0) {
      // Rounds the length up without adding the step to it, which could overflow for a huge step.
      // For bounds 1 to 8 with step 3 on length 10: (8 - 1 - 1) / 3 + 1 = 3, the elements 1, 4 and
      // 7.
      start = std::clamp<int64_t>(start, 0, dim);
      end = std::clamp<int64_t>(end, 0, dim);
      if (end > start) {
        length = (end - start - 1) / step + 1;
      }
    } else if (dim > 0) {
      // Walking backwards, the start must be an element and an end of -1 means just before element
      // 0. On length 5, start -1, end -100 and step -2 become 4 and -1, so the length is (4 + 1 -
      // 1) / 2 + 1 = 3: elements 4, 2, 0. The dim > 0 test matters because clamp needs its lower
      // bound not above its upper one.
      start = std::clamp<int64_t>(start, 0, dim - 1);
      end = std::clamp<int64_t>(end, -1, dim - 1);
      if (start > end) {
        // Negated in unsigned arithmetic, since the smallest int64_t has no positive counterpart.
        const uint64_t magnitude = uint64_t{0} - static_cast<uint64_t>(step);
        length = static_cast<int64_t>(
            static_cast<uint64_t>(start - end - 1) / magnitude + 1);
      }
    }
    shape[a] = length;
    first[a] = length > 0 ? start : 0;
    // A step is only taken when there are two elements or more, so the
    // product stays within the input's size.
    strides[a] = length > 1 ? step * in_strides[a] : 0;
  }
  Tensor& y = ctx.output(0, x.dtype, shape);
  if (y.size() == 0) return;
  // The position of the first element taken, added up over the axes. A backward axis contributes
  // its high end, from which the negative stride counts down.
  int64_t offset = 0;
  for (int64_t a = 0; a < rank; ++a) offset += first[a] * in_strides[a];
  strided_copy(bytes_of(x), offset, shape, strides, dtype_size(x.dtype),
               bytes_of(y));
}

void tile(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "input");
  const std::vector<int64_t> repeats =
      int_values(node, required_input(ctx, 1, "repeats"), "repeats");
  // One repeat per axis is required, so a scalar input needs an empty list.
  if (repeats.size() != x.rank()) {
    fail(node, "repeats " + shape_text(repeats) + " do not fit input of shape " +
                   shape_text(x.shape));
  }
  // The result read as [r0, d0, r1, d1, ...] repeats the input along
  // every r axis: a stride of 0.
  const std::vector<int64_t> in_strides = strides_of(x.shape);
  Shape shape, view;
  std::vector<int64_t> strides;
  for (size_t k = 0; k < x.rank(); ++k) {
    if (repeats[k] < 0) {
      fail(node, "repeats " + shape_text(repeats) + " has a negative entry");
    }
    // Input [2, 3] with repeats [2, 1] gives the view [2, 2, 1, 3] with strides [0, 3, 0, 1] and
    // the result shape [4, 3].
    view.insert(view.end(), {repeats[k], x.shape[k]});
    strides.insert(strides.end(), {0, in_strides[k]});
    shape.push_back(element_count({repeats[k], x.shape[k]}));
  }
  Tensor& y = ctx.output(0, x.dtype, shape);
  strided_copy(bytes_of(x), 0, view, strides, dtype_size(x.dtype), bytes_of(y));
}

// Checks shared by both block operators. A missing blocksize reads as 0 and is refused, and rank 4
// must hold before the callers take n, c, h and w from the shape.
int64_t block_size(const Node& node, const Tensor& x) {
  const int64_t b = node.i("blocksize", 0);
  if (b < 1) fail(node, "blocksize " + std::to_string(b) + " is not positive");
  if (x.rank() != 4) {
    fail(node, "input of shape " + shape_text(x.shape) + " is not 4-D");
  }
  return b;
}

// The mode attribute counts only from opset 11; below that it is ignored and DCR applies.
// depth_to_space repeats this rule, so the two must change together.
std::string check_depth_to_space(const Node& node, const Graph&) {
  const std::string mode = node.opset >= 11 ? node.s("mode", "DCR") : "DCR";
  if (mode != "DCR" && mode != "CRD") return "mode '" + mode + "' is not supported";
  return "";
}

void depth_to_space(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "input");
  const int64_t b = block_size(node, x);
  const int64_t n = x.shape[0], c = x.shape[1], h = x.shape[2], w = x.shape[3];
  if (c % (b * b) != 0) {
    fail(node, "channels " + std::to_string(c) + " are not a multiple of " +
                   std::to_string(b * b));
  }
  const std::string mode = node.opset >= 11 ? node.s("mode", "DCR") : "DCR";
  const int64_t depth = c / (b * b);
  const Shape out = {n, depth, h * b, w * b};
  if (mode == "DCR") {
    // DCR reads a channel as (row in block, column in block, depth), CRD as (depth, row, column).
    // With c = 8 and b = 2, channel 5 is row 1, column 0, depth 1 in DCR, but depth 1, row 0,
    // column 1 in CRD. Both permutations place the block row after h and the block column after w,
    // so that merging each pair gives h * b and w * b.
    permute_to_output(ctx, x, {n, b, b, depth, h, w}, {0, 3, 4, 1, 5, 2}, out);
  } else if (mode == "CRD") {
    permute_to_output(ctx, x, {n, depth, b, b, h, w}, {0, 1, 4, 2, 5, 3}, out);
  } else {
    fail(node, "mode '" + mode + "' is not supported");
  }
}

void space_to_depth(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "input");
  const int64_t b = block_size(node, x);
  const int64_t n = x.shape[0], c = x.shape[1], h = x.shape[2], w = x.shape[3];
  if (h % b != 0 || w % b != 0) {
    fail(node, "input of shape " + shape_text(x.shape) +
                   " is not divisible into blocks of " + std::to_string(b));
  }
  // Splits h and w into block index and position in the block, then moves both positions ahead of
  // the channels, which undoes the DCR order of depth_to_space. For [1, 1, 4, 4] with b = 2 the
  // result is [1, 4, 2, 2], and channel 1 holds the elements at even rows and odd columns.
  permute_to_output(ctx, x, {n, c, h / b, b, w / b, b}, {0, 3, 5, 1, 2, 4},
                    {n, c * b * b, h / b, w / b});
}

// Copies the whole input, then zeroes the part of each row outside the kept triangle. Axes before
// the last two are a batch of matrices.
void trilu(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "input");
  if (x.rank() < 2) {
    fail(node, "input of shape " + shape_text(x.shape) + " is not a matrix");
  }
  const int64_t rows = x.shape[x.rank() - 2], cols = x.shape[x.rank() - 1];
  int64_t k = ctx.input(1) ? int_scalar(node, *ctx.input(1), "k") : 0;
  // Beyond ±(rows + cols) every k keeps or clears the whole matrix alike.
  k = std::clamp<int64_t>(k, -(rows + cols), rows + cols);
  const bool upper = node.i("upper", 1) != 0;
  Tensor& y = ctx.output(0, x.dtype, x.shape);
  if (x.size() == 0) return;
  std::memcpy(y.data, x.data, x.byte_count());
  const size_t esize = dtype_size(x.dtype);
  // Divides by rows * cols, which cannot be 0 because empty inputs have returned above.
  const int64_t matrices = x.size() / (rows * cols);
  std::byte* row = bytes_of(y);
  for (int64_t m = 0; m < matrices; ++m) {
    // `row` is not reset between matrices, as they follow one another in memory. On 3 x 4 with k =
    // 1, upper clears columns [0, 1), [0, 2) and [0, 3) of the three rows; lower with k = 0 clears
    // [1, 4), [2, 4) and [3, 4).
    for (int64_t i = 0; i < rows; ++i, row += cols * esize) {
      // Upper keeps columns j >= i + k; lower keeps j <= i + k.
      const int64_t from = upper ? 0 : std::clamp<int64_t>(i + k + 1, 0, cols);
      const int64_t to = upper ? std::clamp<int64_t>(i + k, 0, cols) : cols;
      if (to > from) std::memset(row + from * esize, 0, (to - from) * esize);
    }
  }
}

void reverse_sequence(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0, "input");
  const Tensor& lens_in = required_input(ctx, 1, "sequence_lens");
  const int64_t batch_axis = node.i("batch_axis", 1);
  const int64_t time_axis = node.i("time_axis", 0);
  // Batch and time must be the first two axes, in either order. The position arithmetic below
  // relies on this.
  if (x.rank() < 2 || !((batch_axis == 0 && time_axis == 1) ||
                        (batch_axis == 1 && time_axis == 0))) {
    fail(node, "batch_axis " + std::to_string(batch_axis) + " and time_axis " +
                   std::to_string(time_axis) + " do not fit input of shape " +
                   shape_text(x.shape));
  }
  const int64_t batch = x.shape[batch_axis], time = x.shape[time_axis];
  const std::vector<int64_t> lens = int_values(node, lens_in, "sequence_lens");
  if (static_cast<int64_t>(lens.size()) != batch) {
    fail(node, "sequence_lens of shape " + shape_text(lens_in.shape) +
                   " does not fit batch of " + std::to_string(batch));
  }
  // With 0 <= len <= time, the mirrored index len - 1 - t stays on the time axis. The check covers
  // all lengths before the output is created.
  for (int64_t len : lens) {
    if (len < 0 || len > time) {
      fail(node, "sequence length " + std::to_string(len) +
                     " is outside [0, " + std::to_string(time) + "]");
    }
  }
  Tensor& y = ctx.output(0, x.dtype, x.shape);
  if (x.size() == 0) return;
  // The bytes held by one pair of batch and time: the axes from 2 on.
  const size_t inner =
      static_cast<size_t>(product(x.shape, 2, x.rank())) * dtype_size(x.dtype);
  // How many such blocks lie between neighbours along each axis. In a [batch, time, ...] layout
  // the next batch entry is `time` blocks away and the next time step 1; with time first, it is 1
  // and `batch`.
  const int64_t batch_step = batch_axis == 0 ? time : 1;
  const int64_t time_step = time_axis == 0 ? batch : 1;
  for (int64_t b = 0; b < batch; ++b) {
    for (int64_t t = 0; t < time; ++t) {
      // Mirrors the first lens[b] steps and copies the rest in place. With time 5 and length 3 the
      // steps are read as 2, 1, 0, 3, 4; lengths 0 and 1 change nothing.
      const int64_t from = t < lens[b] ? lens[b] - 1 - t : t;
      std::memcpy(bytes_of(y) + (b * batch_step + t * time_step) * inner,
                  bytes_of(x) + (b * batch_step + from * time_step) * inner,
                  inner);
    }
  }
}

}  // namespace

// Each operator has a single entry for its whole opset range, so differences between opsets are
// settled inside the functions through node.opset, such as Slice at 10 and Split at 13 and 18. No
// entry sets `types`, as the element size is all the copying needs.
void register_movement(Registry& r) {
  r.add({.domain = "", .op = "Transpose", .since = 1, .until = kLatestOpset,
         .reference = transpose});
  r.add({.domain = "", .op = "Concat", .since = 1, .until = kLatestOpset,
         .reference = concat});
  r.add({.domain = "", .op = "Split", .since = 1, .until = kLatestOpset,
         .reference = split});
  r.add({.domain = "", .op = "Slice", .since = 1, .until = kLatestOpset,
         .reference = slice});
  r.add({.domain = "", .op = "Tile", .since = 6, .until = kLatestOpset,
         .reference = tile});
  r.add({.domain = "", .op = "DepthToSpace", .since = 1, .until = kLatestOpset,
         .check = check_depth_to_space, .reference = depth_to_space});
  r.add({.domain = "", .op = "SpaceToDepth", .since = 1, .until = kLatestOpset,
         .reference = space_to_depth});
  r.add({.domain = "", .op = "Trilu", .since = 14, .until = kLatestOpset,
         .reference = trilu});
  r.add({.domain = "", .op = "ReverseSequence", .since = 10,
         .until = kLatestOpset, .reference = reverse_sequence});
}

}  // namespace zorv::engine::ops
