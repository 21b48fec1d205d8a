/*
 * Drops the nodes whose results nobody needs, then the tensor entries that no name refers to any
 * more. One backward walk grows the set of needed names from the graph outputs, so each writer has
 * to stand before its readers in the list.
 */
#include <unordered_set>

#include "engine/passes/passes.h"

namespace zorv::engine::passes {

void remove_dead_nodes(Graph& graph) {
  std::unordered_set<std::string> live(graph.outputs.begin(),
                                       graph.outputs.end());
  std::vector<bool> keep(graph.nodes.size(), false);
  for (size_t k = graph.nodes.size(); k > 0; --k) {
    const Node& node = graph.nodes[k - 1];
    for (const std::string& o : node.outputs) {
      if (!o.empty() && live.count(o)) keep[k - 1] = true;
    }
    if (!keep[k - 1]) continue;
    for (const std::string& in : node.inputs) live.insert(in);
    // A fused sum reads a tensor that is not among the node's inputs; without this its writer
    // could be dropped.
    for (const PostOp& op : node.post_ops) {
      if (!op.operand.empty()) live.insert(op.operand);
    }
  }
  keep.flip();  // now marks the dead nodes
  graph.erase_nodes(keep);
  std::unordered_set<std::string> named(graph.inputs.begin(),
                                        graph.inputs.end());
  named.insert(graph.outputs.begin(), graph.outputs.end());
  for (const Node& node : graph.nodes) {
    named.insert(node.inputs.begin(), node.inputs.end());
    named.insert(node.outputs.begin(), node.outputs.end());
    for (const PostOp& op : node.post_ops) named.insert(op.operand);
  }
  std::erase_if(graph.tensors,
                [&](const auto& entry) { return !named.count(entry.first); });
}

}  // namespace zorv::engine::passes
