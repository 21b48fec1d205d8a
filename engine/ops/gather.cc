// Indexing operators: Gather, GatherElements, GatherND, ScatterElements,
// Scatter, ScatterND, Compress, NonZero, TopK and CumSum. Indices may be
// negative (counted from the end of their axis); an index out of range is
// an Error naming the node, the index and the axis. Operators that only
// move elements copy bytes and so take every element type.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/ops/dispatch.h"
#include "engine/ops/families.h"
#include "engine/ops/node_args.h"
#include "engine/ops/wrap.h"

namespace zorv::engine::ops {

namespace {

int64_t product(const Shape& s, size_t from, size_t to) {
  // Starting at 1 makes an empty range give 1, so an operator on axis 0 gets one outer pass and
  // one on the last axis gets blocks of a single element. An extent of 0 in the range makes the
  // result 0.
  int64_t p = 1;
  for (size_t k = from; k < to; ++k) p *= s[k];
  return p;
}

// `index` in [-dim, dim) made non-negative.
int64_t normal_index(const Node& node, int64_t index, int64_t dim,
                     size_t axis) {
  // With dim 4, -4 becomes 0 and -1 becomes 3, while 4 and -5 fail. With dim 0 the range is empty
  // and any index fails. Callers use the result in pointer arithmetic without checking it again.
  if (index < -dim || index >= dim) {
    fail(node, "index " + std::to_string(index) + " is out of range for axis " +
                   std::to_string(axis) + " of size " + std::to_string(dim));
  }
  return index < 0 ? index + dim : index;
}

// Calls f(i, offset, axis_coord) for every element i of `shape` in row-major
// order, with offset the element of a tensor of strides `strides` at the
// same coordinates, except along `axis`, which adds nothing, and axis_coord
// the coordinate along `axis`.
template <typename F>
void walk(const Shape& shape, const std::vector<int64_t>& strides, size_t axis,
          F&& f) {
  // If an extent is 0 the count is 0 and f is never called. The shape needs at least one axis,
  // because pos[axis] is read on each step; callers reject scalars first.
  const int64_t count = element_count(shape);
  std::vector<int64_t> pos(shape.size(), 0);
  int64_t offset = 0;
  for (int64_t i = 0; i < count; ++i) {
    f(i, offset, pos[axis]);
    // Advances the coordinates like an odometer, last axis fastest, and keeps offset in step
    // without multiplying all coordinates again. For shape {2, 2}, strides {3, 1} and axis 1, the
    // offsets passed to f are 0, 0, 3, 3.
    for (size_t k = shape.size(); k > 0; --k) {
      const size_t a = k - 1;
      // The caller adds its own index times the stride along this axis, so counting the coordinate
      // here as well would move the element twice.
      const int64_t step = a == axis ? 0 : strides[a];
      ++pos[a];
      offset += step;
      if (pos[a] < shape[a]) break;
      // By now step has been added shape[a] times on this axis. Taking all of it back returns the
      // axis to coordinate 0 before the carry moves to the axis on its left.
      offset -= step * shape[a];
      pos[a] = 0;
    }
  }
}

// The pointer is writable even for a const Tensor. The kernels here write through it for outputs
// and only read through it for inputs.
std::byte* bytes_of(const Tensor& t) { return static_cast<std::byte*>(t.data); }

// ---------------------------------------------------------------- Gather

void gather(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& data = required_input(ctx, 0);
  const Tensor& indices = required_input(ctx, 1);
  // A scalar has no axis to index, so this comes before the axis is normalized and
  // data.shape[axis] is read.
  if (data.rank() == 0) fail(node, "data is a scalar");
  const size_t axis =
      static_cast<size_t>(normalize_axis(node, node.i("axis", 0), data.rank()));
  std::vector<int64_t> idx = int_values(node, indices, "indices");
  const int64_t dim = data.shape[axis];
  // All indices are checked and made non-negative before the output is requested, so the copy loop
  // can use them as they are. A bad index is reported even when the output would be empty.
  for (int64_t& i : idx) i = normal_index(node, i, dim, axis);
  // The axis is replaced by the whole shape of indices. Data {3, 4, 5} with axis 1 and indices {2,
  // 6} gives {3, 2, 6, 5}; scalar indices add nothing, so the axis disappears.
  Shape shape(data.shape.begin(), data.shape.begin() + axis);
  shape.insert(shape.end(), indices.shape.begin(), indices.shape.end());
  shape.insert(shape.end(), data.shape.begin() + axis + 1, data.shape.end());
  Tensor& y = ctx.output(0, data.dtype, shape);
  if (y.size() == 0) return;
  const int64_t outer = product(data.shape, 0, axis);
  // The axes after the gathered one are contiguous, so they move as one block. For float32 data
  // {3, 4, 5} and axis 1, outer is 3 and a block is 5 * 4 = 20 bytes.
  const size_t block = static_cast<size_t>(product(data.shape, axis + 1,
                                                   data.rank())) *
                       dtype_size(data.dtype);
  std::byte* out = bytes_of(y);
  const std::byte* in = bytes_of(data);
  // The output is written front to back, and out just moves on by a block. The order of the loops
  // must therefore follow the output's axes: outer first, then the indices in row-major order.
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i : idx) {
      std::memcpy(out, in + (o * dim + i) * static_cast<int64_t>(block), block);
      out += block;
    }
  }
}

