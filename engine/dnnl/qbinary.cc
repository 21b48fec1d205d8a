// QLinearAdd and QLinearMul of two 8-bit operands of the output's shape,
// in any layout the three share, with constant scales and zero points: the
// reference kernel's float arithmetic in the same order, on whole rows of
// vectors, so that the results are the same bits.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"
#include "engine/dnnl/qparams.h"

namespace zorv::engine::dnnl {

namespace {

// The zero points are kept as floats so that the loop subtracts and adds them without converting;
// every 8-bit value is exact in a float.
struct Params {
  float a_scale, b_scale, c_scale;
  float a_zero, b_zero, c_zero;
};

// Inlining is forced so that the loop is compiled within each caller and takes on that caller's
// AVX2 or default target. The output must not overlap either operand, as __restrict promises the
// compiler.
template <typename Q, bool kMul>
[[gnu::always_inline]] inline void combine(const Q* __restrict a,
                                           const Q* __restrict b,
                                           Q* __restrict c, int64_t n,
                                           const Params& p) {
  constexpr float lo = std::numeric_limits<Q>::min();
  constexpr float hi = std::numeric_limits<Q>::max();
  for (int64_t i = 0; i < n; ++i) {
    const float x = (static_cast<float>(a[i]) - p.a_zero) * p.a_scale;
    const float y = (static_cast<float>(b[i]) - p.b_zero) * p.b_scale;
    const float r = kMul ? x * y : x + y;
    // Rounding comes before the zero point is added, and the order matters for ties, which go to
    // even in the default rounding mode: 2.5 with zero point 1 gives 2 + 1 = 3, while rounding 3.5
    // would give 4.
    const float v = std::nearbyint(r / p.c_scale) + p.c_zero;
    // Clamped while still a float, since converting an out-of-range float to an 8-bit integer is
    // undefined. For uint8 a value of 300 becomes 255.
    c[i] = static_cast<Q>(std::min(std::max(v, lo), hi));
  }
}

// One function per operation and type, each also compiled for AVX2
// (compilers clone no templates).
__attribute__((target_clones("avx2", "default"))) void add_u8(
    const uint8_t* a, const uint8_t* b, uint8_t* c, int64_t n,
    const Params& p) {
  combine<uint8_t, false>(a, b, c, n, p);
}
__attribute__((target_clones("avx2", "default"))) void add_s8(
    const int8_t* a, const int8_t* b, int8_t* c, int64_t n, const Params& p) {
  combine<int8_t, false>(a, b, c, n, p);
}
__attribute__((target_clones("avx2", "default"))) void mul_u8(
    const uint8_t* a, const uint8_t* b, uint8_t* c, int64_t n,
    const Params& p) {
  combine<uint8_t, true>(a, b, c, n, p);
}
__attribute__((target_clones("avx2", "default"))) void mul_s8(
    const int8_t* a, const int8_t* b, int8_t* c, int64_t n, const Params& p) {
  combine<int8_t, true>(a, b, c, n, p);
}

// Keeps the scales and zero points by value, so a run reads only the two operands.
class QBinaryKernel : public FastKernel, public CopiesConstants {
 public:
  QBinaryKernel(Shape shape, DType dtype, bool mul, Params params)
      : shape_(std::move(shape)), dtype_(dtype), mul_(mul), params_(params) {}

  void run(KernelContext& ctx) const override {
    const Tensor& a = prepared_input(ctx, 0, shape_);
    const Tensor& b = prepared_input(ctx, 3, shape_);
    Tensor& c = ctx.output(0, dtype_, shape_);
    const int64_t n = c.size();
    const int threads = ctx.threads();
    // Chunks of whole cache lines, at least 16 K elements each.
    const int64_t chunk =
        std::max<int64_t>(16384, (n / threads + 63) / 64 * 64);
    // Rounded up, so the last chunk may be short. 100000 elements on 4 threads give chunks of
    // 25024 and 4 of them; 40000 on 8 threads fall back to the minimum of 16384 and make 3. An
    // empty tensor gives none.
    const int64_t chunks = (n + chunk - 1) / chunk;
    // The first argument carries only the element type; its value is never read.
    const auto part = [&](auto q, int64_t k) {
      using Q = decltype(q);
      const int64_t begin = k * chunk, len = std::min(chunk, n - begin);
      const Q* ap = a.as<Q>() + begin;
      const Q* bp = b.as<Q>() + begin;
      Q* cp = c.as<Q>() + begin;
      if constexpr (std::is_same_v<Q, uint8_t>) {
        (mul_ ? mul_u8 : add_u8)(ap, bp, cp, len, params_);
      } else {
        (mul_ ? mul_s8 : add_s8)(ap, bp, cp, len, params_);
      }
    };
#pragma omp parallel for num_threads(threads) schedule(static) if (chunks > 1)
    // Chunks write disjoint ranges of the output, so the threads need no synchronisation.
    for (int64_t k = 0; k < chunks; ++k) {
      if (dtype_ == DType::kUInt8) {
        part(uint8_t{}, k);
      } else {
        part(int8_t{}, k);
      }
    }
  }

  // Inputs 0 and 3 are the operands that run reads; the other inputs are scales and zero points
  // already held in the parameters.
  bool copied(size_t input) const override { return input != 0 && input != 3; }

 private:
  Shape shape_;
  DType dtype_;
  bool mul_;
  Params params_;
};

}  // namespace

// The node's inputs are a, its scale and zero point (0 to 2), the same for b (3 to 5), then the
// output's scale and zero point (6 and 7).
std::unique_ptr<FastKernel> make_qlinear_binary(const PrepareContext& p) {
  const Node& node = p.node;
  if (node.outputs.size() != 1 || !node.has_input(0) || !node.has_input(3) ||
      !node.post_ops.empty()) {
    return nullptr;
  }
  const std::optional<Q8Tensor> a = q8_tensor(p.graph, node.inputs[0]);
  const std::optional<Q8Tensor> b = q8_tensor(p.graph, node.inputs[3]);
  const std::optional<Q8Tensor> c = q8_tensor(p.graph, node.outputs[0]);
  // Equal shapes are required because the kernel walks all three buffers with one index and does
  // no broadcasting. The single element type picks one function for all of them.
  if (!a || !b || !c || b->shape != a->shape || c->shape != a->shape ||
      b->dtype != a->dtype || c->dtype != a->dtype) {
    return nullptr;
  }
  // One index must also mean the same element in each buffer, which holds only if the layouts
  // agree.
  const Layout layout = layout_of(p.graph, node.outputs[0]);
  if (layout_of(p.graph, node.inputs[0]) != layout ||
      layout_of(p.graph, node.inputs[3]) != layout) {
    return nullptr;
  }
  const auto as = constant_scale(p, 1), bs = constant_scale(p, 4),
             cs = constant_scale(p, 6);
  const auto az = constant_zero(p, 2, a->dtype),
             bz = constant_zero(p, 5, a->dtype),
             cz = constant_zero(p, 7, a->dtype);
  if (!as || !bs || !cs || !az || !bz || !cz) return nullptr;
  const Params params{*as,
                      *bs,
                      *cs,
                      static_cast<float>(*az),
                      static_cast<float>(*bz),
                      static_cast<float>(*cz)};
  return std::make_unique<QBinaryKernel>(a->shape, a->dtype,
                                         node.op == "QLinearMul", params);
}

}  // namespace zorv::engine::dnnl
