// MatMul and Gemm on oneDNN's matmul primitive. A constant B is reordered
// once into the layout the primitive picks (with Gemm's alpha folded in);
// Gemm's C is the primitive's bias when constant, else a binary add.
#include <algorithm>
#include <optional>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"

namespace zorv::engine::dnnl {

namespace {

using ::dnnl::memory;

// One operand of the primitive: from a node input at run time, or a
// memory prepared once.
struct Operand {
  memory::desc md;
  size_t input = 0;
  std::optional<memory> prepared;

  memory at_run(KernelContext& ctx) const {
    if (prepared) return *prepared;
    return memory(md, cpu_engine(), ctx.input(input)->data);
  }
};

class MatmulKernel : public FastKernel, public CopiesConstants {
 public:
  struct Parts {
    Primitive primitive;
    std::vector<Shape> in_shapes;  // of the inputs read at run time
    Shape out_shape;
    memory::desc dst;
    Operand src, weights;
    std::optional<Operand> bias, addend;  // addend: C as a binary add
    FusedOps fused;
  };
  explicit MatmulKernel(Parts parts) : p_(std::move(parts)) {}

  void run(KernelContext& ctx) const override {
    for (size_t k = 0; k < p_.in_shapes.size(); ++k) {
      if (!copied(k)) prepared_input(ctx, k, p_.in_shapes[k]);
    }
    Tensor& y = ctx.output(0, DType::kFloat32, p_.out_shape);
    std::unordered_map<int, memory> args = {
        {DNNL_ARG_SRC, p_.src.at_run(ctx)},
        {DNNL_ARG_WEIGHTS, p_.weights.at_run(ctx)},
        {DNNL_ARG_DST, memory(p_.dst, cpu_engine(), y.data)}};
    if (p_.bias) args.emplace(DNNL_ARG_BIAS, p_.bias->at_run(ctx));
    if (p_.addend) {
      args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1,
                   p_.addend->at_run(ctx));
    }
    p_.fused.bind(ctx, y.data, args);
    p_.primitive.execute(ctx, std::move(args));
  }

  bool copied(size_t input) const override {
    for (const Operand* o : {&p_.src, &p_.weights,
                             p_.bias ? &*p_.bias : nullptr,
                             p_.addend ? &*p_.addend : nullptr}) {
      if (o != nullptr && o->prepared && o->input == input) return true;
    }
    return false;
  }

