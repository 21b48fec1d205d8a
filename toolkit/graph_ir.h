// The quantiser's graph IR, as rewrite rules see it: nodes that read and
// write named tensors, and constant tensors that can be read through a
// node's input and replaced by name. The IR owns its nodes and constants;
// rules hold node pointers only for the length of their call. Neither
// interface is thread-safe: the graph is the caller's to guard.
#ifndef ZORV_TOOLKIT_GRAPH_IR_H_
#define ZORV_TOOLKIT_GRAPH_IR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/nd_array.h"

namespace zorv::api {

// One node of the graph. Its inputs are read only; its outputs can be
// redirected, which changes the tensor the node writes in the graph itself.
class GraphNode {
 public:
  GraphNode() = default;
  GraphNode(const GraphNode&) = delete;
  GraphNode& operator=(const GraphNode&) = delete;
  virtual ~GraphNode() = default;

  // Names of the tensors the node reads, in input order.
  virtual const std::vector<std::string>& input() const = 0;

  // Names of the tensors the node writes, in output order.
  virtual const std::vector<std::string>& output() const = 0;

  // Makes the node write tensor `name` at output `position`. Throws
  // IndexError when the node has no output at `position`.
  virtual void set_output(size_t position, const std::string& name) = 0;
};

// The constant value of a node input: nothing (monostate) when the input is
// absent or not constant, an integer, a float, or an array.
using ConstValue = std::variant<std::monostate, int64_t, double, NdArray>;

class GraphIR {
 public:
  GraphIR() = default;
  GraphIR(const GraphIR&) = delete;
  GraphIR& operator=(const GraphIR&) = delete;
  virtual ~GraphIR() = default;

  // The constant value of input `position` of `node`, or monostate when
  // that input is absent or not a constant.
  virtual ConstValue get_const_optional(const GraphNode& node,
                                        size_t position) = 0;

  // Replaces the value of the constant tensor `name` with `value`; every
  // node reading `name` sees the new value.
  virtual void set_const(const std::string& name, const NdArray& value) = 0;
};

}  // namespace zorv::api

#endif  // ZORV_TOOLKIT_GRAPH_IR_H_
