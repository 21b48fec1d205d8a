// Element-wise operators on oneDNN's eltwise and binary primitives, and the
// layout conversions on its reorder. Each reads and writes its tensors in
// the layout the graph gives them, so that chains of them stay
// channel-last between convolutions.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"
#include "engine/dnnl/layout.h"

namespace zorv::engine::dnnl {

namespace {

using ::dnnl::algorithm;
using ::dnnl::memory;

// A primitive with one destination and up to two sources of fixed shapes.
// The memory descriptors, which take about a kilobyte each, are asked of
// the primitive when it runs rather than kept: a graph of many small
// element-wise nodes would otherwise hold kilobytes per node.
class ElementKernel : public FastKernel {
 public:
  ElementKernel(Primitive primitive, std::vector<Shape> in_shapes,
                std::vector<int> args, Shape out_shape)
      : primitive_(std::move(primitive)), in_shapes_(std::move(in_shapes)),
        args_(std::move(args)), out_shape_(std::move(out_shape)) {}

  void run(KernelContext& ctx) const override {
    std::unordered_map<int, memory> args;
    for (size_t k = 0; k < in_shapes_.size(); ++k) {
      const Tensor& x = prepared_input(ctx, k, in_shapes_[k]);
      args.emplace(args_[k], memory(md(args_[k]), cpu_engine(), x.data));
    }
    Tensor& y = ctx.output(0, DType::kFloat32, out_shape_);
    args.emplace(DNNL_ARG_DST, memory(md(DNNL_ARG_DST), cpu_engine(), y.data));
    primitive_.execute(ctx, std::move(args));
  }

 private:
  // The descriptor of the primitive's argument `arg`.
  memory::desc md(int arg) const {
    return primitive_.arg_md(arg);
  }

