// Softmax, LogSoftmax and the normalisations on oneDNN's softmax, layer
// and batch normalisation primitives. Each regroups its input's axes into
// the few the primitive needs: rows by columns for Softmax and
// LayerNormalization, one batch of N x C channels for
// InstanceNormalization. oneDNN's fast softmax runs along rows of
// contiguous elements only: a softmax along another axis than the last
// (from opset 13) is left to the reference kernel.
#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"

namespace zorv::engine::dnnl {

namespace {

using ::dnnl::memory;
using ::dnnl::normalization_flags;
using ::dnnl::prop_kind;

// A node input the primitive reads as argument `arg`, described by `md`.
struct Binding {
  size_t input;
  int arg;
  Shape shape;  // the input's shape, as prepared
  memory::desc md;
};

// One primitive reading node inputs and memory of its own (parameters
// regrouped when the kernel was made), writing output 0.
class NormKernel : public FastKernel {
 public:
  NormKernel(Primitive primitive, std::vector<Binding> inputs,
             std::unordered_map<int, memory> own, memory::desc dst,
             Shape out_shape)
      : primitive_(std::move(primitive)), inputs_(std::move(inputs)),
        own_(std::move(own)), dst_(std::move(dst)),
        out_shape_(std::move(out_shape)) {}

  void run(KernelContext& ctx) const override {
    std::unordered_map<int, memory> args = own_;
    for (const Binding& b : inputs_) {
      const Tensor& t = prepared_input(ctx, b.input, b.shape);
      args.emplace(b.arg, memory(b.md, cpu_engine(), t.data));
    }
    Tensor& y = ctx.output(0, DType::kFloat32, out_shape_);
    args.emplace(DNNL_ARG_DST, memory(dst_, cpu_engine(), y.data));
    primitive_.execute(ctx, std::move(args));
  }

