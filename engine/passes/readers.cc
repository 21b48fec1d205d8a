/*
 * Records which nodes read and which node writes each tensor, as positions in the node list, so
 * the index goes stale once nodes move.
 */
#include "engine/passes/readers.h"

#include <algorithm>

namespace zorv::engine::passes {

Readers::Readers(const Graph& graph) {
  for (size_t k = 0; k < graph.nodes.size(); ++k) {
    const Node& node = graph.nodes[k];
    for (const std::string& in : node.inputs) {
      if (!in.empty()) nodes[in].push_back(k);
    }
    for (const PostOp& op : node.post_ops) {
      if (!op.operand.empty()) nodes[op.operand].push_back(k);
    }
    for (const std::string& out : node.outputs) {
      if (!out.empty()) producer[out] = k;
    }
  }
}

bool Readers::only(const Graph& graph, const std::string& tensor,
                   size_t reader) const {
  // The caller reads a graph output too, so no node is its sole reader.
  if (std::find(graph.outputs.begin(), graph.outputs.end(), tensor) !=
      graph.outputs.end()) {
    return false;
  }
  // A node reading the tensor twice, as in Add(c, c), is listed twice and fails this test.
  auto it = nodes.find(tensor);
  return it != nodes.end() && it->second.size() == 1 &&
         it->second[0] == reader;
}

std::string fresh_name(const Graph& graph, const std::string& base) {
  std::string name = base;
  // With "w" and "w_1" taken, "w" gives "w_2".
  for (int k = 1; graph.find(name) != nullptr; ++k) {
    name = base + "_" + std::to_string(k);
  }
  return name;
}

}  // namespace zorv::engine::passes
