// numpy broadcasting for the element-wise kernels: the shape of the
// result, and a walk over it that gives each operand's element offset.
#ifndef ZORV_ENGINE_OPS_BROADCAST_H_
#define ZORV_ENGINE_OPS_BROADCAST_H_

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
      for (const Shape& t : shapes) text += (text.empty() ? "" : ", ") + shape_text(t);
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

// Calls f(i, offsets) for every element i of `out` in row-major order, with
// offsets[n] the element of operand n (of shape `shapes[n]`) it reads.
template <size_t N, typename F>
void for_each_broadcast(const Shape& out, const std::array<Shape, N>& shapes,
                        F&& f) {
  const int64_t count = element_count(out);
  if (count == 0) return;
  std::array<std::vector<int64_t>, N> strides;
  for (size_t n = 0; n < N; ++n) strides[n] = broadcast_strides(shapes[n], out);
  std::vector<int64_t> index(out.size(), 0);
  std::array<int64_t, N> offsets{};
  for (int64_t i = 0; i < count; ++i) {
    f(i, offsets);
    for (size_t k = out.size(); k > 0; --k) {
      const size_t a = k - 1;
      ++index[a];
      for (size_t n = 0; n < N; ++n) offsets[n] += strides[n][a];
      if (index[a] < out[a]) break;
      for (size_t n = 0; n < N; ++n) offsets[n] -= strides[n][a] * out[a];
      index[a] = 0;
    }
  }
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_BROADCAST_H_
