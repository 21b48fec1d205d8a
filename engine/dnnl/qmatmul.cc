// QLinearMatMul of 8-bit activations A [..., M, K], stored plain, by a
// constant int8 B [K, N] with zero point 0 (one scale, or one per column).
// A B whose products cannot saturate (int8_products_exact) runs on
// oneDNN's int8 matrix product: B reordered once when the kernel is made,
// the rows of A counted at run time (A's shape need not be known when the
// kernel is made), and the requantisation done by the primitive with
// per-column output scales a_scale · b_scale / y_scale and the destination
// zero point; an int8 A is read as uint8 with 128 added to it and to its
// zero point, as in qconv.cc. Another B is multiplied exactly by the
// reference kernels' int16 product, B widened once, and requantised as the
// reference kernel does, eight columns at a time where the processor has
// AVX2.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"
#include "engine/dnnl/qparams.h"
#include "engine/dnnl/requantise_avx2.h"
#include "engine/ops/int_product.h"

namespace zorv::engine::dnnl {

namespace {

using ::dnnl::memory;

class QMatMulKernel : public FastKernel, public CopiesConstants {
 public:
  QMatMulKernel(const ::dnnl::matmul::primitive_desc& pd, int64_t k, int64_t n,
                DType in_type, DType out_type, memory weights, int32_t src_zero,
                int32_t dst_zero)
      : primitive_(pd),
        k_(k),
        n_(n),
        in_type_(in_type),
        out_type_(out_type),
        weights_(std::move(weights)),
        src_zero_(zero_point_memory(src_zero)),
        dst_zero_(zero_point_memory(dst_zero)) {}

  void run(KernelContext& ctx) const override {
    const Tensor* a = ctx.input(0);
    if (a == nullptr || a->dtype != in_type_ || a->rank() < 2 ||
        a->shape.back() != k_) {
      throw Error("node '" + ctx.node().label() + "' (" + ctx.node().op +
                  "): A of shape " +
                  (a ? shape_text(a->shape) : std::string("(none)")) +
                  " where it was prepared for " +
                  std::string(dtype_name(in_type_)) + " rows of " +
                  std::to_string(k_));
    }
    const int64_t rows = a->size() / k_;
    Shape out = a->shape;
    out.back() = n_;
    Tensor& y = ctx.output(0, out_type_, out);
    if (rows == 0) return;
    void* src = const_cast<void*>(a->data);
    std::vector<uint8_t> shifted;
    if (in_type_ == DType::kInt8) {
      // int8 v as uint8 v + 128: the sign bit flipped.
      shifted.resize(static_cast<size_t>(a->size()));
      const uint8_t* from = static_cast<const uint8_t*>(a->data);
      for (size_t i = 0; i < shifted.size(); ++i) shifted[i] = from[i] ^ 0x80;
      src = shifted.data();
    }
    const memory::desc src_md({rows, k_}, memory::data_type::u8,
                              memory::format_tag::ab);
    const memory::desc dst_md({rows, n_}, dnnl_type(out_type_),
                              memory::format_tag::ab);
    primitive_.execute(ctx,
                       {{DNNL_ARG_SRC, memory(src_md, cpu_engine(), src)},
                        {DNNL_ARG_WEIGHTS, weights_},
                        {DNNL_ARG_DST, memory(dst_md, cpu_engine(), y.data)},
                        {DNNL_ARG_ATTR_ZERO_POINTS | DNNL_ARG_SRC, src_zero_},
                        {DNNL_ARG_ATTR_ZERO_POINTS | DNNL_ARG_DST, dst_zero_}});
  }

  bool copied(size_t input) const override { return input != 0; }