 private:
  Parts p_;
};

memory::desc any_md(const memory::desc& md) {
  return memory::desc(md.dims(), memory::data_type::f32,
                      memory::format_tag::any);
}

// `values`, laid out as `md`, where they lie: the caller keeps them alive
// while the memory is used.
memory viewed(const float* values, const memory::desc& md) {
  return memory(md, cpu_engine(), const_cast<float*>(values));
}

// `from` copied into memory of its own laid out as `to`.
memory prepared(memory from, const memory::desc& to) {
  memory out(to, cpu_engine());
  ::dnnl::reorder(from, out).execute(thread_stream(), from, out);
  thread_stream().wait();
  return out;
}

// A copy of `values`, laid out as `md`.
memory prepared(const float* values, const memory::desc& md) {
  return prepared(viewed(values, md), md);
}

// A 2-D matrix of `rows` x `cols` stored row-major, or transposed.
memory::desc matrix_md(int64_t rows, int64_t cols, bool transposed) {
  return memory::desc({rows, cols}, memory::data_type::f32,
                      transposed ? memory::dims{1, rows}
                                 : memory::dims{cols, 1});
}

// The kernel of `parts` with alpha as the output scale, Gemm's C added
// first when it is an addend, then the node's post-ops: a kSum as a sum
// post-op, or as a binary add where the primitive refuses the sum.
std::unique_ptr<FastKernel> build(const PrepareContext& p,
                                  MatmulKernel::Parts parts,
                                  float output_scale = 1) {
  const memory::desc weights = parts.weights.prepared
                                   ? any_md(parts.weights.md)
                                   : parts.weights.md;
  const memory::desc bias = parts.bias ? parts.bias->md : memory::desc();
  for (const auto mode : {FusedOps::SumMode::kCopyThenSum,
                          FusedOps::SumMode::kBinaryAdd}) {
    std::optional<FusedOps> fused = FusedOps::of(p, parts.dst, mode);
    if (!fused) return nullptr;
    ::dnnl::post_ops ops;
    if (parts.addend) {
      ops.append_binary(::dnnl::algorithm::binary_add, parts.addend->md);
    }
    fused->append_to(ops);
    ::dnnl::primitive_attr attr = user_scratchpad();
    attr.set_post_ops(ops);
    if (output_scale != 1) attr.set_output_scales(0, {output_scale});
    try {
      const ::dnnl::matmul::desc desc(parts.src.md, weights, bias, parts.dst);
      const ::dnnl::matmul::primitive_desc pd(desc, attr, cpu_engine());
      if (!is_reference_impl(pd)) {
        // The constant B, viewed until now, copied once in the layout the
        // primitive picked.
        if (parts.weights.prepared && !p.probe) {
          parts.weights.prepared = prepared(*parts.weights.prepared,
                                            pd.weights_desc());
        }
        parts.primitive = Primitive(pd);
        parts.fused = std::move(*fused);
        return std::make_unique<MatmulKernel>(std::move(parts));
      }
    } catch (const ::dnnl::error&) {
    }
    if (!fused->has_sum()) break;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<FastKernel> make_matmul(const PrepareContext& p) {
  const Node& node = p.node;
  if (node.inputs.size() < 2 || node.outputs.size() != 1) return nullptr;
  const std::optional<Shape> a = float_shape(p.graph, node.inputs[0]);
  const std::optional<Shape> b = float_shape(p.graph, node.inputs[1]);
  const std::optional<Shape> y = float_shape(p.graph, node.outputs[0]);
  if (!a || !b || !y || a->empty() || b->empty() ||
      element_count(*y) == 0 || element_count(*a) == 0 ||
      element_count(*b) == 0 ||
      layout_of(p.graph, node.outputs[0]) != Layout::kPlain) {
    return nullptr;
  }
  // A vector is a matrix of one row (A) or one column (B) whose extra axis
  // the output drops; the batch axes broadcast as numpy's do.
  Shape sa = a->size() == 1 ? Shape{1, (*a)[0]} : *a;
  Shape sb = b->size() == 1 ? Shape{(*b)[0], 1} : *b;
  const size_t rank = std::max(sa.size(), sb.size());
  sa.insert(sa.begin(), rank - sa.size(), 1);
  sb.insert(sb.begin(), rank - sb.size(), 1);
  const int64_t m = sa[rank - 2], k = sa[rank - 1], n = sb[rank - 1];
  if (sb[rank - 2] != k) return nullptr;
  Shape sy(rank);
  bool b_batched = false;
  for (size_t d = 0; d + 2 < rank; ++d) {
    if (sa[d] != sb[d] && sa[d] != 1 && sb[d] != 1) return nullptr;
    sy[d] = std::max(sa[d], sb[d]);
    b_batched = b_batched || sb[d] != 1;
  }
  sy[rank - 2] = m;
  sy[rank - 1] = n;
  if (element_count(sy) != element_count(*y)) return nullptr;

  const Constant* b_const = p.graph.constant(node.inputs[1]);
  if (b_const != nullptr && b_const->view.dtype != DType::kFloat32) {
    b_const = nullptr;
  }
  MatmulKernel::Parts parts;
  parts.in_shapes = {*a, *b};
  parts.out_shape = *y;
  if (!b_batched) {
    // One matrix B for the whole batch: one product of all A's rows.
    const int64_t rows = element_count(sa) / k;
    parts.src.md = tensor_md({rows, k});
    parts.weights.md = tensor_md({k, n});
    parts.dst = tensor_md({rows, n});
  } else {
    parts.src.md = tensor_md(sa);
    parts.weights.md = tensor_md(sb);
    parts.dst = tensor_md(sy);
  }
  parts.src.input = 0;
  parts.weights.input = 1;
  if (b_const != nullptr && !p.weights_in_place) {
    parts.weights.prepared = viewed(b_const->view.as<float>(), parts.weights.md);
  }
  return build(p, std::move(parts));
}

std::unique_ptr<FastKernel> make_gemm(const PrepareContext& p) {
  const Node& node = p.node;
  if (node.opset < 7 || node.inputs.size() < 2 || node.outputs.size() != 1) {
    return nullptr;
  }
  const std::optional<Shape> a = float_shape(p.graph, node.inputs[0]);
  const std::optional<Shape> b = float_shape(p.graph, node.inputs[1]);
  const std::optional<Shape> y = float_shape(p.graph, node.outputs[0]);
  if (!a || !b || !y || a->size() != 2 || b->size() != 2 ||
      element_count(*a) == 0 || element_count(*b) == 0) {
    return nullptr;
  }
  const bool trans_a = node.i("transA", 0) != 0;
  const bool trans_b = node.i("transB", 0) != 0;
  const float alpha = node.f("alpha", 1), beta = node.f("beta", 1);
  const int64_t m = trans_a ? (*a)[1] : (*a)[0];
  const int64_t k = trans_a ? (*a)[0] : (*a)[1];
  const int64_t n = trans_b ? (*b)[0] : (*b)[1];
  if ((trans_b ? (*b)[1] : (*b)[0]) != k || *y != Shape{m, n}) return nullptr;

  MatmulKernel::Parts parts;
  parts.in_shapes = {*a, *b};
  parts.out_shape = *y;
  parts.src = {matrix_md(m, k, trans_a), 0, std::nullopt};
  parts.weights = {matrix_md(k, n, trans_b), 1, std::nullopt};
  parts.dst = tensor_md(*y);

  // alpha goes into a constant B copied by the kernel, else into the
  // output scale.
  float output_scale = 1;
  const Constant* b_const = p.graph.constant(node.inputs[1]);
  std::vector<float> scaled;  // alpha * B, viewed until build copies it
  if (b_const != nullptr && b_const->view.dtype == DType::kFloat32 &&
      !p.weights_in_place) {
    const float* b_values = b_const->view.as<float>();
    if (alpha != 1) {
      scaled.assign(b_values, b_values + k * n);
      for (float& v : scaled) v *= alpha;
      b_values = scaled.data();
    }
    parts.weights.prepared = viewed(b_values, parts.weights.md);
  } else {
    output_scale = alpha;
  }

  if (node.has_input(2) && beta != 0) {
    const std::optional<Shape> c = float_shape(p.graph, node.inputs[2]);
    if (!c || c->size() > 2) return nullptr;
    Shape sc = *c;
    sc.insert(sc.begin(), 2 - sc.size(), 1);
    if ((sc[0] != 1 && sc[0] != m) || (sc[1] != 1 && sc[1] != n)) {
      return nullptr;
    }
    parts.in_shapes.push_back(*c);
    Operand operand{tensor_md(sc), 2, std::nullopt};
    const Constant* c_const = p.graph.constant(node.inputs[2]);
    if (c_const != nullptr && c_const->view.dtype == DType::kFloat32) {
      // beta * C, as one row or else as the whole M x N: the primitive
      // broadcasts no column.
      const float* c_values = c_const->view.as<float>();
      const Shape given = sc;
      if (sc[0] != 1) sc = {m, n};
      std::vector<float> scaled(sc[0] * sc[1]);
      for (int64_t i = 0; i < sc[0]; ++i) {
        for (int64_t j = 0; j < sc[1]; ++j) {
          scaled[i * sc[1] + j] =
              beta * c_values[(given[0] == 1 ? 0 : i) * given[1] +
                              (given[1] == 1 ? 0 : j)];
        }
      }
      operand.md = tensor_md(sc);
      operand.prepared = prepared(scaled.data(), operand.md);
    } else if (beta != 1) {
      return nullptr;
    }
    // The bias is added before the output scale, a post-op after it; the
    // primitive takes a bias of one row.
    if (operand.prepared && output_scale == 1 && sc[0] == 1) {
      parts.bias = std::move(operand);
    } else {
      parts.addend = std::move(operand);
    }
  }
  return build(p, std::move(parts), output_scale);
}

}  // namespace zorv::engine::dnnl
