// Helpers for the tests of the engine's core: small graphs written in a few
// lines (inputs, constants, typed tensors, nodes), and the list of operators
// a graph holds, to compare before and after a pass.
#ifndef ZORV_ENGINE_GRAPH_TEST_UTIL_H_
#define ZORV_ENGINE_GRAPH_TEST_UTIL_H_

#include <map>
#include <string>
#include <vector>

#include "common/nd_array.h"
#include "engine/graph.h"

namespace zorv::engine::testing {

// Declares `name`'s element type and shape.
inline TensorInfo& typed(Graph& g, const std::string& name, DType dtype,
                         const Shape& shape) {
  TensorInfo& t = g.tensor(name);
  t.dtype = dtype;
  t.shape = shape;
  return t;
}

// A graph input of `dtype` and `shape`.
inline void add_input(Graph& g, const std::string& name, const Shape& shape,
                      DType dtype = DType::kFloat32) {
  typed(g, name, dtype, shape);
  g.inputs.push_back(name);
}

// A constant (an initialiser) holding `value`.
inline void add_constant(Graph& g, const std::string& name, NdArray value) {
  TensorInfo& t = typed(g, name, value.dtype(), value.shape());
  t.constant = Constant::of(std::move(value));
}

// A node of the default domain at `opset`, named after its first output.
inline Node& add_node(Graph& g, const std::string& op,
                      std::vector<std::string> inputs,
                      std::vector<std::string> outputs,
                      std::map<std::string, AttrValue> attrs = {},
                      int opset = 13) {
  Node n;
  n.name = outputs.empty() ? op : "n_" + outputs[0];
  n.op = op;
  n.opset = opset;
  n.attrs = std::move(attrs);
  n.inputs = std::move(inputs);
  n.outputs = std::move(outputs);
  for (const std::string& name : n.inputs) {
    if (!name.empty()) g.tensor(name);
  }
  for (const std::string& name : n.outputs) {
    if (!name.empty()) g.tensor(name);
  }
  g.opsets[""] = opset;
  g.nodes.push_back(std::move(n));
  return g.nodes.back();
}

// The operators of the graph's nodes, in order.
inline std::vector<std::string> ops_of(const Graph& g) {
  std::vector<std::string> ops;
  for (const Node& n : g.nodes) ops.push_back(n.op);
  return ops;
}

// The node writing `tensor`, or null.
inline const Node* producer_of(const Graph& g, const std::string& tensor) {
  for (const Node& n : g.nodes) {
    for (const std::string& o : n.outputs) {
      if (o == tensor) return &n;
    }
  }
  return nullptr;
}

}  // namespace zorv::engine::testing

#endif  // ZORV_ENGINE_GRAPH_TEST_UTIL_H_
