#include <algorithm>
#include <set>

#include "engine/passes/graph_ir_view.h"
#include "engine/passes/passes.h"
#include "engine/passes/readers.h"

namespace zorv::engine::passes {

namespace {

// True when the Clip's bounds are both constant inputs, as the rule needs,
// and the lower bound is float32, the type of the zero the rule writes.
bool bounds_constant(const Graph& graph, const Node& clip) {
  if (clip.opset < 11 || !clip.has_input(1) || !clip.has_input(2)) {
    return false;
  }
  const Constant* lo = graph.constant(clip.inputs[1]);
  return lo != nullptr && lo->view.dtype == DType::kFloat32 &&
         graph.constant(clip.inputs[2]) != nullptr;
}

}  // namespace

void fuse_relu_into_clip(Graph& graph, const ClipReluRule& rule) {
  if (!rule) return;
  const Readers readers(graph);
  std::set<const Node*> removed;
  for (size_t k = 0; k < graph.nodes.size(); ++k) {
    Node& relu = graph.nodes[k];
    if (relu.op != "Relu" || !relu.domain.empty() || !relu.has_input(0) ||
        relu.outputs.size() != 1) {
      continue;
    }
    auto p = readers.producer.find(relu.inputs[0]);
    if (p == readers.producer.end()) continue;
    Node& clip = graph.nodes[p->second];
    if (clip.op != "Clip" || !clip.domain.empty() || removed.count(&clip) ||
        !bounds_constant(graph, clip) ||
        !readers.only(graph, relu.inputs[0], k)) {
      continue;
    }
    // The rule replaces the lower bound under its name: give this Clip a
    // bound of its own when other nodes or the graph's outputs read the
    // same constant.
    auto min_readers = readers.nodes.find(clip.inputs[1]);
    const bool shared =
        (min_readers != readers.nodes.end() && min_readers->second.size() > 1) ||
        std::find(graph.outputs.begin(), graph.outputs.end(), clip.inputs[1]) !=
            graph.outputs.end();
    if (shared) {
      TensorInfo& copy = graph.tensor(fresh_name(graph, clip.inputs[1] + "/own"));
      copy.constant = graph.tensors.at(clip.inputs[1]).constant;
      copy.dtype = copy.constant->view.dtype;
      copy.shape = copy.constant->view.shape;
      clip.inputs[1] = copy.name;
    }
    GraphIRView ir(graph);
    NodeView clip_view(clip), relu_view(relu);
    for (api::GraphNode* gone : rule(ir, {&clip_view, &relu_view})) {
      removed.insert(&static_cast<NodeView*>(gone)->node());
    }
  }
  std::erase_if(graph.nodes,
                [&](const Node& n) { return removed.count(&n) > 0; });
}

}  // namespace zorv::engine::passes
