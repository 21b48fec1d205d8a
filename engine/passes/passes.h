// The preparation passes over the engine's graph, each a small function
// with one job, and the order they run in (prepare_graph). Every pass keeps
// what the graph computes for its outputs unchanged.
#ifndef ZORV_ENGINE_PASSES_PASSES_H_
#define ZORV_ENGINE_PASSES_PASSES_H_

#include <functional>
#include <vector>

#include "engine/graph.h"
#include "engine/registry.h"
#include "toolkit/graph_ir.h"

namespace zorv::engine::passes {

// Orders the nodes so that each comes after the producers of its inputs,
// keeping the given order where it already holds. Throws Error naming a
// node in a cycle, or a node reading a tensor that no node, input or
// constant provides.
void sort_topologically(Graph& graph);

// Replaces every node whose inputs are all constant (and Shape and Size of
// a tensor whose shape is static) by the constants it computes, evaluated
// with `registry`'s reference kernels. Nodes whose kernel fails are left
// in place. Returns the number of nodes folded.
size_t fold_constants(Graph& graph, const Registry& registry);

// Sets unknown output types and shapes with the registry's own inference
// where an entry has one, in node order.
void infer_shapes(Graph& graph, const Registry& registry);

// Removes nodes none of whose outputs is read by a later node or is a graph
// output, and tensors nothing refers to.
void remove_dead_nodes(Graph& graph);

// Folds a BatchNormalization (inference form, constant parameters) into the
// Conv that alone feeds it, when the Conv's weight and bias are constant.
void fold_batch_norm(Graph& graph);

// A rule that folds a Relu into the Clip before it (the quantiser's debug
// rule): given the graph and {clip, relu}, returns the nodes the rewrite
// made redundant.
using ClipReluRule = std::function<std::vector<api::GraphNode*>(
    api::GraphIR& ir, const std::vector<api::GraphNode*>& nodes)>;

// Applies `rule` to every Clip whose output is read by one Relu alone, and
// removes the nodes the rule returns.
void fuse_relu_into_clip(Graph& graph, const ClipReluRule& rule);

// Turns activations (Relu, Clip with constant bounds, LeakyRelu, Sigmoid,
// Tanh, HardSigmoid, HardSwish, and SiLU written as Mul(x, Sigmoid(x))) and
// residual Adds that alone read the output of a Conv, ConvTranspose, Gemm
// or MatMul into post-ops of that node. A sum's operand is also appended to the node's inputs, after the
// operator's own input positions (left-out optional ones named "").
void fuse_activations(Graph& graph);

// Replaces QuantizeLinear(Conv | MatMul | Add of DequantizeLinear operands,
// optionally through a Relu) by QLinearConv, QLinearMatMul or
// com.microsoft QLinearAdd where both mean the same integers (constant
// parameters, activations quantised per tensor, int8 weights of zero point
// 0). Returns the number of patterns replaced.
size_t fuse_qdq(Graph& graph);

// Replaces layer normalisation written out as ReduceMean, Sub, Pow,
// ReduceMean, Add, Sqrt, Div and optionally Mul and Add (over the last
// axes of a float32 tensor of known rank, each intermediate read by the
// pattern alone) by one LayerNormalization node of opset 17. Returns the
// number of patterns replaced.
size_t fuse_layer_norm(Graph& graph);

struct PrepareOptions {
  // Fuse nodes (batch norm, activations, sums) and remove the nodes no
  // output needs: off when every tensor the model names must stay
  // computed, as for calibration and per-layer analysis.
  bool fuse = true;
  // The Relu-into-Clip rule, applied when set and `fuse` is on.
  ClipReluRule clip_relu_rule;
};

// Runs the passes in order: sort, fold constants, registry shape
// inference, then when fusing: QDQ patterns, layer norm, batch norm,
// Relu into Clip, activations, dead-node removal.
void prepare_graph(Graph& graph, const Registry& registry,
                   const PrepareOptions& options);

}  // namespace zorv::engine::passes

#endif  // ZORV_ENGINE_PASSES_PASSES_H_
