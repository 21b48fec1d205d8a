// The reference kernels' requantisation of eight int32 sums at once, for
// the AVX2 kernels: each sum times its scale in float, rounded half to
// even, the zero point added, saturated to the output type's range; NaN
// gives the zero point. Bit for bit what requantised() (qparams.h) gives
// one value at a time. Call only where the processor has AVX2.
#ifndef ZORV_ENGINE_DNNL_REQUANTISE_AVX2_H_
#define ZORV_ENGINE_DNNL_REQUANTISE_AVX2_H_

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

namespace zorv::engine::dnnl {

// The eight requantised values as int32, each within [lo, hi].
__attribute__((target("avx2"))) inline __m256i requantise8(__m256i sums,
                                                           __m256 scales,
                                                           __m256 zero,
                                                           __m256 lo,
                                                           __m256 hi) {
  const __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(sums), scales);
  __m256 r = _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  r = _mm256_and_ps(r, _mm256_cmp_ps(r, r, _CMP_ORD_Q));
  r = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(r, zero), lo), hi);
  return _mm256_cvtps_epi32(r);
}

// Stores eight values of requantise8 with Q's range (uint8 or int8) as
// eight bytes at `to`, which need not be aligned.
template <typename Q>
__attribute__((target("avx2"))) inline void store8(__m256i values, Q* to) {
  const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(values),
                                        _mm256_extracti128_si256(values, 1));
  const __m128i bytes = std::is_same_v<Q, uint8_t>
                            ? _mm_packus_epi16(words, words)
                            : _mm_packs_epi16(words, words);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to), bytes);
}

}  // namespace zorv::engine::dnnl

#endif  // ZORV_ENGINE_DNNL_REQUANTISE_AVX2_H_
