// The engine's graph as the quantiser's rewrite rules see it
// (toolkit/graph_ir.h): nodes whose inputs can be read and whose outputs
// can be redirected, and constants read through a node input and replaced
// by name.
#ifndef ZORV_ENGINE_PASSES_GRAPH_IR_VIEW_H_
#define ZORV_ENGINE_PASSES_GRAPH_IR_VIEW_H_

#include "engine/graph.h"
#include "toolkit/graph_ir.h"

namespace zorv::engine::passes {

// One node of the graph; valid while the node stays at its place.
class NodeView : public api::GraphNode {
 public:
  explicit NodeView(Node& node) : node_(node) {}
  const std::vector<std::string>& input() const override { return node_.inputs; }
  const std::vector<std::string>& output() const override {
    return node_.outputs;
  }
  // Throws IndexError when the node has no output `position`.
  void set_output(size_t position, const std::string& name) override;

  Node& node() const { return node_; }

 private:
  Node& node_;
};

class GraphIRView : public api::GraphIR {
 public:
  explicit GraphIRView(Graph& graph) : graph_(graph) {}

  // The constant behind input `position` of `node` (a NodeView) as an
  // array, or monostate when the input is absent or computed.
  api::ConstValue get_const_optional(const api::GraphNode& node,
                                     size_t position) override;
  // Replaces constant `name`; throws Error when `name` is not a constant.
  void set_const(const std::string& name, const NdArray& value) override;

 private:
  Graph& graph_;
};

}  // namespace zorv::engine::passes

#endif  // ZORV_ENGINE_PASSES_GRAPH_IR_VIEW_H_
