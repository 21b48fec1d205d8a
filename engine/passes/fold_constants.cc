/*
 * Replaces nodes whose results can be known before the graph runs with constants, and separately
 * has operators infer missing output types and shapes. Folding takes nodes in list order and
 * stores each result at once, so a later node reading it can fold in the same sweep. Shape queries
 * need only a static input shape; other nodes need constant inputs and a registered operator that
 * does not refuse them.
 */
#include <exception>

#include "engine/node_eval.h"
#include "engine/passes/passes.h"

namespace zorv::engine::passes {

namespace {

// The value of Shape or Size of a tensor whose shape is static, which does
// not depend on its data.
std::optional<NdArray> shape_value(const Node& node, const Graph& graph) {
  if (!node.domain.empty() || (node.op != "Shape" && node.op != "Size") ||
      !node.has_input(0)) {
    return std::nullopt;
  }
  const TensorInfo* in = graph.find(node.inputs[0]);
  if (in == nullptr || !in->has_static_shape()) return std::nullopt;
  const Shape& shape = *in->shape;
  if (node.op == "Size") return NdArray::scalar<int64_t>(element_count(shape));
  const int64_t rank = static_cast<int64_t>(shape.size());
  // Negative positions count from the end, then are held to 0..rank: with rank 4, start -3 becomes
  // 1 and end 9 becomes 4, giving axes 1 to 3.
  const auto clamp = [&](int64_t v) {
    if (v < 0) v += rank;
    return std::min(std::max<int64_t>(v, 0), rank);
  };
  const int64_t start = clamp(node.i("start", 0));
  const int64_t end = clamp(node.i("end", rank));
  std::vector<int64_t> dims;
  // A start at or past the end gives an empty list.
  for (int64_t k = start; k < end; ++k) dims.push_back(shape[k]);
  return NdArray::from<int64_t>({static_cast<int64_t>(dims.size())}, dims);
}

// Also true for a node with no inputs; empty names are omitted optional inputs and are passed
// over.
bool all_inputs_constant(const Node& node, const Graph& graph) {
  for (const std::string& in : node.inputs) {
    if (!in.empty() && graph.constant(in) == nullptr) return false;
  }
  for (const PostOp& op : node.post_ops) {
    if (!op.operand.empty() && graph.constant(op.operand) == nullptr) {
      return false;
    }
  }
  return true;
}

}  // namespace

size_t fold_constants(Graph& graph, const Registry& registry) {
  size_t folded = 0;
  std::vector<bool> drop(graph.nodes.size(), false);
  for (size_t n = 0; n < graph.nodes.size(); ++n) {
    const Node& node = graph.nodes[n];
    std::vector<NdArray> values;
    if (std::optional<NdArray> v = shape_value(node, graph)) {
      values.push_back(std::move(*v));
    } else if (all_inputs_constant(node, graph) &&
               registry.find(node.domain, node.op, node.opset) != nullptr &&
               registry.refusal(node, graph).empty()) {
      std::vector<const Tensor*> inputs;
      for (const std::string& in : node.inputs) {
        // A null holds the place of an omitted input, keeping later ones in position.
        inputs.push_back(in.empty() ? nullptr : &graph.constant(in)->view);
      }
      try {
        values = evaluate_node(node, inputs, registry);
      } catch (const std::exception&) {
        // Left to fail, with its message, when the graph runs.
        values.clear();
      }
    }
    if (values.empty()) continue;
    for (size_t k = 0; k < node.outputs.size() && k < values.size(); ++k) {
      if (node.outputs[k].empty()) continue;
      TensorInfo& out = graph.tensor(node.outputs[k]);
      // Type and shape are read before the value is moved into the constant.
      out.dtype = values[k].dtype();
      out.shape = values[k].shape();
      out.constant = Constant::of(std::move(values[k]));
    }
    drop[n] = true;
    ++folded;
  }
  graph.erase_nodes(drop);
  return folded;
}

void infer_shapes(Graph& graph, const Registry& registry) {
  for (const Node& node : graph.nodes) {
    const OpEntry* entry = registry.find(node.domain, node.op, node.opset);
    if (entry == nullptr || entry->infer == nullptr) continue;
    bool unknown = false;
    // An output without an entry in the graph does not count as unknown.
    for (const std::string& o : node.outputs) {
      const TensorInfo* t = graph.find(o);
      unknown = unknown || (t != nullptr && (!t->dtype || !t->has_static_shape()));
    }
    if (unknown) entry->infer(node, graph);
  }
}

}  // namespace zorv::engine::passes
