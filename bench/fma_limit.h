// The machine's floating-point limit: fp32 multiply-accumulates per second
// that one core sustains with the widest fused multiply-add the CPU offers
// (AVX-512, else AVX2 with FMA, else scalar), against which a model's
// latency is set as a fraction of the peak.
#ifndef ZORV_BENCH_FMA_LIMIT_H_
#define ZORV_BENCH_FMA_LIMIT_H_

#include <string>

namespace zorv::bench {

struct FmaLimit {
  double macs_per_second = 0;  // on the calling thread
  std::string isa;             // "avx512f", "avx2+fma" or "scalar"
};

// Runs independent FMA chains on the calling thread for about `seconds`
// (in a few timed rounds, keeping the fastest) and returns the rate.
FmaLimit measure_fma_limit(double seconds = 0.5);

}  // namespace zorv::bench

#endif  // ZORV_BENCH_FMA_LIMIT_H_
