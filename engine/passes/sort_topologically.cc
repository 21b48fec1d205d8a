/*
 * Reorders the nodes so that each one stands after the writers of its inputs, and throws Error on
 * a cycle or on a name that nothing provides. A depth-first walk with a stack of its own follows
 * each input to the node writing it, and lists a node once all its inputs are done.
 */
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/passes/passes.h"

namespace zorv::engine::passes {

void sort_topologically(Graph& graph) {
  // Keyed by the nodes' own strings, which stay put until the nodes move.
  std::unordered_map<std::string_view, size_t> producer;
  for (size_t k = 0; k < graph.nodes.size(); ++k) {
    for (const std::string& o : graph.nodes[k].outputs) {
      if (!o.empty()) producer[o] = k;
    }
  }
  const auto describe = [&](size_t k) {
    return "node '" + graph.nodes[k].label() + "' (" + graph.nodes[k].op + ")";
  };
  const auto provided = [&](const std::string& name) {
    const TensorInfo* t = graph.find(name);
    return producer.count(name) > 0 || (t != nullptr && t->constant) ||
           std::find(graph.inputs.begin(), graph.inputs.end(), name) !=
               graph.inputs.end();
  };
  for (const std::string& out : graph.outputs) {
    if (!provided(out)) {
      throw Error("graph output '" + out +
                  "' comes from no node, input or initialiser");
    }
  }
  std::vector<size_t> order;
  std::vector<int> state(graph.nodes.size(), 0);  // 0 new, 1 open, 2 done
  std::vector<std::pair<size_t, size_t>> stack;
  for (size_t root = 0; root < graph.nodes.size(); ++root) {
    if (state[root] != 0) continue;
    stack.push_back({root, 0});
    state[root] = 1;
    while (!stack.empty()) {
      // Both names refer into the stack, and the push_back below may move its elements, so neither
      // may be used after it; the next round takes them afresh.
      auto& [k, next] = stack.back();
      const Node& node = graph.nodes[k];
      if (next < node.inputs.size()) {
        const std::string& in = node.inputs[next++];
        if (in.empty()) continue;
        auto it = producer.find(in);
        if (it == producer.end()) {
          if (!provided(in)) {
            throw Error(describe(k) + " reads '" + in +
                        "', which no node, input or initialiser provides");
          }
          continue;
        }
        // An open writer is itself waiting for this read. A node that reads its own output is
        // caught here too, being open while its inputs are followed.
        if (state[it->second] == 1) {
          throw Error(describe(it->second) + " is part of a cycle");
        }
        if (state[it->second] == 0) {
          state[it->second] = 1;
          stack.push_back({it->second, 0});
        }
        continue;
      }
      state[k] = 2;
      order.push_back(k);
      stack.pop_back();
    }
  }
  // A graph already in order (as a checked ONNX graph is) is not moved.
  if (std::is_sorted(order.begin(), order.end())) return;
  std::vector<Node> nodes;
  nodes.reserve(order.size());
  for (size_t k : order) nodes.push_back(std::move(graph.nodes[k]));
  graph.nodes = std::move(nodes);
}

}  // namespace zorv::engine::passes
