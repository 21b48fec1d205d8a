// The channel-last layout of 8-bit activations. oneDNN's int8 convolution
// and pooling run fast only on channel-last data, so the 4-D 8-bit
// tensors between the quantised kernels are stored N, H, W, C end to end.
#ifndef ZORV_ENGINE_DNNL_QLAYOUT_H_
#define ZORV_ENGINE_DNNL_QLAYOUT_H_

#include <cstddef>

#include "engine/graph.h"
#include "engine/registry.h"

namespace zorv::engine::dnnl {

// Stores channel-last every 4-D 8-bit activation written by a node that
// takes channel-last data: QLinearConv and MaxPool whose fast kernels take
// it, com.microsoft QLinearAveragePool and QLinearGlobalAveragePool (of
// channels-first logical shape), QLinearAdd, QLinearMul and QLinearConcat
// whose fast kernels take it, and QLinearLeakyRelu and QLinearSigmoid,
// which read element by element, and QuantizeLinear whose fast kernel
// writes it from plain float data. Such a node's data inputs (and a fused
// sum's operand) are converted to channel-last where they are plain (a
// graph input, QuantizeLinear's output); every other reader of a
// channel-last tensor, and the graph's outputs, get it converted back to
// plain. Needs the nodes in topological order, static shapes and the
// fused post-ops; run it after the float layout pass. Returns the number
// of tensors made channel-last.
size_t assign_int8_channel_last(Graph& graph,
                                const Registry& registry = Registry::builtin());

}  // namespace zorv::engine::dnnl

#endif  // ZORV_ENGINE_DNNL_QLAYOUT_H_
