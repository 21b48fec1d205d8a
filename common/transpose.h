// Axis permutation of row-major array data, the work behind
// NdArray::transposed and the reading of column-major .npy files.
#ifndef ZORV_COMMON_TRANSPOSE_H_
#define ZORV_COMMON_TRANSPOSE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorv {

// True when permuting the axes of an array of `shape` as `axes` says
// (axis k of the result is axis `axes[k]` of the source) changes the order
// of its bytes: when the axes longer than one do not keep their order.
// Otherwise the permuted array's data is the source's, byte for byte.
bool moves_data(const std::vector<int64_t>& shape,
                const std::vector<size_t>& axes);

// Writes to `dst` the array of `shape` (row-major, elements of `elem_size`
// bytes) held in `src`, with its axes permuted: axis k of the result is
// axis `axes[k]` of the source. `axes` must be a permutation of the axes
// and `shape` free of negative dimensions; `src` and `dst` must each hold
// the whole array and must not overlap.
//
// Axes of length one are dropped and axes that stay neighbours are merged
// first, so that (0, 2, 3, 1) and (0, 3, 1, 2) become tiled 2-D
// transpositions; every other permutation copies along the result's last
// axis. Data that does not move (see moves_data) is copied as it is. Elements of 1, 2, 4 and 8 bytes move as whole words.
void transpose_bytes(const std::byte* src, const std::vector<int64_t>& shape,
                     size_t elem_size, const std::vector<size_t>& axes,
                     std::byte* dst);

}  // namespace zorv

#endif  // ZORV_COMMON_TRANSPOSE_H_