// Checks that `indices` may index `data` along every axis but `axis`.
void check_element_shapes(const Node& node, const Tensor& data,
                          const Tensor& indices, const char* what) {
  // Equal rank comes first because the callers then read both shapes with the same axis number.
  // They compare the extents themselves.
  if (indices.rank() != data.rank()) {
    fail(node, std::string(what) + " of shape " + shape_text(indices.shape) +
                   " and data of shape " + shape_text(data.shape) +
                   " differ in rank");
  }
}

void gather_elements(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& data = required_input(ctx, 0);
  const Tensor& indices = required_input(ctx, 1);
  if (data.rank() == 0) fail(node, "data is a scalar");
  check_element_shapes(node, data, indices, "indices");
  const size_t axis =
      static_cast<size_t>(normalize_axis(node, node.i("axis", 0), data.rank()));
  // Away from the axis, a coordinate of indices is used directly as a coordinate of data, so a
  // larger extent would address elements outside data. Along the axis the index value picks the
  // element, so any extent is allowed there.
  for (size_t k = 0; k < data.rank(); ++k) {
    if (k != axis && indices.shape[k] > data.shape[k]) {
      fail(node, "indices of shape " + shape_text(indices.shape) +
                     " exceed data of shape " + shape_text(data.shape));
    }
  }
  const std::vector<int64_t> idx = int_values(node, indices, "indices");
  Tensor& y = ctx.output(0, data.dtype, indices.shape);
  if (y.size() == 0) return;
  const std::vector<int64_t> strides = strides_of(data.shape);
  const size_t esize = dtype_size(data.dtype);
  const int64_t dim = data.shape[axis];
  std::byte* out = bytes_of(y);
  const std::byte* in = bytes_of(data);
  // Output element i takes its other coordinates from i and the one along the axis from idx[i].
  // Data {{1, 2}, {3, 4}} with axis 1 and indices {{1, 1}, {0, 1}} gives {{2, 2}, {3, 4}}: the
  // last element has offset 2 plus 1 * 1, which is element 3.
  walk(indices.shape, strides, axis, [&](int64_t i, int64_t offset, int64_t) {
    // The range check happens during the copy, so a bad index can stop the kernel after part of
    // the output is written.
    const int64_t j = normal_index(node, idx[static_cast<size_t>(i)], dim, axis);
    std::memcpy(out + i * static_cast<int64_t>(esize),
                in + (offset + j * strides[axis]) * static_cast<int64_t>(esize),
                esize);
  });
}

