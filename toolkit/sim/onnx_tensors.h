// Reads tensor descriptions out of an ONNX graph whose shapes have been
// inferred: element type, shape and layout of any named tensor.
#ifndef ZORV_TOOLKIT_SIM_ONNX_TENSORS_H_
#define ZORV_TOOLKIT_SIM_ONNX_TENSORS_H_

#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "runtime/model_file.h"

namespace zorv::sim {

// The graph's inputs that are not initializers, in graph order.
std::vector<std::string> graph_inputs(const onnx::GraphProto& graph);
std::vector<std::string> graph_outputs(const onnx::GraphProto& graph);

// True when `name` is a tensor of the graph: an input, an initializer or a
// node's output.
bool is_graph_tensor(const onnx::GraphProto& graph, const std::string& name);

// The description of tensor `name`: its element type and shape from the
// graph's inputs, outputs or inferred value_info (a dimension without a
// fixed value is -1), and its layout ("NCHW" for 4-D, otherwise one letter
// per axis: "N", "NC", "NCD", "NCDHW", ...). std::nullopt when the graph
// describes no such tensor. A type the model file cannot hold is float32.
std::optional<model_file::TensorDesc> describe_tensor(
    const onnx::GraphProto& graph, const std::string& name);

// Checks that every dimension the graph's inputs, outputs and value_info
// give a value is non-negative: 2^64-1 reads as -1, which must not pass
// for an open dimension. Throws zorv::Error naming the tensor and the
// dimension.
void check_declared_shapes(const onnx::GraphProto& graph);

// As describe_tensor, for a model input: its layout is decided from its
// shape, "NHWC" when looks_channel_last (common/input_layout.h).
std::optional<model_file::TensorDesc> describe_input(
    const onnx::GraphProto& graph, const std::string& name);

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_ONNX_TENSORS_H_
