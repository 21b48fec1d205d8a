// numpy broadcasting for the element-wise kernels: the shape of the
// result, and walks over it that give each operand's element offset.
// Axes that every operand reads alike are merged before a walk, so the
// walks cost one step per row of the merged innermost axis, not per axis.
#ifndef ZORV_ENGINE_OPS_BROADCAST_H_
#define ZORV_ENGINE_OPS_BROADCAST_H_

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/tensor.h"

namespace zorv::engine::ops {

// The shape all of `shapes` broadcast to. Throws Error naming the shapes
// when two dimensions differ and neither is 1.
inline Shape broadcast_shapes(const std::vector<Shape>& shapes) {
  size_t rank = 0;
  for (const Shape& s : shapes) rank = std::max(rank, s.size());
  Shape out(rank, 1);
  for (const Shape& s : shapes) {
    for (size_t k = 0; k < s.size(); ++k) {
      int64_t& o = out[rank - s.size() + k];
      const int64_t d = s[k];
      if (d == o || d == 1) continue;
      if (o == 1) {
        o = d;
        continue;
      }
      std::string text;
      for (const Shape& t : shapes)
        text += (text.empty() ? "" : ", ") + shape_text(t);
      throw Error("shapes " + text + " do not broadcast");
    }
  }
  return out;
}

// Element strides of `shape` read as `out` (right-aligned): 0 along the
// axes that `shape` broadcasts.
inline std::vector<int64_t> broadcast_strides(const Shape& shape,
                                              const Shape& out) {
  std::vector<int64_t> strides(out.size(), 0);
  int64_t step = 1;
  for (size_t k = shape.size(); k > 0; --k) {
    const size_t o = out.size() - shape.size() + k - 1;
    strides[o] = shape[k - 1] == 1 ? 0 : step;
    step *= shape[k - 1];
  }
  return strides;
}

// Calls f(start, offsets, length, steps) for every row of `out`'s merged
// innermost axis, in row-major order: the row holds output elements
// start .. start + length - 1, and its element j reads element
// offsets[n] + j * steps[n] of operand n (of shape `shapes[n]`). Each step
// is 0 (the operand broadcasts along the row) or 1 (it runs along it), so
// that callers can give each case a loop of its own.
template <size_t N, typename F>
void for_each_broadcast_row(const Shape& out,
                            const std::array<Shape, N>& shapes, F&& f) {
  const int64_t count = element_count(out);
  if (count == 0) return;
  std::array<std::vector<int64_t>, N> full;
  for (size_t n = 0; n < N; ++n) full[n] = broadcast_strides(shapes[n], out);
  // Merge axis a into the one outside it when every operand steps over the
  // outer axis as far as over the whole of axis a.
  Shape dims;
  std::array<std::vector<int64_t>, N> strides;
  for (size_t a = 0; a < out.size(); ++a) {
    if (out[a] == 1) continue;
    bool merge = !dims.empty();
    for (size_t n = 0; n < N && merge; ++n) {
      merge = strides[n].back() == full[n][a] * out[a];
    }
    if (merge) {
      dims.back() *= out[a];
      for (size_t n = 0; n < N; ++n) strides[n].back() = full[n][a];
    } else {
      dims.push_back(out[a]);
      for (size_t n = 0; n < N; ++n) strides[n].push_back(full[n][a]);
    }
  }
  if (dims.empty()) {
    dims.push_back(1);
    for (size_t n = 0; n < N; ++n) strides[n].push_back(0);
  }
  const size_t inner = dims.size() - 1;
  const int64_t length = dims[inner];
  std::array<int64_t, N> steps;
  for (size_t n = 0; n < N; ++n) steps[n] = strides[n][inner];
  std::vector<int64_t> index(inner, 0);
  std::array<int64_t, N> offsets{};
  for (int64_t start = 0; start < count; start += length) {
    f(start, offsets, length, steps);
    for (size_t k = inner; k > 0; --k) {
      const size_t a = k - 1;
      ++index[a];
      for (size_t n = 0; n < N; ++n) offsets[n] += strides[n][a];
      if (index[a] < dims[a]) break;
      for (size_t n = 0; n < N; ++n) offsets[n] -= strides[n][a] * dims[a];
      index[a] = 0;
    }
  }
}

// Calls f(i, offsets) for every element i of `out` in row-major order, with
// offsets[n] the element of operand n (of shape `shapes[n]`) it reads.
template <size_t N, typename F>
void for_each_broadcast(const Shape& out, const std::array<Shape, N>& shapes,
                        F&& f) {
  for_each_broadcast_row(
      out, shapes,
      [&](int64_t start, std::array<int64_t, N> offsets, int64_t length,
          const std::array<int64_t, N>& steps) {
        for (int64_t j = 0; j < length; ++j) {
          f(start + j, offsets);
          for (size_t n = 0; n < N; ++n) offsets[n] += steps[n];
        }
      });
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_BROADCAST_H_