// The element offsets into `data` that each index tuple (the last axis of
// `indices`) selects, after `batch_dims` leading axes shared by both, and
// the number of elements of each selected slice.
struct NdSlices {
  // One entry per tuple, in row-major order of the leading axes of indices. The unit is elements,
  // not bytes, so users multiply by the element size.
  std::vector<int64_t> offsets;
  // Stays 1 when a tuple names all the remaining axes and so selects a single element.
  int64_t slice = 1;
};

// Shared by GatherND, which passes its batch_dims, and ScatterND, which passes 0. It validates
// shapes and index values in one place, so both callers can build shapes and pointers from the
// result without more checks.
NdSlices nd_slices(const Node& node, const Tensor& data, const Tensor& indices,
                   size_t batch_dims) {
  const size_t r = data.rank(), q = indices.rank();
  if (q < 1 || r < 1) fail(node, "data and indices must have rank 1 or more");
  // After the batch axes, indices must still have its tuple axis and data at least one axis to
  // index.
  if (batch_dims >= q || batch_dims >= r) {
    fail(node, "batch_dims " + std::to_string(batch_dims) +
                   " must be less than the ranks of data and indices");
  }
  for (size_t k = 0; k < batch_dims; ++k) {
    if (data.shape[k] != indices.shape[k]) {
      fail(node, "batch dimensions of data " + shape_text(data.shape) +
                     " and indices " + shape_text(indices.shape) + " differ");
    }
  }
  // The last extent of indices is the tuple length. It can't exceed the axes of data left after
  // the batch axes; a shorter tuple selects a slice.
  const int64_t m = indices.shape[q - 1];
  if (m < 1 || static_cast<size_t>(m) > r - batch_dims) {
    fail(node, "index tuples of length " + std::to_string(m) +
                   " do not fit data of shape " + shape_text(data.shape));
  }
  const std::vector<int64_t> idx = int_values(node, indices, "indices");
  const std::vector<int64_t> strides = strides_of(data.shape);
  NdSlices s;
  s.slice = product(data.shape, batch_dims + static_cast<size_t>(m), r);
  const int64_t tuples = product(indices.shape, 0, q - 1);
  // For data {2, 3, 4}, batch_dims 1 and indices {2, 5, 1}: a slice has 4 elements, there are 10
  // tuples, 5 per batch, and a batch spans 12 elements. Tuple 7 holding index 2 starts at (7 / 5)
  // * 12 + 2 * 4 = 20.
  const int64_t per_batch = product(indices.shape, batch_dims, q - 1);
  const int64_t batch_stride = product(data.shape, batch_dims, r);
  s.offsets.resize(static_cast<size_t>(tuples));
  for (int64_t t = 0; t < tuples; ++t) {
    // The batch number is not stored in the tuple, so it comes from the tuple's position. If
    // per_batch is 0, tuples is 0 too and the loop does not run.
    int64_t offset = per_batch == 0 ? 0 : (t / per_batch) * batch_stride;
    for (int64_t j = 0; j < m; ++j) {
      const size_t a = batch_dims + static_cast<size_t>(j);
      offset += normal_index(node, idx[static_cast<size_t>(t * m + j)],
                             data.shape[a], a) *
                strides[a];
    }
    s.offsets[static_cast<size_t>(t)] = offset;
  }
  return s;
}

void gather_nd(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& data = required_input(ctx, 0);
  const Tensor& indices = required_input(ctx, 1);
  const int64_t b = node.i("batch_dims", 0);
  // Must come before the conversion to size_t, which would turn -1 into a huge number.
  if (b < 0) fail(node, "batch_dims " + std::to_string(b) + " is negative");
  const auto batch_dims = static_cast<size_t>(b);
  const NdSlices s = nd_slices(node, data, indices, batch_dims);
  // The leading axes of indices, then the axes of data that the tuples leave over. Data {2, 3, 4}
  // with batch_dims 1 and indices {2, 5, 1} gives {2, 5, 4}. The iterators stay in range because
  // nd_slices has already checked the tuple length.
  Shape shape(indices.shape.begin(), indices.shape.end() - 1);
  shape.insert(shape.end(),
               data.shape.begin() + batch_dims + indices.shape.back(),
               data.shape.end());
  Tensor& y = ctx.output(0, data.dtype, shape);
  if (y.size() == 0) return;
  const size_t esize = dtype_size(data.dtype);
  const size_t block = static_cast<size_t>(s.slice) * esize;
  std::byte* out = bytes_of(y);
  // The offsets follow the order of the output's leading axes, so the slices can simply be
  // appended.
  for (int64_t offset : s.offsets) {
    std::memcpy(out, bytes_of(data) + offset * static_cast<int64_t>(esize),
                block);
    out += block;
  }
}

