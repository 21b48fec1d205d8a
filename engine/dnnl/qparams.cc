/*
 * Turns what the graph records about quantised operands into values a kernel can be made from, and
 * describes 8-bit data to oneDNN. The readers decline with nullopt rather than throw, which lets a
 * maker answer with a null kernel. layout_strides gives q8_md its strides, so both layouts become
 * one kind of strided descriptor. int8_products_exact looks at the weights and the processor to
 * tell whether oneDNN's products can be used or the exact int16 ones are needed.
 */
#include "engine/dnnl/qparams.h"

#include <algorithm>
#include <cstring>

#include "engine/dnnl/context.h"

namespace zorv::engine::dnnl {

using ::dnnl::memory;

std::optional<Q8Tensor> q8_tensor(const Graph& graph, const std::string& name) {
  const TensorInfo* t = graph.find(name);
  if (t == nullptr || !t->dtype || !t->has_static_shape() ||
      (*t->dtype != DType::kUInt8 && *t->dtype != DType::kInt8)) {
    return std::nullopt;
  }
  return Q8Tensor{*t->shape, *t->dtype};
}

std::optional<std::vector<float>> constant_scales(const PrepareContext& p,
                                                  size_t k) {
  if (!p.node.has_input(k)) return std::nullopt;
  const Constant* c = p.graph.constant(p.node.inputs[k]);
  if (c == nullptr || c->view.dtype != DType::kFloat32 || c->view.rank() > 1 ||
      c->view.size() == 0) {
    return std::nullopt;
  }
  const float* v = c->view.as<float>();
  return std::vector<float>(v, v + c->view.size());
}

std::optional<float> constant_scale(const PrepareContext& p, size_t k) {
  const auto s = constant_scales(p, k);
  if (!s || s->size() != 1) return std::nullopt;
  return (*s)[0];
}

std::optional<int32_t> constant_zero(const PrepareContext& p, size_t k,
                                     DType dtype) {
  // A left-out input gives 0 whatever `dtype` is, so the caller checks the type itself, as
  // make_qlinear_matmul does for its output.
  if (!p.node.has_input(k)) return 0;
  const Constant* c = p.graph.constant(p.node.inputs[k]);
  if (c == nullptr || c->view.dtype != dtype || c->view.size() != 1 ||
      c->view.rank() > 1) {
    return std::nullopt;
  }
  switch (dtype) {
    case DType::kUInt8:
      return *c->view.as<uint8_t>();
    case DType::kInt8:
      return *c->view.as<int8_t>();
    default:
      return std::nullopt;
  }
}

DType output_type(const PrepareContext& p, size_t k, DType fallback) {
  if (!p.node.has_input(k)) return fallback;
  const TensorInfo* t = p.graph.find(p.node.inputs[k]);
  return t != nullptr && t->dtype ? *t->dtype : fallback;
}

memory::data_type dnnl_type(DType dtype) {
  switch (dtype) {
    case DType::kUInt8:
      return memory::data_type::u8;
    case DType::kInt8:
      return memory::data_type::s8;
    case DType::kInt32:
      return memory::data_type::s32;
    default:
      return memory::data_type::f32;
  }
}

memory zero_point_memory(int32_t v) {
  // Made without a handle, the memory allocates and owns its buffer, so the value outlives this
  // call.
  memory m(memory::desc({1}, memory::data_type::s32, memory::format_tag::x),
           cpu_engine());
  *static_cast<int32_t*>(m.get_data_handle()) = v;
  return m;
}

bool int8_products_exact(const int8_t* w, int64_t outer, int64_t depth,
                         int64_t inner) {
  // The ISA values are masks of the features they hold.
  static const bool vnni =
      (static_cast<unsigned>(::dnnl::get_effective_cpu_isa()) &
       static_cast<unsigned>(::dnnl::cpu_isa::avx512_core_vnni)) ==
      static_cast<unsigned>(::dnnl::cpu_isa::avx512_core_vnni);
  if (vnni) return true;
  for (int64_t o = 0; o < outer; ++o) {
    // An odd last position has no partner and needs no check: 255 · -128 = -32640 still fits in
    // int16.
    for (int64_t d = 0; d + 1 < depth; d += 2) {
      const int8_t* a = w + (o * depth + d) * inner;
      const int8_t* b = a + inner;
      for (int64_t i = 0; i < inner; ++i) {
        // The worst data puts 255 on the weights of one sign and 0 on the others, so the signs are
        // added apart: 100 and -100 pass, 100 and 29 do not.
        const int pos = std::max(0, int{a[i]}) + std::max(0, int{b[i]});
        const int neg = std::min(0, int{a[i]}) + std::min(0, int{b[i]});
        if (pos > 128 || neg < -128) return false;
      }
    }
  }
  return true;
}

std::vector<int64_t> layout_strides(const Shape& shape, Layout layout) {
  const size_t rank = shape.size();
  std::vector<int64_t> strides(rank, 1);
  // For {1, 16, 8, 8} plain gives {1024, 64, 8, 1} and channel-last {1024, 1, 128, 16}: the axes
  // keep their logical order, and strides[1] keeps its initial 1.
  if (layout == Layout::kPlain || rank < 3) {
    for (size_t k = rank; k > 1; --k)
      strides[k - 2] = strides[k - 1] * shape[k - 1];
    return strides;
  }
  // Channels innermost, then the spatial axes, then the batch.
  int64_t step = shape[1];
  for (size_t k = rank - 1; k > 1; --k) {
    strides[k] = step;
    step *= shape[k];
  }
  strides[0] = step;
  return strides;
}

memory::desc q8_md(const Shape& shape, DType dtype, Layout layout) {
  const size_t rank = shape.size();
  // The null descriptor is for the caller to test with is_zero, as make_qmax_pool does before
  // using it.
  if (rank == 0 ||
      (layout != Layout::kPlain && layout != Layout::kChannelLast) ||
      (layout == Layout::kChannelLast && (rank < 3 || rank > 5))) {
    return memory::desc();
  }
  return memory::desc(dims_of(shape), dnnl_type(dtype),
                      dims_of(layout_strides(shape, layout)));
}

}  // namespace zorv::engine::dnnl
