// The layout of the activations between the oneDNN kernels, and the
// engine's conversion operators of domain "zorv.engine", each keeping the
// shape and changing how the data is stored: ToChannelLast (plain to N,
// spatial axes, C), ToPlain (the reverse), ToBlocked8 (plain to blocks of
// 8 channels: N, C/8, spatial axes, 8) and FromBlocked8 (the reverse).
#ifndef ZORV_ENGINE_DNNL_LAYOUT_H_
#define ZORV_ENGINE_DNNL_LAYOUT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "engine/graph.h"
#include "engine/registry.h"

namespace zorv::engine::dnnl {

// Stores in the fast kernels' layout the 4-D float32 activations read by
// nodes whose fast kernel takes that layout (Conv, MaxPool, AveragePool
// and the global pools), along with the tensors tied to them through
// element-wise nodes of one shape (Add, Relu, Clip, BatchNormalization),
// which see no difference. The layout is one for the whole model: blocks of 8 channels
// when every such tensor has a multiple of 8 channels (a narrow model
// input is read plain by its Conv, which writes blocks), else channel-last.
// Where such a tensor meets a producer or consumer that needs it plain, a
// conversion node converts it; graph inputs and outputs stay plain. A node
// whose fast kernel declines its final layouts is given plain tensors.
// Needs the nodes in topological order, static shapes and the fused
// post-ops (a kSum's operand among the node's inputs); run it last, just
// before the plan. Returns the number of tensors given the layout.
size_t assign_channel_last(Graph& graph,
                           const Registry& registry = Registry::builtin());

// Adds to `graph` a tensor like `from` (same type and shape, computed, not
// constant) in `layout`, named `from` + `suffix` (with a number added if
// taken), and returns its name.
std::string new_tensor(Graph& graph, const std::string& from,
                       const std::string& suffix, Layout layout);

// Adds the conversion operators (domain "zorv.engine", opset 1 on) to `r`.
void register_layout_ops(Registry& r);

// The layouts a conversion node converts from and to, or nullopt for
// another node.
std::optional<std::pair<Layout, Layout>> conversion_layouts(const Node& node);

}  // namespace zorv::engine::dnnl

#endif  // ZORV_ENGINE_DNNL_LAYOUT_H_