// ---------------------------------------------------------------- Scatter

enum class Reduction { kNone, kAdd, kMul, kMax, kMin };

// Decides again at run time what check_reduction decides beforehand, because Scatter is registered
// without that check. The two must accept the same names at the same opsets: max and min from 18.
Reduction reduction_of(const Node& node) {
  const std::string r = node.s("reduction", "none");
  if (r == "none") return Reduction::kNone;
  if (r == "add") return Reduction::kAdd;
  if (r == "mul") return Reduction::kMul;
  if (r == "max" && node.opset >= 18) return Reduction::kMax;
  if (r == "min" && node.opset >= 18) return Reduction::kMin;
  fail(node, "reduction '" + r + "' is not supported");
}

// Returns the reason for refusing the node, or no text to accept it.
std::string check_reduction(const Node& node, const Graph&) {
  const std::string r = node.s("reduction", "none");
  if (r == "none" || r == "add" || r == "mul") return "";
  if ((r == "max" || r == "min") && node.opset >= 18) return "";
  return "reduction '" + r + "' is not supported";
}

// out[dst] = reduce(out[dst], in[src]) for `count` elements of type T.
template <typename T>
void combine(Reduction r, std::byte* out, const std::byte* in, int64_t count) {
  for (int64_t k = 0; k < count; ++k) {
    // Elements are copied into locals and back, which puts no demand on the alignment or declared
    // type of the byte buffers.
    T a, b;
    std::memcpy(&a, out + k * static_cast<int64_t>(sizeof(T)), sizeof(T));
    std::memcpy(&b, in + k * static_cast<int64_t>(sizeof(T)), sizeof(T));
    switch (r) {
      case Reduction::kNone: a = b; break;
      case Reduction::kAdd:
        a = wrap_add(a, b);
        break;
      case Reduction::kMul:
        a = wrap_mul(a, b);
        break;
      case Reduction::kMax: a = std::max(a, b); break;
      case Reduction::kMin: a = std::min(a, b); break;
    }
    std::memcpy(out + k * static_cast<int64_t>(sizeof(T)), &a, sizeof(T));
  }
}

// A function combining `count` updates into the output as a reduction says.
using Combine = void (*)(Reduction, std::byte*, const std::byte*, int64_t);

// The Combine for `dtype`, or null for no reduction (updates overwrite).
Combine combiner(const Node& node, DType dtype, Reduction r) {
  // Null tells the scatter kernels to copy bytes, which works for any element type. The types are
  // restricted only when there is arithmetic: visit_numeric throws for bool, for instance.
  if (r == Reduction::kNone) return nullptr;
  Combine f = nullptr;
  visit_numeric(node, dtype, [&](auto tag) {
    // Keeps a plain function pointer, so the element type is resolved once per kernel call and not
    // once per update.
    f = combine<typename decltype(tag)::type>;
  });
  return f;
}

// Both scatter kernels start from a full copy of data, so positions that no index names keep their
// value and a reduction finds the original operand in the output.
Tensor& copy_to_output(KernelContext& ctx, const Tensor& data) {
  Tensor& y = ctx.output(0, data.dtype, data.shape);
  if (y.size() > 0) std::memcpy(y.data, data.data, data.byte_count());
  return y;
}

