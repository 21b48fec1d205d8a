/*
 * Asks the registry about each node in turn and keeps those for which it gives a non-empty reason.
 * An empty list therefore means nothing was refused, and describe turns it into an empty string.
 */
#include "engine/check.h"

namespace zorv::engine {

std::vector<Refusal> refusals(const Graph& graph, const Registry& registry) {
  std::vector<Refusal> out;
  for (const Node& node : graph.nodes) {
    std::string reason = registry.refusal(node, graph);
    if (reason.empty()) continue;
    out.push_back({node.label(),
                   node.domain.empty() ? node.op : node.domain + ":" + node.op,
                   std::move(reason)});
  }
  return out;
}

std::string describe(const std::vector<Refusal>& refusals) {
  std::string text;
  for (const Refusal& r : refusals) {
    if (!text.empty()) text += "; ";
    text += "node '" + r.node + "' (" + r.op + "): " + r.reason;
  }
  return text;
}

}  // namespace zorv::engine