 private:
  Primitive primitive_;
  int64_t k_, n_;
  DType in_type_, out_type_;
  memory weights_;
  memory src_zero_, dst_zero_;
};

// An exact product of rows of 8-bit data (QLinearMatMul's A of any
// leading shape) by constant int8 weights [depth][columns] in int32,
// requantised per column as the reference kernel does, for weights oneDNN
// cannot take exactly.
struct ExactRows {
  std::vector<int8_t> weights;
  int64_t depth = 0, columns = 0;
  DType in_type = DType::kUInt8, out_type = DType::kUInt8;
  std::vector<float> scales;  // one, or one per column
  int32_t a_zero = 0, y_zero = 0;
};
class ExactRowsKernel : public FastKernel, public CopiesConstants {
 public:
  explicit ExactRowsKernel(ExactRows rows)
      : r_(std::move(rows)), avx2_(__builtin_cpu_supports("avx2")) {
    // The weights as rows of int16, one per column: [columns][depth].
    const int64_t k = r_.depth, n = r_.columns;
    weights_.resize(static_cast<size_t>(k * n));
    for (int64_t p = 0; p < k; ++p) {
      for (int64_t j = 0; j < n; ++j)
        weights_[j * k + p] = r_.weights[p * n + j];
    }
    r_.weights.clear();
    for (int64_t j = 0; j < n; ++j) {
      scales_.push_back(r_.scales[r_.scales.size() == 1 ? 0 : j]);
    }
  }

  void run(KernelContext& ctx) const override {
    const Tensor* a = ctx.input(0);
    if (a == nullptr || a->dtype != r_.in_type || a->rank() < 2 ||
        a->shape.back() != r_.depth) {
      throw Error("node '" + ctx.node().label() + "' (" + ctx.node().op +
                  "): A of shape " +
                  (a ? shape_text(a->shape) : std::string("(none)")) +
                  " where it was prepared for " +
                  std::string(dtype_name(r_.in_type)) + " rows of " +
                  std::to_string(r_.depth));
    }
    Shape out = a->shape;
    out.back() = r_.columns;
    Tensor& y = ctx.output(0, r_.out_type, out);
    const bool u8_in = r_.in_type == DType::kUInt8;
    const bool u8_out = r_.out_type == DType::kUInt8;
    const int threads = ctx.threads();
    if (u8_in && u8_out) rows<uint8_t, uint8_t>(*a, y, threads);
    if (u8_in && !u8_out) rows<uint8_t, int8_t>(*a, y, threads);
    if (!u8_in && u8_out) rows<int8_t, uint8_t>(*a, y, threads);
    if (!u8_in && !u8_out) rows<int8_t, int8_t>(*a, y, threads);
  }

  bool copied(size_t input) const override { return input != 0; }

 private:
  template <typename A, typename Y>
  void rows(const Tensor& a, Tensor& y, int threads) const {
    const int64_t k = r_.depth, n = r_.columns, m = a.size() / k;
    const A* ap = a.as<A>();
    std::vector<int16_t> a16(static_cast<size_t>(m * k));
    for (size_t i = 0; i < a16.size(); ++i) {
      a16[i] = static_cast<int16_t>(ap[i] - r_.a_zero);
    }
    std::vector<int32_t> acc(static_cast<size_t>(m * n));
    ops::product16(m, n, k, a16.data(), weights_.data(), acc.data(), n,
                   threads);
    Y* yp = y.as<Y>();
    // Eight columns at a time, then those left one by one.
    const int64_t vectored = avx2_ ? n / 8 * 8 : 0;
    if (vectored > 0) requantise_avx2(acc.data(), m, vectored, yp);
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = vectored; j < n; ++j) {
        yp[i * n + j] = requantised<Y>(
            static_cast<float>(acc[i * n + j]) * scales_[j], r_.y_zero);
      }
    }
  }

  // Columns [0, columns) of the m rows of `acc` requantised into `y`;
  // `columns` is a multiple of 8.
  template <typename Y>
  __attribute__((target("avx2"))) void requantise_avx2(const int32_t* acc,
                                                       int64_t m,
                                                       int64_t columns,
                                                       Y* y) const {
    const int64_t n = r_.columns;
    const __m256 zero = _mm256_set1_ps(static_cast<float>(r_.y_zero));
    const __m256 lo = _mm256_set1_ps(std::numeric_limits<Y>::min());
    const __m256 hi = _mm256_set1_ps(std::numeric_limits<Y>::max());
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < columns; j += 8) {
        const __m256i sums = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(acc + i * n + j));
        store8(requantise8(sums, _mm256_loadu_ps(scales_.data() + j), zero,
                           lo, hi),
               y + i * n + j);
      }
    }
  }

  ExactRows r_;
  bool avx2_;
  std::vector<int16_t> weights_;
  std::vector<float> scales_;  // one per column
};

}  // namespace