void scatter_elements(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& data = required_input(ctx, 0);
  const Tensor& indices = required_input(ctx, 1);
  const Tensor& updates = required_input(ctx, 2);
  if (data.rank() == 0) fail(node, "data is a scalar");
  check_element_shapes(node, data, indices, "indices");
  // One counter i addresses indices and updates alike, so the shapes must be equal and not merely
  // compatible.
  if (updates.shape != indices.shape) {
    fail(node, "updates of shape " + shape_text(updates.shape) +
                   " differ from indices of shape " + shape_text(indices.shape));
  }
  // Updates are copied or combined as elements of data's type, with no conversion.
  if (updates.dtype != data.dtype) fail(node, "updates and data differ in type");
  const size_t axis =
      static_cast<size_t>(normalize_axis(node, node.i("axis", 0), data.rank()));
  for (size_t k = 0; k < data.rank(); ++k) {
    if (k != axis && indices.shape[k] > data.shape[k]) {
      fail(node, "indices of shape " + shape_text(indices.shape) +
                     " exceed data of shape " + shape_text(data.shape));
    }
  }
  const Reduction r = reduction_of(node);
  const Combine f = combiner(node, data.dtype, r);
  const std::vector<int64_t> idx = int_values(node, indices, "indices");
  // Comes after the shape, type and reduction checks and before the walk, which overwrites or
  // combines into the copied values.
  Tensor& y = copy_to_output(ctx, data);
  const std::vector<int64_t> strides = strides_of(data.shape);
  const auto esize = static_cast<int64_t>(dtype_size(data.dtype));
  const int64_t dim = data.shape[axis];
  std::byte* out = bytes_of(y);
  const std::byte* in = bytes_of(updates);
  // Updates apply in row-major order, which matters for repeated indices. With data {1, 2, 3},
  // indices {1, 1} and updates {10, 20}, no reduction leaves {1, 20, 3}, the last update winning,
  // and add gives {1, 32, 3}.
  walk(indices.shape, strides, axis, [&](int64_t i, int64_t offset, int64_t) {
    const int64_t j = normal_index(node, idx[static_cast<size_t>(i)], dim, axis);
    std::byte* dst = out + (offset + j * strides[axis]) * esize;
    if (f == nullptr) {
      std::memcpy(dst, in + i * esize, static_cast<size_t>(esize));
    } else {
      f(r, dst, in + i * esize, 1);
    }
  });
}

void scatter_nd(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& data = required_input(ctx, 0);
  const Tensor& indices = required_input(ctx, 1);
  const Tensor& updates = required_input(ctx, 2);
  if (updates.dtype != data.dtype) fail(node, "updates and data differ in type");
  const NdSlices s = nd_slices(node, data, indices, 0);
  // The shape GatherND would produce for the same data and indices: data {4, 5} with indices {3,
  // 1} wants updates {3, 5}, one row of five for each tuple.
  Shape want(indices.shape.begin(), indices.shape.end() - 1);
  want.insert(want.end(), data.shape.begin() + indices.shape.back(),
              data.shape.end());
  if (updates.shape != want) {
    fail(node, "updates of shape " + shape_text(updates.shape) +
                   " do not match indices and data: want " + shape_text(want));
  }
  const Reduction r = reduction_of(node);
  const Combine f = combiner(node, data.dtype, r);
  Tensor& y = copy_to_output(ctx, data);
  const auto esize = static_cast<int64_t>(dtype_size(data.dtype));
  const std::byte* in = bytes_of(updates);
  // A slice is empty only if a trailing extent of data is 0, so data is empty as well and its copy
  // is already the whole result.
  if (s.slice == 0) return;
  for (size_t t = 0; t < s.offsets.size(); ++t) {
    std::byte* dst = bytes_of(y) + s.offsets[t] * esize;
    // The updates lie one after another, so slice t starts t * slice elements in, while its
    // destination comes from the tuple. Tuples that repeat a destination apply in order.
    const std::byte* src = in + static_cast<int64_t>(t) * s.slice * esize;
    if (f == nullptr) {
      std::memcpy(dst, src, static_cast<size_t>(s.slice * esize));
    } else {
      f(r, dst, src, s.slice);
    }
  }
}

// ---------------------------------------------------------------- Compress

