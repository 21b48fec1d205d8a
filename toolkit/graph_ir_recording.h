// RecordingGraphIR: an in-memory GraphIR double for tests. It owns its
// nodes, keeps constants by tensor name, and records every call (on the IR
// and on its nodes) in order in public fields.
#ifndef ZORV_TOOLKIT_GRAPH_IR_RECORDING_H_
#define ZORV_TOOLKIT_GRAPH_IR_RECORDING_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "toolkit/graph_ir.h"

namespace zorv::api {

class RecordingGraphIR;

class RecordingGraphNode : public GraphNode {
 public:
  RecordingGraphNode(RecordingGraphIR* ir, std::vector<std::string> input,
                     std::vector<std::string> output)
      : ir_(ir), input_(std::move(input)), output_(std::move(output)) {}

  const std::vector<std::string>& input() const override { return input_; }
  const std::vector<std::string>& output() const override { return output_; }
  void set_output(size_t position, const std::string& name) override;

 private:
  RecordingGraphIR* ir_;
  std::vector<std::string> input_;
  std::vector<std::string> output_;
};

class RecordingGraphIR : public GraphIR {
 public:
  struct GetConstCall {
    const GraphNode* node;
    size_t position;
    friend bool operator==(const GetConstCall&, const GetConstCall&) = default;
  };
  struct SetConstCall {
    std::string name;
    NdArray value;
    friend bool operator==(const SetConstCall&, const SetConstCall&) = default;
  };
  struct SetOutputCall {
    const GraphNode* node;
    size_t position;
    std::string name;
    friend bool operator==(const SetOutputCall&, const SetOutputCall&) = default;
  };

  // Adds a node that this IR owns; the pointer lives as long as the IR.
  GraphNode* add_node(std::vector<std::string> input,
                      std::vector<std::string> output) {
    nodes_.push_back(std::make_unique<RecordingGraphNode>(
        this, std::move(input), std::move(output)));
    return nodes_.back().get();
  }

  // Looks first in `position_constants`, then in `constants` under the
  // name of the node's input; monostate when neither holds a value.
  ConstValue get_const_optional(const GraphNode& node,
                                size_t position) override {
    calls.push_back("get_const_optional");
    get_const_calls.push_back({&node, position});
    if (auto it = position_constants.find({&node, position});
        it != position_constants.end()) {
      return it->second;
    }
    if (position >= node.input().size()) return {};
    auto it = constants.find(node.input()[position]);
    return it == constants.end() ? ConstValue{} : it->second;
  }

  // Stores `value` under `name` in `constants`.
  void set_const(const std::string& name, const NdArray& value) override {
    calls.push_back("set_const");
    set_const_calls.push_back({name, value});
    constants[name] = value;
  }

  // Constant tensors by name; set_const replaces entries here.
  std::map<std::string, ConstValue> constants;
  // Values reported for a node input whatever its tensor name, even for a
  // position the node does not have.
  std::map<std::pair<const GraphNode*, size_t>, ConstValue> position_constants;

  // Names of the operations called, in order: "get_const_optional",
  // "set_const" and "set_output" (on any node of this IR).
  std::vector<std::string> calls;
  std::vector<GetConstCall> get_const_calls;
  std::vector<SetConstCall> set_const_calls;
  std::vector<SetOutputCall> set_output_calls;

 private:
  std::vector<std::unique_ptr<RecordingGraphNode>> nodes_;
};

inline void RecordingGraphNode::set_output(size_t position,
                                           const std::string& name) {
  ir_->calls.push_back("set_output");
  ir_->set_output_calls.push_back({this, position, name});
  if (position >= output_.size()) {
    throw IndexError("node has " + std::to_string(output_.size()) +
                     " outputs; there is none at position " +
                     std::to_string(position));
  }
  output_[position] = name;
}

}  // namespace zorv::api

#endif  // ZORV_TOOLKIT_GRAPH_IR_RECORDING_H_
