// The matrix product the reference kernels share (Conv, ConvTranspose,
// MatMul, Gemm and their integer forms): C = A · B over row-major matrices
// with leading dimensions. Sums run in the element type, in the same order
// for every thread count; integer sums wrap around as two's complement, as
// numpy's do. Columns are split among threads in blocks.
#ifndef ZORV_ENGINE_OPS_GEMM_LOOP_H_
#define ZORV_ENGINE_OPS_GEMM_LOOP_H_

#include <algorithm>
#include <cstdint>

#include "engine/ops/wrap.h"

namespace zorv::engine::ops {

// c[m x n] = a[m x k] · b[k x n]; rows of a, b and c are lda, ldb and ldc
// elements apart. With k = 0, c is all zeros. T is float, double, or a
// 32- or 64-bit integer.
template <typename T>
void gemm(int64_t m, int64_t n, int64_t k, const T* a, int64_t lda,
          const T* b, int64_t ldb, T* c, int64_t ldc, int threads) {
  static_assert(sizeof(T) >= 4, "narrow integers promote to int");
  using W = Wrapping<T>;
  // A block of columns of b stays in cache while every row of a passes it.
  constexpr int64_t kBlock = 256;
  const int64_t blocks = (n + kBlock - 1) / kBlock;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int64_t block = 0; block < blocks; ++block) {
    const int64_t j0 = block * kBlock;
    const int64_t width = std::min(kBlock, n - j0);
    for (int64_t i = 0; i < m; ++i) {
      W* __restrict row = reinterpret_cast<W*>(c + i * ldc + j0);
      for (int64_t j = 0; j < width; ++j) row[j] = W{0};
      const T* a_row = a + i * lda;
      for (int64_t p = 0; p < k; ++p) {
        const W av = static_cast<W>(a_row[p]);
        const W* __restrict b_row =
            reinterpret_cast<const W*>(b + p * ldb + j0);
        for (int64_t j = 0; j < width; ++j) row[j] += av * b_row[j];
      }
    }
  }
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_GEMM_LOOP_H_