void compress(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& data = required_input(ctx, 0);
  const Tensor& condition = required_input(ctx, 1);
  // Bool elements are read below as one byte each, so another type must not get through.
  if (condition.dtype != DType::kBool) fail(node, "condition is not bool");
  if (condition.rank() != 1) {
    fail(node, "condition of shape " + shape_text(condition.shape) +
                   " is not one-dimensional");
  }
  Shape shape = data.shape;
  size_t axis = 0;
  if (node.has("axis")) {
    if (data.rank() == 0) fail(node, "data is a scalar");
    axis = static_cast<size_t>(
        normalize_axis(node, node.i("axis", 0), data.rank()));
  } else {
    // Without an axis the data counts as one flat axis. The code below then runs unchanged, with
    // outer 1 and blocks of one element, and a scalar becomes an axis of size 1.
    shape = {data.size()};
  }
  // Read before shape[axis] is replaced by the number of kept entries, because the copy loop steps
  // through the input by the original extent.
  const int64_t dim = shape[axis];
  const auto* c = condition.as<uint8_t>();
  std::vector<int64_t> kept;
  // The condition need not have the axis's length. Entries past a short condition are dropped, and
  // a longer one is fine while its extra entries are false: for dim 3, {0, 1, 0, 0} passes and {0,
  // 1, 0, 1} fails at index 3.
  for (int64_t i = 0; i < condition.size(); ++i) {
    if (c[i] == 0) continue;
    if (i >= dim) {
      fail(node, "condition selects index " + std::to_string(i) +
                     " of an axis of size " + std::to_string(dim));
    }
    kept.push_back(i);
  }
  const int64_t outer = product(shape, 0, axis);
  const size_t block = static_cast<size_t>(product(shape, axis + 1,
                                                   shape.size())) *
                       dtype_size(data.dtype);
  shape[axis] = static_cast<int64_t>(kept.size());
  Tensor& y = ctx.output(0, data.dtype, shape);
  if (y.size() == 0) return;
  std::byte* out = bytes_of(y);
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i : kept) {
      std::memcpy(out, bytes_of(data) + (o * dim + i) * static_cast<int64_t>(block),
                  block);
      out += block;
    }
  }
}

// ---------------------------------------------------------------- NonZero

void nonzero(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0);
  // Flat positions are collected first because the output's second extent is their number, which
  // must be known before the output is requested.
  std::vector<int64_t> found;
  const int64_t n = x.size();
  // Bool has its own branch because visit_numeric does not cover it.
  if (x.dtype == DType::kBool) {
    const auto* p = x.as<uint8_t>();
    for (int64_t i = 0; i < n; ++i) {
      if (p[i] != 0) found.push_back(i);
    }
  } else {
    visit_numeric(node, x.dtype, [&](auto tag) {
      using T = typename decltype(tag)::type;
      const auto* p = bytes_of(x);
      for (int64_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, p + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
        // NaN compares unequal to zero and is found; negative zero compares equal and is not.
        if (v != T{0}) found.push_back(i);
      }
    });
  }
  // A scalar counts as a one-element vector.
  const Shape shape = x.rank() == 0 ? Shape{1} : x.shape;
  const auto count = static_cast<int64_t>(found.size());
  Tensor& y = ctx.output(0, DType::kInt64,
                         {static_cast<int64_t>(shape.size()), count});
  if (y.size() == 0) return;
  auto* out = y.as<int64_t>();
  const std::vector<int64_t> strides = strides_of(shape);
  // Column j holds the coordinates of match j and row a those along axis a. For shape {2, 3} the
  // strides are {3, 1}, so flat position 5 gives 5 / 3 = 1, rest 2, then 2 / 1 = 2. Columns are in
  // row-major order because found is ascending. No stride is 0 here, since a match implies that
  // all extents are at least 1.
  for (int64_t j = 0; j < count; ++j) {
    int64_t rest = found[static_cast<size_t>(j)];
    for (size_t a = 0; a < shape.size(); ++a) {
      out[static_cast<int64_t>(a) * count + j] = rest / strides[a];
      rest %= strides[a];
    }
  }
}