  Primitive primitive_;
  std::vector<Shape> in_shapes_;
  std::vector<int> args_;  // the primitive's argument of each input
  Shape out_shape_;
};

// The float32 shape of output 0 and of inputs 0 .. `inputs`-1, all static,
// for a node without post-ops; nullopt otherwise.
std::optional<std::vector<Shape>> shapes_of(const PrepareContext& p,
                                            size_t inputs) {
  const Node& node = p.node;
  if (node.outputs.size() != 1 || !node.post_ops.empty()) return std::nullopt;
  std::vector<Shape> shapes;
  for (size_t k = 0; k < inputs; ++k) {
    if (!node.has_input(k)) return std::nullopt;
    std::optional<Shape> s = float_shape(p.graph, node.inputs[k]);
    if (!s) return std::nullopt;
    shapes.push_back(*s);
  }
  std::optional<Shape> y = float_shape(p.graph, node.outputs[0]);
  if (!y || element_count(*y) == 0) return std::nullopt;
  shapes.push_back(*y);
  return shapes;
}

// The descriptor of tensor `name` of `shape`, read as `rank` dimensions
// (leading ones added).
memory::desc md_of(const Graph& graph, const std::string& name,
                   const Shape& shape, size_t rank) {
  if (shape.size() == rank) return tensor_md(shape, layout_of(graph, name));
  Shape padded(rank - shape.size(), 1);
  padded.insert(padded.end(), shape.begin(), shape.end());
  return tensor_md(padded);
}

// What makes an eltwise primitive: the algorithm, its alpha and beta (as
// bits, so that a NaN is a key like any other), the tensor's shape and
// layout, and the thread count it is made for.
using EltwiseKey =
    std::tuple<int, uint32_t, uint32_t, Shape, Layout, int>;

// The eltwise primitive for `key` (of `md`), or an empty one when oneDNN
// has only its reference implementation. Identical primitives are made
// once and shared: each takes about a kilobyte in twenty blocks, and a
// graph may hold many nodes that differ only in their tensors. The most
// recent kCached are kept.
Primitive shared_eltwise(const EltwiseKey& key, const memory::desc& md) {
  constexpr size_t kCached = 1024;
  // Never destroyed: a primitive must not outlive oneDNN's own statics.
  struct Cache {
    std::mutex mutex;
    std::map<EltwiseKey, Primitive> primitives;
    std::deque<EltwiseKey> order;  // oldest first
  };
  static Cache& c = *new Cache;
  std::map<EltwiseKey, Primitive>& cache = c.primitives;
  std::deque<EltwiseKey>& order = c.order;
  const std::lock_guard<std::mutex> lock(c.mutex);
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  const ::dnnl::eltwise_forward::primitive_desc pd(
      {::dnnl::prop_kind::forward_inference,
       static_cast<algorithm>(std::get<0>(key)),
       md, std::bit_cast<float>(std::get<1>(key)),
       std::bit_cast<float>(std::get<2>(key))},
      user_scratchpad(), cpu_engine());
  if (is_reference_impl(pd)) return {};
  if (order.size() == kCached) {
    cache.erase(order.front());
    order.pop_front();
  }
  order.push_back(key);
  return cache[key] = Primitive(pd);
}

// Clip's bounds: attributes before opset 11, constant inputs from it.
std::optional<std::pair<float, float>> clip_bounds(const PrepareContext& p) {
  const Node& node = p.node;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (node.opset < 11) return std::pair(node.f("min", -kInf), node.f("max", kInf));
  float bounds[2] = {-kInf, kInf};
  for (size_t k = 1; k <= 2; ++k) {
    if (!node.has_input(k)) continue;
    const Constant* c = p.graph.constant(node.inputs[k]);
    if (c == nullptr || c->view.dtype != DType::kFloat32 || c->view.size() != 1) {
      return std::nullopt;
    }
    bounds[k - 1] = c->view.as<float>()[0];
  }
  if (!(bounds[0] <= bounds[1])) return std::nullopt;
  return std::pair(bounds[0], bounds[1]);
}

}  // namespace

std::unique_ptr<FastKernel> make_unary(const PrepareContext& p) {
  const Node& node = p.node;
  algorithm alg;
  float alpha = 0, beta = 0;
  if (node.op == "Relu") {
    alg = algorithm::eltwise_relu;
  } else if (node.op == "LeakyRelu") {
    alg = algorithm::eltwise_relu;
    alpha = node.f("alpha", 0.01f);
  } else if (node.op == "Sigmoid") {
    alg = algorithm::eltwise_logistic;
  } else if (node.op == "Tanh") {
    alg = algorithm::eltwise_tanh;
  } else if (node.op == "HardSwish") {
    alg = algorithm::eltwise_hardswish;
  } else if (node.op == "Clip") {
    const auto bounds = clip_bounds(p);
    if (!bounds) return nullptr;
    alg = algorithm::eltwise_clip;
    std::tie(alpha, beta) = *bounds;
  } else {
    return nullptr;
  }
  const auto shapes = shapes_of(p, 1);
  if (!shapes || (*shapes)[0] != (*shapes)[1]) return nullptr;
  const Shape& shape = (*shapes)[0];
  const memory::desc src = md_of(p.graph, node.inputs[0], shape, shape.size());
  const memory::desc dst = md_of(p.graph, node.outputs[0], shape, shape.size());
  if (src.is_zero() || dst.is_zero()) return nullptr;
  try {
    // oneDNN's eltwise wants one layout on both sides.
    if (src != dst) return nullptr;
    Primitive primitive = shared_eltwise(
        {static_cast<int>(alg), std::bit_cast<uint32_t>(alpha),
         std::bit_cast<uint32_t>(beta), shape,
         layout_of(p.graph, node.inputs[0]), p.threads},
        src);
    if (!primitive) return nullptr;
    return std::make_unique<ElementKernel>(
        std::move(primitive), std::vector<Shape>{shape},
        std::vector<int>{DNNL_ARG_SRC}, shape);
  } catch (const ::dnnl::error&) {
    return nullptr;
  }
}

std::unique_ptr<FastKernel> make_binary(const PrepareContext& p) {
  const Node& node = p.node;
  // Before opset 7 the second operand aligns by the axis attribute.
  if (node.opset < 7 || node.inputs.size() != 2) return nullptr;
  algorithm alg;
  if (node.op == "Add") {
    alg = algorithm::binary_add;
  } else if (node.op == "Sub") {
    alg = algorithm::binary_sub;
  } else if (node.op == "Mul") {
    alg = algorithm::binary_mul;
  } else if (node.op == "Div") {
    alg = algorithm::binary_div;
  } else {
    return nullptr;
  }
  const auto shapes = shapes_of(p, 2);
  if (!shapes) return nullptr;
  const Shape& y = (*shapes)[2];
  // oneDNN broadcasts only its second source: the first must have the
  // output's shape, swapped in for Add and Mul when needed.
  size_t first = 0;
  if ((*shapes)[0] != y) {
    if ((*shapes)[1] != y || (alg != algorithm::binary_add &&
                              alg != algorithm::binary_mul)) {
      return nullptr;
    }
    first = 1;
  }
  const size_t second = 1 - first;
  const Shape& b = (*shapes)[second];
  if (b.size() > y.size()) return nullptr;
  for (size_t k = 0; k < b.size(); ++k) {
    const int64_t d = b[b.size() - 1 - k];
    if (d != 1 && d != y[y.size() - 1 - k]) return nullptr;
  }
  const memory::desc src0 = md_of(p.graph, node.inputs[first], y, y.size());
  memory::desc src1 = md_of(p.graph, node.inputs[second], b, y.size());
  const memory::desc dst = md_of(p.graph, node.outputs[0], y, y.size());
  // A per-channel operand (N, C, 1, ...) holds the same bytes plain and in
  // blocks of 8 channels; oneDNN broadcasts it only in the blocks.
  Shape padded(y.size() - b.size(), 1);
  padded.insert(padded.end(), b.begin(), b.end());
  if (layout_of(p.graph, node.outputs[0]) == Layout::kBlocked8 &&
      layout_of(p.graph, node.inputs[second]) == Layout::kPlain &&
      padded.size() > 2 &&
      std::all_of(padded.begin() + 2, padded.end(),
                  [](int64_t d) { return d == 1; })) {
    const memory::desc blocks = tensor_md(padded, Layout::kBlocked8);
    if (!blocks.is_zero()) src1 = blocks;
  }
  if (src0.is_zero() || src1.is_zero() || dst.is_zero()) return nullptr;
  try {
    const ::dnnl::binary::primitive_desc pd({alg, src0, src1, dst},
                                            user_scratchpad(), cpu_engine());
    if (is_reference_impl(pd)) return nullptr;
    std::vector<Shape> in_shapes = {(*shapes)[0], (*shapes)[1]};
    std::vector<int> args(2);
    args[first] = DNNL_ARG_SRC_0;
    args[second] = DNNL_ARG_SRC_1;
    return std::make_unique<ElementKernel>(
        Primitive(pd), std::move(in_shapes), std::move(args), y);
  } catch (const ::dnnl::error&) {
    return nullptr;
  }
}

std::unique_ptr<FastKernel> make_conversion(const PrepareContext& p) {
  const auto shapes = shapes_of(p, 1);
  if (!shapes || (*shapes)[0] != (*shapes)[1]) return nullptr;
  const Shape& shape = (*shapes)[0];
  const auto layouts = conversion_layouts(p.node);
  if (!layouts) return nullptr;
  const memory::desc src = tensor_md(shape, layouts->first);
  const memory::desc dst = tensor_md(shape, layouts->second);
  if (src.is_zero() || dst.is_zero()) return nullptr;
  try {
    const ::dnnl::reorder::primitive_desc pd(cpu_engine(), src, cpu_engine(),
                                             dst, user_scratchpad());
    return std::make_unique<ElementKernel>(
        Primitive(pd), std::vector<Shape>{shape},
        std::vector<int>{DNNL_ARG_FROM}, shape);
  } catch (const ::dnnl::error&) {
    return nullptr;
  }
}

}  // namespace zorv::engine::dnnl
