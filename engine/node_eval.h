// Running one node on its reference kernel, outside any plan: for constant
// folding and for the kernel tests.
#ifndef ZORV_ENGINE_NODE_EVAL_H_
#define ZORV_ENGINE_NODE_EVAL_H_

#include <optional>
#include <span>
#include <vector>

#include "common/nd_array.h"
#include "engine/graph.h"
#include "engine/registry.h"
#include "engine/tensor.h"

namespace zorv::engine {

// Runs `node` on the reference kernel `registry` holds for it, with
// `inputs` by position (null for an input left out), and returns every
// output, post-ops applied. A kSum post-op's operand is looked up in
// `inputs` by the node's input names. Throws Error naming the node when the
// registry has no kernel for it or the kernel fails.
std::vector<NdArray> evaluate_node(const Node& node,
                                   std::span<const Tensor* const> inputs,
                                   const Registry& registry =
                                       Registry::builtin(),
                                   int threads = 1);

// The same with arrays; nullopt for an input left out.
std::vector<NdArray> evaluate_node(
    const Node& node, const std::vector<std::optional<NdArray>>& inputs,
    const Registry& registry = Registry::builtin());

}  // namespace zorv::engine

#endif  // ZORV_ENGINE_NODE_EVAL_H_
