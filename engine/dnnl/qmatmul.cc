// QLinearMatMul of 8-bit activations A [..., M, K], stored plain, by a
// constant int8 B [K, N] with zero point 0 (one scale, or one per column),
// on oneDNN's int8 matrix product: B reordered once when the kernel is
// made, and the requantisation done by the primitive with per-column
// output scales a_scale · b_scale / y_scale and the destination zero
// point. An int8 A is read as uint8 with 128 added to it and to its zero
// point, as in qconv.cc.
#include <optional>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"
#include "engine/dnnl/qparams.h"

namespace zorv::engine::dnnl {

namespace {

using ::dnnl::memory;

class QMatMulKernel : public FastKernel, public CopiesConstants {
 public:
  QMatMulKernel(const ::dnnl::matmul::primitive_desc& pd, memory::desc src,
                memory::desc dst, Shape in, Shape out, DType out_type,
                bool signed_src, memory weights, int32_t src_zero,
                int32_t dst_zero)
      : primitive_(pd), src_(std::move(src)), dst_(std::move(dst)),
        in_(std::move(in)), out_(std::move(out)), out_type_(out_type),
        signed_src_(signed_src), weights_(std::move(weights)),
        src_zero_(zero_point_memory(src_zero)), dst_zero_(zero_point_memory(dst_zero)) {}

  void run(KernelContext& ctx) override {
    const Tensor& a = prepared_input(ctx, 0, in_);
    Tensor& y = ctx.output(0, out_type_, out_);
    void* src = const_cast<void*>(a.data);
    std::vector<uint8_t> shifted;
    if (signed_src_) {
      shifted.resize(static_cast<size_t>(a.size()));
      const uint8_t* from = static_cast<const uint8_t*>(a.data);
      for (size_t i = 0; i < shifted.size(); ++i) shifted[i] = from[i] ^ 0x80;
      src = shifted.data();
    }
    primitive_.execute(
        thread_stream(),
        {{DNNL_ARG_SRC, memory(src_, cpu_engine(), src)},
         {DNNL_ARG_WEIGHTS, weights_},
         {DNNL_ARG_DST, memory(dst_, cpu_engine(), y.data)},
         {DNNL_ARG_ATTR_ZERO_POINTS | DNNL_ARG_SRC, src_zero_},
         {DNNL_ARG_ATTR_ZERO_POINTS | DNNL_ARG_DST, dst_zero_}});
  }

  bool copied(size_t input) const override { return input != 0; }

 private:
  ::dnnl::matmul primitive_;
  memory::desc src_, dst_;
  Shape in_, out_;
  DType out_type_;
  bool signed_src_;
  memory weights_;
  memory src_zero_, dst_zero_;
};

}  // namespace

std::unique_ptr<FastKernel> make_qlinear_matmul(const PrepareContext& p) {
  const Node& node = p.node;
  if (node.outputs.size() != 1 || !node.has_input(0) || !node.has_input(3) ||
      !node.post_ops.empty()) {
    return nullptr;
  }
  const std::optional<Q8Tensor> a = q8_tensor(p.graph, node.inputs[0]);
  const std::optional<Q8Tensor> y = q8_tensor(p.graph, node.outputs[0]);
  const Constant* b = p.graph.constant(node.inputs[3]);
  if (!a || !y || b == nullptr || b->view.dtype != DType::kInt8 ||
      b->view.rank() != 2 || a->shape.size() < 2 ||
      layout_of(p.graph, node.inputs[0]) != Layout::kPlain ||
      layout_of(p.graph, node.outputs[0]) != Layout::kPlain) {
    return nullptr;
  }
  const int64_t k = b->view.shape[0], n = b->view.shape[1];
  const int64_t rows = element_count(a->shape) / std::max<int64_t>(1, k);
  Shape expected = a->shape;
  expected.back() = n;
  if (a->shape.back() != k || expected != y->shape || rows == 0) {
    return nullptr;
  }
  const DType out_type = output_type(p, 7, a->dtype);
  const auto as = constant_scale(p, 1), ys = constant_scale(p, 6);
  const auto bs = constant_scales(p, 4);
  const auto az = constant_zero(p, 2, a->dtype);
  const auto yz = constant_zero(p, 7, out_type);
  if (!as || !ys || !bs || !az || !yz || y->dtype != out_type ||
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
  const bool signed_src = a->dtype == DType::kInt8;
  const memory::desc src({rows, k}, memory::data_type::u8,
                         memory::format_tag::ab);
  const memory::desc dst({rows, n}, dnnl_type(out_type),
                         memory::format_tag::ab);
  const memory::desc w_plain({k, n}, memory::data_type::s8,
                             memory::format_tag::ab);
  const memory::desc w_any({k, n}, memory::data_type::s8,
                           memory::format_tag::any);
  std::vector<float> scales;
  for (float s : *bs) scales.push_back(*as * s / *ys);
  ::dnnl::primitive_attr attr;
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
    return std::make_unique<QMatMulKernel>(pd, src, dst, a->shape, y->shape,
                                           out_type, signed_src,
                                           std::move(weights),
                                           *az + (signed_src ? 128 : 0), *yz);
  } catch (const ::dnnl::error&) {
    return nullptr;
  }
}

}  // namespace zorv::engine::dnnl
