// Gathering a strided view of a tensor's data into contiguous row-major
// memory: the copy behind Slice, Expand, Tile and other data movement.
// Innermost axes that are contiguous in the source are copied as one run
// with memcpy; a stride of 0 repeats the source along that axis.
#ifndef ZORV_ENGINE_OPS_STRIDED_COPY_H_
#define ZORV_ENGINE_OPS_STRIDED_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/tensor.h"

namespace zorv::engine::ops {

namespace strided_copy_internal {

template <size_t N>
void copy_line(const std::byte* src, int64_t offset, int64_t stride,
               int64_t count, std::byte* dst) {
  for (int64_t i = 0; i < count; ++i) {
    std::memcpy(dst + i * N, src + (offset + i * stride) * N, N);
  }
}

inline void copy_line(const std::byte* src, int64_t offset, int64_t stride,
                      int64_t count, size_t elem_size, std::byte* dst) {
  switch (elem_size) {
    case 1: return copy_line<1>(src, offset, stride, count, dst);
    case 2: return copy_line<2>(src, offset, stride, count, dst);
    case 4: return copy_line<4>(src, offset, stride, count, dst);
    case 8: return copy_line<8>(src, offset, stride, count, dst);
    case 16: return copy_line<16>(src, offset, stride, count, dst);
    default:
      for (int64_t i = 0; i < count; ++i) {
        std::memcpy(dst + i * static_cast<int64_t>(elem_size),
                    src + (offset + i * stride) * static_cast<int64_t>(elem_size),
                    elem_size);
      }
  }
}

}  // namespace strided_copy_internal

// Writes to `dst`, row-major over `shape`, the elements of `src` at
// element offsets offset + sum(index[k] * strides[k]). Strides may be
// negative or 0; every offset reached must lie inside `src`.
inline void strided_copy(const std::byte* src, int64_t offset,
                         const Shape& shape, const std::vector<int64_t>& strides,
                         size_t elem_size, std::byte* dst) {
  if (element_count(shape) == 0) return;
  // Drop axes of length 1; they move nothing.
  Shape dims;
  std::vector<int64_t> steps;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] == 1) continue;
    dims.push_back(shape[k]);
    steps.push_back(strides[k]);
  }
  // The innermost axes that are contiguous in the source form one run.
  size_t outer = dims.size();
  int64_t run = 1;
  while (outer > 0 && steps[outer - 1] == run) {
    run *= dims[outer - 1];
    --outer;
  }
  // Without a run, the innermost axis is copied element by element.
  int64_t line = 1, line_stride = 0;
  if (run == 1 && outer > 0) {
    --outer;
    line = dims[outer];
    line_stride = steps[outer];
  }
  const int64_t esize = static_cast<int64_t>(elem_size);
  const int64_t chunk = run * line;
  std::vector<int64_t> index(outer, 0);
  int64_t src_at = offset;
  for (std::byte* out = dst;; out += chunk * esize) {
    if (run > 1) {
      std::memcpy(out, src + src_at * esize, static_cast<size_t>(run * esize));
    } else {
      strided_copy_internal::copy_line(src, src_at, line_stride, line,
                                       elem_size, out);
    }
    size_t k = outer;
    for (; k > 0; --k) {
      src_at += steps[k - 1];
      if (++index[k - 1] < dims[k - 1]) break;
      src_at -= steps[k - 1] * dims[k - 1];
      index[k - 1] = 0;
    }
    if (k == 0) break;
  }
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_STRIDED_COPY_H_
