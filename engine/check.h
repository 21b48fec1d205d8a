// The operator check: every node of a graph the engine cannot run, with
// the reason, as the registry tells it.
#ifndef ZORV_ENGINE_CHECK_H_
#define ZORV_ENGINE_CHECK_H_

#include <string>
#include <vector>

#include "engine/graph.h"
#include "engine/registry.h"

namespace zorv::engine {

struct Refusal {
  std::string node;  // the node's label (graph.h)
  std::string op;    // with its domain when not the default: "com.x:Op"
  std::string reason;
};

// Every node of `graph` that `registry` cannot run, in graph order.
std::vector<Refusal> refusals(const Graph& graph,
                              const Registry& registry = Registry::builtin());

// One message naming every refusal: "node 'a' (Op): reason; node 'b' ...".
std::string describe(const std::vector<Refusal>& refusals);

}  // namespace zorv::engine

#endif  // ZORV_ENGINE_CHECK_H_
