/*
 * Adapts the engine's graph to the interface the rewrite rules work on. A rule reads a constant
 * through a node's input position but replaces it by name, and since both views hold references,
 * its edits land in the graph itself.
 */
#include "engine/passes/graph_ir_view.h"

namespace zorv::engine::passes {

void NodeView::set_output(size_t position, const std::string& name) {
  if (position >= node_.outputs.size()) {
    throw IndexError("node '" + node_.label() + "' has no output " +
                     std::to_string(position));
  }
  node_.outputs[position] = name;
}

api::ConstValue GraphIRView::get_const_optional(const api::GraphNode& node,
                                                size_t position) {
  const std::vector<std::string>& inputs = node.input();
  // An empty name marks an optional input left out, so it counts as absent.
  if (position >= inputs.size() || inputs[position].empty()) {
    return std::monostate{};
  }
  const Constant* c = graph_.constant(inputs[position]);
  if (c == nullptr) return std::monostate{};
  return to_array(c->view);
}

void GraphIRView::set_const(const std::string& name, const NdArray& value) {
  TensorInfo* t = graph_.tensors.count(name) ? &graph_.tensors.at(name) : nullptr;
  if (t == nullptr || !t->constant) {
    throw Error("'" + name + "' is not a constant of the graph");
  }
  t->constant = Constant::of(value);
  // Type and shape are stored beside the constant and must follow it.
  t->dtype = value.dtype();
  t->shape = value.shape();
}

}  // namespace zorv::engine::passes