std::unique_ptr<FastKernel> make_qlinear_matmul(const PrepareContext& p) {
  const Node& node = p.node;
  if (node.outputs.size() != 1 || !node.has_input(0) || !node.has_input(3) ||
      !node.post_ops.empty()) {
    return nullptr;
  }
  // A's type: its zero point's, else its own.
  const TensorInfo* a_info = p.graph.find(node.inputs[0]);
  const DType a_type = output_type(
      p, 2, a_info && a_info->dtype ? *a_info->dtype : DType::kFloat32);
  const Constant* b = p.graph.constant(node.inputs[3]);
  if ((a_type != DType::kUInt8 && a_type != DType::kInt8) || b == nullptr ||
      b->view.dtype != DType::kInt8 || b->view.rank() != 2 ||
      layout_of(p.graph, node.inputs[0]) != Layout::kPlain ||
      layout_of(p.graph, node.outputs[0]) != Layout::kPlain) {
    return nullptr;
  }
  const int64_t k = b->view.shape[0], n = b->view.shape[1];
  if (a_info != nullptr && a_info->has_static_shape() &&
      (a_info->shape->size() < 2 || a_info->shape->back() != k)) {
    return nullptr;
  }
  const DType out_type = output_type(p, 7, a_type);
  const auto as = constant_scale(p, 1), ys = constant_scale(p, 6);
  const auto bs = constant_scales(p, 4);
  const auto az = constant_zero(p, 2, a_type);
  const auto yz = constant_zero(p, 7, out_type);
  if (!as || !ys || !bs || !az || !yz ||
      (out_type != DType::kUInt8 && out_type != DType::kInt8) ||
      (bs->size() != 1 && static_cast<int64_t>(bs->size()) != n)) {
    return nullptr;
  }
  if (node.has_input(5)) {
    const Constant* bz = p.graph.constant(node.inputs[5]);
    if (bz == nullptr || bz->view.dtype != DType::kInt8) return nullptr;
    for (int64_t i = 0; i < bz->view.size(); ++i) {
      if (bz->view.as<int8_t>()[i] != 0) return nullptr;
    }
  }
  std::vector<float> scales;
  for (float s : *bs) scales.push_back(*as * s / *ys);
  if (!int8_products_exact(b->view.as<int8_t>(), 1, k, n)) {
    return std::make_unique<ExactRowsKernel>(ExactRows{
        .weights = std::vector<int8_t>(b->view.as<int8_t>(),
                                       b->view.as<int8_t>() + b->view.size()),
        .depth = k,
        .columns = n,
        .in_type = a_type,
        .out_type = out_type,
        .scales = std::move(scales),
        .a_zero = *az,
        .y_zero = *yz});
  }
  const bool signed_src = a_type == DType::kInt8;
  const memory::desc src({DNNL_RUNTIME_DIM_VAL, k}, memory::data_type::u8,
                         memory::format_tag::ab);
  const memory::desc dst({DNNL_RUNTIME_DIM_VAL, n}, dnnl_type(out_type),
                         memory::format_tag::ab);
  const memory::desc w_plain({k, n}, memory::data_type::s8,
                             memory::format_tag::ab);
  const memory::desc w_any({k, n}, memory::data_type::s8,
                           memory::format_tag::any);
  ::dnnl::primitive_attr attr = user_scratchpad();
  attr.set_output_scales(scales.size() == 1 ? 0 : 1 << 1, scales);
  attr.set_zero_points(DNNL_ARG_SRC, 0, {DNNL_RUNTIME_S32_VAL});
  attr.set_zero_points(DNNL_ARG_DST, 0, {DNNL_RUNTIME_S32_VAL});
  try {
    const ::dnnl::matmul::desc desc(src, w_any, dst);
    const ::dnnl::matmul::primitive_desc pd(desc, attr, cpu_engine());
    if (is_reference_impl(pd)) return nullptr;
    memory weights(pd.weights_desc(), cpu_engine());
    memory plain(w_plain, cpu_engine(), const_cast<void*>(b->view.data));
    ::dnnl::reorder(plain, weights).execute(thread_stream(), plain, weights);
    thread_stream().wait();
    return std::make_unique<QMatMulKernel>(pd, k, n, a_type, out_type,
                                           std::move(weights),
                                           *az + (signed_src ? 128 : 0), *yz);
  } catch (const ::dnnl::error&) {
    return nullptr;
  }
}

}  // namespace zorv::engine::dnnl