// ---------------------------------------------------------------- TopK

// Whether `a` comes before `b` in the order TopK returns: NaN counts as
// greater than every number, and equal values keep their index order.
template <typename T>
bool before(T a, int64_t ia, T b, int64_t ib, bool largest) {
  if constexpr (std::is_floating_point_v<T>) {
    // Comparisons with NaN are false both ways, which would break the strict ordering that
    // partial_sort requires, so NaN is placed before values are compared.
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) {
      if (na && nb) return ia < ib;
      // Exactly one side is NaN here: it goes first when the largest are wanted and last when the
      // smallest are.
      return largest ? na : nb;
    }
  }
  if (a != b) return largest ? a > b : a < b;
  // Breaking ties by index leaves no two entries equivalent, so the result is determined even
  // though partial_sort is not stable.
  return ia < ib;
}

void top_k(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0);
  int64_t k = 0;
  // Before opset 10, k is an attribute; from 10 on it is the second input. A missing attribute
  // reads as -1, which the range check below rejects.
  if (node.opset < 10) {
    k = node.i("k", -1);
  } else {
    const std::vector<int64_t> ks =
        int_values(node, required_input(ctx, 1), "k");
    if (ks.size() != 1) fail(node, "k must hold one value");
    k = ks[0];
  }
  if (x.rank() == 0) fail(node, "input is a scalar");
  const size_t axis =
      static_cast<size_t>(normalize_axis(node, node.i("axis", -1), x.rank()));
  // Before opset 11 the largest elements are always returned, and the attribute is not consulted.
  const bool largest = node.opset < 11 || node.i("largest", 1) != 0;
  const int64_t dim = x.shape[axis];
  // Both ends are allowed: k equal to dim sorts the whole axis, and k 0 gives empty outputs.
  if (k < 0 || k > dim) {
    fail(node, "k " + std::to_string(k) + " is out of range for axis " +
                   std::to_string(axis) + " of size " + std::to_string(dim));
  }
  Shape shape = x.shape;
  shape[axis] = k;
  // Both outputs are requested before the early return, so an empty result still has values and
  // indices of the right shape.
  Tensor& values = ctx.output(0, x.dtype, shape);
  Tensor& indices = ctx.output(1, DType::kInt64, shape);
  if (values.size() == 0) return;
  const int64_t outer = product(x.shape, 0, axis);
  const int64_t inner = product(x.shape, axis + 1, x.rank());
  visit_numeric(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* in = x.as<T>();
    T* out = values.as<T>();
    int64_t* out_idx = indices.as<int64_t>();
    std::vector<int64_t> order(static_cast<size_t>(dim));
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t j = 0; j < inner; ++j) {
        // Neighbours along the axis lie inner elements apart. For shape {2, 3, 4} and axis 1, the
        // line with o 1 and j 2 starts at 1 * 3 * 4 + 2 = 14 and continues at 18 and 22.
        const T* row = in + o * dim * inner + j;
        // The vector is reused for all lines, and the previous sort has permuted it, so it is
        // refilled each time.
        std::iota(order.begin(), order.end(), 0);
        std::partial_sort(order.begin(), order.begin() + k, order.end(),
                          [&](int64_t a, int64_t b) {
                            return before(row[a * inner], a, row[b * inner], b,
                                          largest);
                          });
        for (int64_t m = 0; m < k; ++m) {
          // The output has k entries along the axis instead of dim, so its lines start elsewhere
          // than the input's.
          const int64_t at = o * k * inner + m * inner + j;
          out[at] = row[order[static_cast<size_t>(m)] * inner];
          out_idx[at] = order[static_cast<size_t>(m)];
        }
      }
    }
  });
}

// ---------------------------------------------------------------- CumSum

