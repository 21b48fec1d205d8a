#include "common/transpose.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace zorv {
namespace {

// A permutation after simplification: `dims` in source order, `perm[k]`
// the source axis that becomes axis k of the result.
struct Plan {
  std::vector<size_t> dims;
  std::vector<size_t> perm;
};

Plan simplify(const std::vector<int64_t>& shape,
              const std::vector<size_t>& axes) {
  // Axes of length one move no data: number the others in source order.
  std::vector<size_t> compact(shape.size());
  std::vector<size_t> sizes;
  for (size_t a = 0; a < shape.size(); ++a) {
    compact[a] = sizes.size();
    if (shape[a] != 1) sizes.push_back(static_cast<size_t>(shape[a]));
  }
  // Runs of the result's axes that are also consecutive in the source form
  // one axis: each group is [first, last] in compact source axes.
  std::vector<std::pair<size_t, size_t>> groups;
  for (size_t a : axes) {
    if (shape[a] == 1) continue;
    const size_t c = compact[a];
    if (!groups.empty() && groups.back().second + 1 == c) {
      groups.back().second = c;
    } else {
      groups.push_back({c, c});
    }
  }
  // Number the groups in source order.
  std::vector<size_t> by_source(groups.size());
  std::iota(by_source.begin(), by_source.end(), size_t{0});
  std::sort(by_source.begin(), by_source.end(), [&](size_t x, size_t y) {
    return groups[x].first < groups[y].first;
  });
  Plan plan;
  plan.dims.resize(groups.size());
  plan.perm.resize(groups.size());
  for (size_t rank = 0; rank < by_source.size(); ++rank) {
    const auto [first, last] = groups[by_source[rank]];
    size_t size = 1;
    for (size_t a = first; a <= last; ++a) size *= sizes[a];
    plan.dims[rank] = size;
    plan.perm[by_source[rank]] = rank;
  }
  return plan;
}

// out[k][r] = in[r][k] for a matrix of R rows, R known: one pass that
// writes the result in order.
template <typename T, size_t R>
void few_rows(const T* in, T* out, size_t cols) {
  for (size_t k = 0; k < cols; ++k) {
    for (size_t r = 0; r < R; ++r) out[k * R + r] = in[r * cols + k];
  }
}

// out[k][r] = in[r][k] for a matrix of K columns, K known: one pass that
// reads the source in order.
template <typename T, size_t K>
void few_columns(const T* in, T* out, size_t rows) {
  for (size_t r = 0; r < rows; ++r) {
    for (size_t k = 0; k < K; ++k) out[k * rows + r] = in[r * K + k];
  }
}

// out[k][r] = in[r][k] in square tiles that stay in the first-level cache.
template <typename T>
void tiled(const T* in, T* out, size_t rows, size_t cols) {
  constexpr size_t kTile = 32;
  for (size_t r0 = 0; r0 < rows; r0 += kTile) {
    const size_t r1 = std::min(rows, r0 + kTile);
    for (size_t k0 = 0; k0 < cols; k0 += kTile) {
      const size_t k1 = std::min(cols, k0 + kTile);
      for (size_t k = k0; k < k1; ++k) {
        T* o = out + k * rows;
        for (size_t r = r0; r < r1; ++r) o[r] = in[r * cols + k];
      }
    }
  }
}

// out[b][k][r] = in[b][r][k] for `batches` matrices of rows x cols. The
// channel counts of images (2 to 4) get loops of their own.
template <typename T>
void transpose_matrices(const T* in, T* out, size_t batches, size_t rows,
                        size_t cols) {
  const size_t matrix = rows * cols;
  for (size_t b = 0; b < batches; ++b, in += matrix, out += matrix) {
    switch (rows) {
      case 2: few_rows<T, 2>(in, out, cols); continue;
      case 3: few_rows<T, 3>(in, out, cols); continue;
      case 4: few_rows<T, 4>(in, out, cols); continue;
    }
    switch (cols) {
      case 2: few_columns<T, 2>(in, out, rows); continue;
      case 3: few_columns<T, 3>(in, out, rows); continue;
      case 4: few_columns<T, 4>(in, out, rows); continue;
    }
    tiled(in, out, rows, cols);
  }
}

// Any permutation: walks the result in order, its last axis in one loop.
template <typename T>
void transpose_general(const T* in, T* out, const Plan& plan) {
  // Each axis of the result: its length, its stride in the source (in
  // elements) and the position reached on it.
  struct Axis {
    size_t dim;
    size_t stride;
    size_t index;
  };
  std::vector<Axis> axes;
  size_t total = 1;
  for (size_t a : plan.perm) {
    size_t stride = 1;
    for (size_t b = a + 1; b < plan.dims.size(); ++b) stride *= plan.dims[b];
    axes.push_back({plan.dims[a], stride, 0});
    total *= plan.dims[a];
  }
  const Axis last = axes.back();
  axes.pop_back();
  size_t src = 0;
  for (size_t done = 0; done < total; done += last.dim) {
    const T* s = in + src;
    for (size_t j = 0; j < last.dim; ++j) out[j] = s[j * last.stride];
    out += last.dim;
    for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
      src += axis->stride;
      if (++axis->index < axis->dim) break;
      src -= axis->stride * axis->dim;
      axis->index = 0;
    }
  }
}

