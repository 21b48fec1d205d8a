// The integer product under the quantised kernels: dot products of rows
// of int16 values, exact, with sums that wrap around modulo 2^32 as
// numpy's int32 sums do.
#ifndef ZORV_ENGINE_OPS_INT_PRODUCT_H_
#define ZORV_ENGINE_OPS_INT_PRODUCT_H_

#include <cstdint>

namespace zorv::engine::ops {

// c[m x n] = a[m x k] · bᵀ for b [n x k]: rows of a and b hold k values
// in [-255, 255], rows of c are ldc apart, and sums wrap around modulo
// 2^32. Tiles of rows and columns are shared among `threads` threads;
// integer sums are the same in any order, so any thread count gives the
// same c. Built for AVX2 as well where the processor has it.
void product16(int64_t m, int64_t n, int64_t k, const int16_t* a,
               const int16_t* b, int32_t* c, int64_t ldc, int threads);

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_INT_PRODUCT_H_
