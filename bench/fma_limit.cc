/*
 * Estimates one core's peak fp32 multiply-accumulate rate by timing chains of fused multiply-adds
 * held in local accumulators. The CPU is probed at run time to pick a kernel and its lane count,
 * which must match for the rate to be right. Rounds are first lengthened until they can be timed,
 * then repeated, and the fastest gives the result.
 */
#include "bench/fma_limit.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "bench/bench_util.h"

namespace zorv::bench {

namespace {

template <size_t n>
float sum_of(const float (&values)[n]) {
  float sum = 0;
  for (float v : values) sum += v;
  return sum;
}

// Twelve independent accumulators cover the latency of the FMA units (four
// or five cycles, two units on most cores). Each call does `iterations` x
// 12 x lanes multiply-accumulates; the sum returned keeps the work alive.

__attribute__((target("avx512f"))) float chains_avx512(int64_t iterations) {
  __m512 acc[12];
  for (int k = 0; k < 12; ++k) acc[k] = _mm512_set1_ps(0.001f * static_cast<float>(k));
  // Repeating x = a*x + b drifts towards b / (1 - a), about 0.1, so long runs neither overflow nor
  // decay into slow subnormals.
  const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
  for (int64_t i = 0; i < iterations; ++i) {
    for (int k = 0; k < 12; ++k) acc[k] = _mm512_fmadd_ps(acc[k], a, b);
  }
  for (int k = 1; k < 12; ++k) acc[0] = _mm512_add_ps(acc[0], acc[k]);
  float lanes[16];
  _mm512_storeu_ps(lanes, acc[0]);
  return sum_of(lanes);
}

// Call only after the CPU check, since these instructions fault on a processor lacking them.
__attribute__((target("avx2,fma"))) float chains_avx2(int64_t iterations) {
  __m256 acc[12];
  for (int k = 0; k < 12; ++k) acc[k] = _mm256_set1_ps(0.001f * static_cast<float>(k));
  const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
  for (int64_t i = 0; i < iterations; ++i) {
    for (int k = 0; k < 12; ++k) acc[k] = _mm256_fmadd_ps(acc[k], a, b);
  }
  for (int k = 1; k < 12; ++k) acc[0] = _mm256_add_ps(acc[0], acc[k]);
  float lanes[8];
  _mm256_storeu_ps(lanes, acc[0]);
  return sum_of(lanes);
}

float chains_scalar(int64_t iterations) {
  float acc[12];
  for (int k = 0; k < 12; ++k) acc[k] = 0.001f * static_cast<float>(k);
  for (int64_t i = 0; i < iterations; ++i) {
    for (int k = 0; k < 12; ++k) acc[k] = std::fma(acc[k], 0.999999f, 1e-7f);
  }
  return sum_of(acc);
}

}  // namespace

FmaLimit measure_fma_limit(double seconds) {
  float (*chains)(int64_t) = chains_scalar;
  FmaLimit limit{.isa = "scalar"};
  int lanes = 1;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    chains = chains_avx512;
    limit.isa = "avx512f";
    lanes = 16;
  } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    chains = chains_avx2;
    limit.isa = "avx2+fma";
    lanes = 8;
  }
  // Size one round to about a tenth of the time asked for.
  int64_t iterations = 1 << 16;
  for (;;) {
    const Clock::time_point start = Clock::now();
    volatile float sink = chains(iterations);
    (void)sink;
    // For 0.5 seconds a round must exceed 25 ms; doubling then leaves it at roughly 25 to 50 ms.
    if (seconds_since(start) > seconds / 20) break;
    iterations *= 2;
  }
  const Clock::time_point begin = Clock::now();
  double best = 0;
  // Time is checked only between rounds, so the last may overrun; with zero seconds none runs and
  // the rate stays 0.
  while (seconds_since(begin) < seconds) {
    const Clock::time_point start = Clock::now();
    volatile float sink = chains(iterations);
    (void)sink;
    // With 65536 iterations and 16 lanes, a round counts 65536 * 12 * 16 = 12582912 operations.
    best = std::max(best, static_cast<double>(iterations) * 12 * lanes /
                              seconds_since(start));
  }
  limit.macs_per_second = best;
  return limit;
}

}  // namespace zorv::bench