void cum_sum(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0);
  const std::vector<int64_t> axes =
      int_values(node, required_input(ctx, 1), "axis");
  // The axis arrives as a tensor here, not as an attribute, so its element count must be checked
  // before axes[0] is read.
  if (axes.size() != 1) fail(node, "axis must hold one value");
  if (x.rank() == 0) fail(node, "input is a scalar");
  const size_t axis =
      static_cast<size_t>(normalize_axis(node, axes[0], x.rank()));
  const bool exclusive = node.i("exclusive", 0) != 0;
  const bool reverse = node.i("reverse", 0) != 0;
  Tensor& y = ctx.output(0, x.dtype, x.shape);
  if (y.size() == 0) return;
  const int64_t outer = product(x.shape, 0, axis);
  const int64_t dim = x.shape[axis];
  const int64_t inner = product(x.shape, axis + 1, x.rank());
  visit_numeric(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* in = x.as<T>();
    T* out = y.as<T>();
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t j = 0; j < inner; ++j) {
        // Starts again at zero for each line, so sums do not run on between lines.
        T sum{0};
        for (int64_t s = 0; s < dim; ++s) {
          // Reversal changes the order of the visits, not the places written: each sum goes to the
          // position of the element just visited.
          const int64_t m = reverse ? dim - 1 - s : s;
          const int64_t at = (o * dim + m) * inner + j;
          // Exclusive stores the sum before adding the element, so the first visited position gets
          // 0. For {1, 2, 3} the result is {1, 3, 6}, exclusive {0, 1, 3}, reverse {6, 5, 3} and
          // both together {5, 3, 0}.
          if (exclusive) {
            out[at] = sum;
            sum = wrap_add(sum, in[at]);
          } else {
            sum = wrap_add(sum, in[at]);
            out[at] = sum;
          }
        }
      }
    }
  });
}

std::string check_top_k(const Node& node, const Graph&) {
  // Reports a missing k before the node runs; later opsets take k as an input, so there is no
  // attribute to look for.
  if (node.opset < 10 && !node.has("k")) return "attribute 'k' is missing";
  return "";
}

std::vector<DType> numeric_or_bool() {
  // Works on a copy, so the shared list that TopK and CumSum use does not gain bool.
  std::vector<DType> types = kNumericTypes;
  types.push_back(DType::kBool);
  return types;
}

}  // namespace

// Ties operator names and opset ranges to the kernels above. Entries without a types list are
// those that can move elements as bytes; the scatter kernels narrow the types themselves when they
// reduce.
void register_gather(Registry& r) {
  r.add({.domain = "", .op = "Gather", .since = 1, .until = kLatestOpset,
         .reference = gather});
  r.add({.domain = "", .op = "GatherElements", .since = 11,
         .until = kLatestOpset, .reference = gather_elements});
  r.add({.domain = "", .op = "GatherND", .since = 11, .until = kLatestOpset,
         .reference = gather_nd});
  // Ends at opset 10, where ScatterElements takes over at 11 with the same kernel, so a change to
  // scatter_elements affects both operators.
  r.add({.domain = "", .op = "Scatter", .since = 9, .until = 10,
         .reference = scatter_elements});
  r.add({.domain = "", .op = "ScatterElements", .since = 11,
         .until = kLatestOpset, .check = check_reduction,
         .reference = scatter_elements});
  r.add({.domain = "", .op = "ScatterND", .since = 11, .until = kLatestOpset,
         .check = check_reduction, .reference = scatter_nd});
  r.add({.domain = "", .op = "Compress", .since = 9, .until = kLatestOpset,
         .reference = compress});
  r.add({.domain = "", .op = "NonZero", .since = 9, .until = kLatestOpset,
         .types = numeric_or_bool(), .reference = nonzero});
  // One entry spans all opsets because top_k itself branches on node.opset for the source of k and
  // for the largest attribute.
  r.add({.domain = "", .op = "TopK", .since = 1, .until = kLatestOpset,
         .types = kNumericTypes, .check = check_top_k, .reference = top_k});
  r.add({.domain = "", .op = "CumSum", .since = 11, .until = kLatestOpset,
         .types = kNumericTypes, .reference = cum_sum});
}

}  // namespace zorv::engine::ops