template <typename T>
void run(const std::byte* src, std::byte* dst, const Plan& plan) {
  const T* in = reinterpret_cast<const T*>(src);
  T* out = reinterpret_cast<T*>(dst);
  const std::vector<size_t>& d = plan.dims;
  if (plan.perm == std::vector<size_t>{1, 0}) {
    transpose_matrices(in, out, 1, d[0], d[1]);
  } else if (plan.perm == std::vector<size_t>{0, 2, 1}) {
    transpose_matrices(in, out, d[0], d[1], d[2]);
  } else {
    transpose_general(in, out, plan);
  }
}

}  // namespace

bool moves_data(const std::vector<int64_t>& shape,
                const std::vector<size_t>& axes) {
  // Axes of length one may stand anywhere without moving data.
  bool seen = false;
  size_t previous = 0;
  for (size_t a : axes) {
    if (shape[a] == 1) continue;
    if (seen && a < previous) return true;
    seen = true;
    previous = a;
  }
  return false;
}

void transpose_bytes(const std::byte* src, const std::vector<int64_t>& shape,
                     size_t elem_size, const std::vector<size_t>& axes,
                     std::byte* dst) {
  size_t total = elem_size;
  for (int64_t d : shape) total *= static_cast<size_t>(d);
  if (total == 0) return;
  if (!moves_data(shape, axes)) {
    std::memcpy(dst, src, total);
    return;
  }
  std::vector<int64_t> dims = shape;
  std::vector<size_t> order = axes;
  // An element of another width moves as a trailing axis of words.
  size_t word = elem_size;
  if (word != 1 && word != 2 && word != 4 && word != 8) {
    word = elem_size % 8 == 0 ? 8 : 1;
  }
  // Data at an address that is no multiple of the word (a .npy file's data
  // may start at any byte) moves byte by byte.
  const auto misaligned = [word](const std::byte* p) {
    return reinterpret_cast<uintptr_t>(p) % word != 0;
  };
  if (misaligned(src) || misaligned(dst)) word = 1;
  if (word != elem_size) {
    dims.push_back(static_cast<int64_t>(elem_size / word));
    order.push_back(shape.size());
  }
  const Plan plan = simplify(dims, order);
  switch (word) {
    case 1: return run<uint8_t>(src, dst, plan);
    case 2: return run<uint16_t>(src, dst, plan);
    case 4: return run<uint32_t>(src, dst, plan);
    default: return run<uint64_t>(src, dst, plan);
  }
}

}  // namespace zorv
