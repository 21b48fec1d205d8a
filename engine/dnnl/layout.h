// The channel-last layout of the activations between the oneDNN kernels,
// and the engine's conversion operators of domain "zorv.engine":
// ToChannelLast (input plain, output the same shape stored N, spatial
// axes, C) and ToPlain (the reverse).
#ifndef ZORV_ENGINE_DNNL_LAYOUT_H_
#define ZORV_ENGINE_DNNL_LAYOUT_H_

#include <cstddef>

#include "engine/graph.h"
#include "engine/registry.h"

namespace zorv::engine::dnnl {

// Stores channel-last the 4-D float32 activations read by nodes whose fast
// kernel takes channel-last data (Conv, MaxPool, AveragePool and the global
// pools), along with the tensors tied to them through element-wise nodes
// of one shape (Add, Relu, Clip), which see no difference. Where such a
// tensor meets a producer or consumer that needs it plain, a ToChannelLast
// or ToPlain node converts it; graph inputs and outputs stay plain. A node
// whose fast kernel declines its final layouts is given plain tensors.
// Needs the nodes in topological order, static shapes and the fused
// post-ops (a kSum's operand among the node's inputs); run it last, just
// before the plan. Returns the number of tensors made channel-last.
size_t assign_channel_last(Graph& graph,
                           const Registry& registry = Registry::builtin());

// Adds ToChannelLast and ToPlain (domain "zorv.engine", opset 1 on) to `r`.
void register_layout_ops(Registry& r);

}  // namespace zorv::engine::dnnl

#endif  // ZORV_ENGINE_DNNL_LAYOUT_H_
