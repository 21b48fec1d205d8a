/*
 * Chains the passes. Sorting comes first because shape inference goes in node order, and dead
 * nodes go last, after the fusions that may leave some behind.
 */
#include "engine/passes/passes.h"

namespace zorv::engine::passes {

void prepare_graph(Graph& graph, const Registry& registry,
                   const PrepareOptions& options) {
  sort_topologically(graph);
  fold_constants(graph, registry);
  infer_shapes(graph, registry);
  if (options.fuse) {
    fuse_qdq(graph);
    fuse_layer_norm(graph);
    fold_batch_norm(graph);
    fuse_relu_into_clip(graph, options.clip_relu_rule);
    fuse_activations(graph);
    remove_dead_nodes(graph);
  }
}

}  // namespace zorv::engine::passes