 private:
  Primitive primitive_;
  std::vector<Binding> inputs_;
  std::unordered_map<int, memory> own_;
  memory::desc dst_;
  Shape out_shape_;
};

// The static float32 shape of input 0, non-empty and of rank 1 or more,
// and of output 0 alike, for a node with no post-ops and only output 0
// named (the statistics outputs are not computed here); nullopt
// otherwise.
std::optional<Shape> data_shape(const PrepareContext& p) {
  const Node& node = p.node;
  if (!node.has_input(0) || node.outputs.empty() || !node.post_ops.empty()) {
    return std::nullopt;
  }
  for (size_t k = 1; k < node.outputs.size(); ++k) {
    if (!node.outputs[k].empty()) return std::nullopt;
  }
  std::optional<Shape> x = float_shape(p.graph, node.inputs[0]);
  if (!x || x->empty() || element_count(*x) == 0 ||
      float_shape(p.graph, node.outputs[0]) != x) {
    return std::nullopt;
  }
  return x;
}

// Whether input `k` is float32 holding `count` elements; its shape then.
std::optional<Shape> param_shape(const PrepareContext& p, size_t k,
                                 int64_t count) {
  if (!p.node.has_input(k)) return std::nullopt;
  std::optional<Shape> s = float_shape(p.graph, p.node.inputs[k]);
  if (!s || element_count(*s) != count) return std::nullopt;
  return s;
}

bool plain(const PrepareContext& p) {
  return layout_of(p.graph, p.node.inputs[0]) == Layout::kPlain &&
         layout_of(p.graph, p.node.outputs[0]) == Layout::kPlain;
}

// A kernel of primitive descriptor `pd`, or null when oneDNN would run it
// on a reference implementation (batch normalisation's is "bnorm_ref").
template <typename Kind>
std::unique_ptr<FastKernel> kernel_of(const typename Kind::primitive_desc& pd,
                                      std::vector<Binding> inputs,
                                      std::unordered_map<int, memory> own,
                                      memory::desc dst, Shape out_shape) {
  if (std::string_view(pd.impl_info_str()).find("ref") !=
      std::string_view::npos) {
    return nullptr;
  }
  return std::make_unique<NormKernel>(Primitive(pd), std::move(inputs),
                                      std::move(own), std::move(dst),
                                      std::move(out_shape));
}

// A memory of its own holding the float32 constant `name` repeated
// `times` times; null memory when `name` is not a float32 constant.
memory repeated_constant(const Graph& graph, const std::string& name,
                         int64_t times) {
  const Constant* c = graph.constant(name);
  if (c == nullptr || c->view.dtype != DType::kFloat32) return memory();
  const int64_t n = c->view.size();
  memory m(memory::desc({n * times}, memory::data_type::f32,
                        memory::format_tag::a),
           cpu_engine());
  float* to = static_cast<float*>(m.get_data_handle());
  const float* from = c->view.as<float>();
  for (int64_t t = 0; t < times; ++t) std::copy(from, from + n, to + t * n);
  return m;
}

}  // namespace

std::unique_ptr<FastKernel> make_softmax(const PrepareContext& p) {
  const Node& node = p.node;
  const std::optional<Shape> x = data_shape(p);
  if (!x || !plain(p)) return nullptr;
  // Before opset 13 the input is a matrix whose rows are everything from
  // `axis` on (axis == rank gives rows of one element); from 13 the
  // operator runs along `axis` alone.
  const int64_t rank = static_cast<int64_t>(x->size());
  const bool coerced = node.opset < 13;
  int64_t axis = node.i("axis", coerced ? 1 : -1);
  if (axis < -rank || axis > (coerced ? rank : rank - 1)) return nullptr;
  if (axis < 0) axis += rank;
  int64_t outer = 1, n = 1, inner = 1;
  for (int64_t a = 0; a < rank; ++a) {
    if (a < axis) outer *= (*x)[a];
    else if (a == axis || coerced) n *= (*x)[a];
    else inner *= (*x)[a];
  }
  if (inner != 1) return nullptr;
  const memory::desc md({outer, n}, memory::data_type::f32,
                        memory::format_tag::ab);
  const auto alg = node.op == "LogSoftmax" ? ::dnnl::algorithm::softmax_log
                                           : ::dnnl::algorithm::softmax_accurate;
  try {
    const ::dnnl::softmax_v2_forward::primitive_desc pd(
        {prop_kind::forward_inference, alg, md, md, 1}, user_scratchpad(),
        cpu_engine());
    return kernel_of<::dnnl::softmax_v2_forward>(
        pd, {{0, DNNL_ARG_SRC, *x, md}}, {}, md, *x);
  } catch (const ::dnnl::error&) {
    return nullptr;
  }
}

std::unique_ptr<FastKernel> make_layer_norm(const PrepareContext& p) {
  const Node& node = p.node;
  const std::optional<Shape> x = data_shape(p);
  if (!x || !plain(p)) return nullptr;
  const int64_t rank = static_cast<int64_t>(x->size());
  int64_t axis = node.i("axis", -1);
  if (axis < -rank || axis >= rank) return nullptr;
  if (axis < 0) axis += rank;
  int64_t rows = 1, size = 1;
  for (int64_t a = 0; a < rank; ++a) (a < axis ? rows : size) *= (*x)[a];
  // Scale and B of the normalised axes' full size; ones that broadcast
  // are left to the reference kernel, and so are ones that do not fit,
  // for it to report.
  const Shape norm(x->begin() + axis, x->end());
  const auto fits = [&](const std::optional<Shape>& s) {
    if (!s || s->size() > norm.size()) return false;
    return std::equal(s->rbegin(), s->rend(), norm.rbegin(),
                      [](int64_t a, int64_t b) { return a == b || a == 1; });
  };
  const std::optional<Shape> scale = param_shape(p, 1, size);
  const std::optional<Shape> bias = param_shape(p, 2, size);
  if (!fits(scale) || (node.has_input(2) && !fits(bias))) return nullptr;
  const memory::desc md({rows, size}, memory::data_type::f32,
                        memory::format_tag::ab);
  const memory::desc param({size}, memory::data_type::f32,
                           memory::format_tag::a);
  std::vector<Binding> inputs = {{0, DNNL_ARG_SRC, *x, md},
                                 {1, DNNL_ARG_SCALE, *scale, param}};
  normalization_flags flags = normalization_flags::use_scale;
  if (bias) {
    flags |= normalization_flags::use_shift;
    inputs.push_back({2, DNNL_ARG_SHIFT, *bias, param});
  }
  try {
    const ::dnnl::layer_normalization_forward::primitive_desc pd(
        {prop_kind::forward_inference, md, node.f("epsilon", 1e-5f), flags},
        user_scratchpad(), cpu_engine());
    return kernel_of<::dnnl::layer_normalization_forward>(
        pd, std::move(inputs), {}, md, *x);
  } catch (const ::dnnl::error&) {
    return nullptr;
  }
}

std::unique_ptr<FastKernel> make_batch_norm(const PrepareContext& p) {
  const Node& node = p.node;
  const std::optional<Shape> x = data_shape(p);
  // Before opset 9, spatial = 0 gives every element its own statistics.
  if (!x || x->size() < 2 || x->size() > 5 ||
      (node.opset < 9 && node.i("spatial", 1) == 0)) {
    return nullptr;
  }
  const Layout layout = layout_of(p.graph, node.inputs[0]);
  if (layout != layout_of(p.graph, node.outputs[0])) return nullptr;
  // oneDNN's fast batch normalisation wants 4 or 5 axes: plain data of
  // fewer gains trailing axes of one.
  Shape dims = *x;
  if (layout == Layout::kPlain) dims.resize(std::max<size_t>(4, x->size()), 1);
  const memory::desc md = tensor_md(dims, layout);
  if (md.is_zero()) return nullptr;
  const int64_t c = (*x)[1];
  const memory::desc param({c}, memory::data_type::f32, memory::format_tag::a);
  std::vector<Binding> inputs = {{0, DNNL_ARG_SRC, *x, md}};
  const int args[] = {DNNL_ARG_SCALE, DNNL_ARG_SHIFT, DNNL_ARG_MEAN,
                      DNNL_ARG_VARIANCE};
  for (size_t k = 1; k <= 4; ++k) {
    const std::optional<Shape> s = param_shape(p, k, c);
    if (!s) return nullptr;
    inputs.push_back({k, args[k - 1], *s, param});
  }
  try {
    const ::dnnl::batch_normalization_forward::primitive_desc pd(
        {prop_kind::forward_inference, md, node.f("epsilon", 1e-5f),
         normalization_flags::use_global_stats |
             normalization_flags::use_scale | normalization_flags::use_shift},
        user_scratchpad(), cpu_engine());
    return kernel_of<::dnnl::batch_normalization_forward>(
        pd, std::move(inputs), {}, md, *x);
  } catch (const ::dnnl::error&) {
    return nullptr;
  }
}

std::unique_ptr<FastKernel> make_instance_norm(const PrepareContext& p) {
  const Node& node = p.node;
  const std::optional<Shape> x = data_shape(p);
  if (!x || x->size() < 2 || !plain(p)) return nullptr;
  // Each (sample, channel) pair is a channel of its own in a batch of one,
  // which batch normalisation computes statistics for (over 4 axes, as its
  // fast implementation wants them); the per-channel scale and bias repeat
  // for every sample.
  const int64_t n = (*x)[0], c = (*x)[1];
  const int64_t inner = element_count(*x) / (n * c);
  if (!param_shape(p, 1, c) || !param_shape(p, 2, c)) return nullptr;
  const memory scale = repeated_constant(p.graph, node.inputs[1], n);
  const memory bias = repeated_constant(p.graph, node.inputs[2], n);
  if (!scale || !bias) return nullptr;
  const memory::desc md({1, n * c, inner, 1}, memory::data_type::f32,
                        memory::format_tag::abcd);
  try {
    const ::dnnl::batch_normalization_forward::primitive_desc pd(
        {prop_kind::forward_inference, md, node.f("epsilon", 1e-5f),
         normalization_flags::use_scale | normalization_flags::use_shift},
        user_scratchpad(), cpu_engine());
    return kernel_of<::dnnl::batch_normalization_forward>(
        pd, {{0, DNNL_ARG_SRC, *x, md}},
        {{DNNL_ARG_SCALE, scale}, {DNNL_ARG_SHIFT, bias}}, md, *x);
  } catch (const ::dnnl::error&) {
    return nullptr;
  }
}

}  // namespace zorv::engine::dnnl
