#include <algorithm>
#include <limits>
#include <optional>

#include "engine/passes/passes.h"
#include "engine/passes/readers.h"

namespace zorv::engine::passes {

namespace {

bool fusable_producer(const Node& node) {
  return node.domain.empty() &&
         (node.op == "Conv" || node.op == "ConvTranspose" ||
          node.op == "Gemm" || node.op == "MatMul");
}

// A Clip bound: the attribute before opset 11, the constant input from it.
std::optional<float> clip_bound(const Graph& graph, const Node& clip,
                                size_t input, const char* attr, float none) {
  if (clip.opset < 11) return clip.f(attr, none);
  if (!clip.has_input(input)) return none;
  const Constant* c = graph.constant(clip.inputs[input]);
  if (c == nullptr || c->view.size() != 1 ||
      c->view.dtype != DType::kFloat32) {
    return std::nullopt;
  }
  return c->view.as<float>()[0];
}

// The post-op computing activation node `act`, or nothing.
std::optional<PostOp> activation_of(const Graph& graph, const Node& act) {
  using K = PostOp::Kind;
  if (!act.domain.empty() || act.inputs.empty() || act.outputs.size() != 1) {
    return std::nullopt;
  }
  const std::string& op = act.op;
  if (op == "Relu") return PostOp{K::kRelu};
  if (op == "Sigmoid") return PostOp{K::kSigmoid};
  if (op == "Tanh") return PostOp{K::kTanh};
  if (op == "HardSwish") return PostOp{K::kHardSwish};
  if (op == "LeakyRelu") return PostOp{K::kLeakyRelu, act.f("alpha", 0.01f)};
  if (op == "HardSigmoid") {
    return PostOp{K::kHardSigmoid, act.f("alpha", 0.2f), act.f("beta", 0.5f)};
  }
  if (op == "Clip") {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const auto lo = clip_bound(graph, act, 1, "min", -kInf);
    const auto hi = clip_bound(graph, act, 2, "max", kInf);
    if (!lo || !hi) return std::nullopt;
    return PostOp{K::kClip, *lo, *hi};
  }
  return std::nullopt;
}

bool float32(const Graph& graph, const std::string& name) {
  const TensorInfo* t = graph.find(name);
  return t != nullptr && t->dtype == DType::kFloat32;
}

bool same_static_shape(const Graph& graph, const std::string& a,
                       const std::string& b) {
  const TensorInfo* x = graph.find(a);
  const TensorInfo* y = graph.find(b);
  return x && y && x->has_static_shape() && y->has_static_shape() &&
         *x->shape == *y->shape;
}

// For the Mul node at `k` computing x * Sigmoid(x) (in either order), the
// index of the Sigmoid node, when x is read by those two nodes alone and
// the Sigmoid's output by the Mul alone.
std::optional<size_t> swish_sigmoid(const Graph& graph, const Readers& readers,
                                    size_t k) {
  const Node& mul = graph.nodes[k];
  for (size_t side = 0; side < 2; ++side) {
    const std::string& x = mul.inputs[side];
    const std::string& s = mul.inputs[1 - side];
    auto q = readers.producer.find(s);
    if (x.empty() || q == readers.producer.end()) continue;
    const Node& sig = graph.nodes[q->second];
    if (sig.op != "Sigmoid" || !sig.domain.empty() || sig.inputs.size() != 1 ||
        sig.inputs[0] != x || !readers.only(graph, s, k) ||
        std::find(graph.outputs.begin(), graph.outputs.end(), x) !=
            graph.outputs.end()) {
      continue;
    }
    std::vector<size_t> x_readers = readers.nodes.at(x);
    std::sort(x_readers.begin(), x_readers.end());
    if (x_readers == std::vector<size_t>{std::min(q->second, k),
                                         std::max(q->second, k)}) {
      return q->second;
    }
  }
  return std::nullopt;
}

}  // namespace

void fuse_activations(Graph& graph) {
  const Readers readers(graph);
  std::unordered_map<std::string, size_t> producer = readers.producer;
  std::vector<bool> drop(graph.nodes.size(), false);
  for (size_t k = 0; k < graph.nodes.size(); ++k) {
    const Node& node = graph.nodes[k];
    if (node.inputs.empty() || !node.has_input(0)) continue;
    // The input the node would fuse into, and the post-op it becomes.
    std::optional<PostOp> post;
    std::string fused_input;
    std::optional<size_t> sigmoid;  // the Sigmoid node of a swish
    if (node.op == "Add" && node.domain.empty() && node.inputs.size() == 2 &&
        node.has_input(1) && node.inputs[0] != node.inputs[1]) {
      for (size_t side = 0; side < 2 && !post; ++side) {
        const std::string& mine = node.inputs[side];
        const std::string& other = node.inputs[1 - side];
        auto p = producer.find(mine);
        if (p == producer.end() || !same_static_shape(graph, mine, other)) {
          continue;
        }
        // The operand must be ready when the producer runs.
        auto q = producer.find(other);
        if (q != producer.end() && q->second > p->second) continue;
        post = PostOp{PostOp::Kind::kSum, 0, 0, other};
        fused_input = mine;
      }
    } else if (node.op == "Mul" && node.domain.empty() &&
               node.inputs.size() == 2) {
      sigmoid = swish_sigmoid(graph, readers, k);
      if (sigmoid) {
        post = PostOp{PostOp::Kind::kSwish};
        fused_input = graph.nodes[*sigmoid].inputs[0];
      }
    } else {
      post = activation_of(graph, node);
      fused_input = node.inputs[0];
    }
    if (!post || !float32(graph, fused_input)) continue;
    auto p = producer.find(fused_input);
    if (p == producer.end() || drop[p->second]) continue;
    Node& prod = graph.nodes[p->second];
    if (!fusable_producer(prod) || prod.outputs[0] != fused_input ||
        (!sigmoid && !readers.only(graph, fused_input, k))) {
      continue;
    }
    if (sigmoid) drop[*sigmoid] = true;
    if (post->kind == PostOp::Kind::kSum) {
      // The operand is read as an input after the operator's own ones
      // (X, W, B for convolutions; A, B, C for Gemm), so kernels see it.
      const size_t own = prod.op == "MatMul" ? 2 : 3;
      if (prod.inputs.size() < own) prod.inputs.resize(own);
      prod.inputs.push_back(post->operand);
    }
    prod.post_ops.push_back(*post);
    prod.outputs[0] = node.outputs[0];
    producer[node.outputs[0]] = p->second;
    drop[k] = true;
  }
  graph.erase_nodes(drop);
}

}  // namespace zorv::engine::passes
