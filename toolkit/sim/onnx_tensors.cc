/*
 * Turns what an ONNX graph declares about its tensors into the model file's own descriptions. A
 * lookup by name scans the graph's inputs, outputs and value_info, and the type and dimensions
 * found there become a TensorDesc, with -1 for an open dimension. Declared sizes are copied as
 * they stand, so check_declared_shapes has to pass first for a -1 to mean only "open". Nothing is
 * cached: each call walks the graph again.
 */
#include "toolkit/sim/onnx_tensors.h"

#include <set>

#include "common/error.h"
#include "common/input_layout.h"

namespace zorv::sim {
namespace {

// Types without a case, such as STRING or the UNDEFINED of an unset elem_type, come back as
// float32, so the result alone cannot tell them from a real float tensor.
DType dtype_of_onnx(int32_t type) {
  using T = onnx::TensorProto;
  switch (type) {
    case T::BOOL: return DType::kBool;
    case T::INT8: return DType::kInt8;
    case T::INT16: return DType::kInt16;
    case T::INT32: return DType::kInt32;
    case T::INT64: return DType::kInt64;
    case T::UINT8: return DType::kUInt8;
    case T::UINT16: return DType::kUInt16;
    case T::UINT32: return DType::kUInt32;
    case T::UINT64: return DType::kUInt64;
    case T::FLOAT16: return DType::kFloat16;
    case T::DOUBLE: return DType::kFloat64;
    case T::COMPLEX64: return DType::kComplex64;
    case T::COMPLEX128: return DType::kComplex128;
    default: return DType::kFloat32;
  }
}

const onnx::ValueInfoProto* find_info(const onnx::GraphProto& graph,
                                      const std::string& name) {
  // The first match wins, in the order inputs, outputs, value_info. The pointer returned points
  // into `graph` and is good only while the graph lives unchanged.
  for (const auto* list :
       {&graph.input(), &graph.output(), &graph.value_info()}) {
    for (const auto& info : *list) {
      if (info.name() == name) return &info;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> graph_inputs(const onnx::GraphProto& graph) {
  // ONNX allows a weight to be listed among the inputs as well as the initializers; such a name is
  // not something a caller has to feed.
  std::set<std::string> initializers;
  for (const auto& t : graph.initializer()) initializers.insert(t.name());
  std::vector<std::string> names;
  for (const auto& info : graph.input()) {
    if (!initializers.count(info.name())) names.push_back(info.name());
  }
  return names;
}

std::vector<std::string> graph_outputs(const onnx::GraphProto& graph) {
  std::vector<std::string> names;
  for (const auto& info : graph.output()) names.push_back(info.name());
  return names;
}

bool is_graph_tensor(const onnx::GraphProto& graph, const std::string& name) {
  for (const auto& info : graph.input()) {
    if (info.name() == name) return true;
  }
  for (const auto& t : graph.initializer()) {
    if (t.name() == name) return true;
  }
  for (const auto& node : graph.node()) {
    for (const auto& out : node.output()) {
      if (out == name) return true;
    }
  }
  return false;
}

void check_declared_shapes(const onnx::GraphProto& graph) {
  for (const auto* list :
       {&graph.input(), &graph.output(), &graph.value_info()}) {
    for (const auto& info : *list) {
      for (const auto& dim : info.type().tensor_type().shape().dim()) {
        // A symbolic or unset dimension is skipped, and a size of 0 passes.
        if (dim.has_dim_value() && dim.dim_value() < 0) {
          throw Error("tensor '" + info.name() + "' declares dimension " +
                      std::to_string(dim.dim_value()) +
                      ", not a size (an open dimension has no value)");
        }
      }
    }
  }
}

std::optional<model_file::TensorDesc> describe_tensor(
    const onnx::GraphProto& graph, const std::string& name) {
  const onnx::ValueInfoProto* info = find_info(graph, name);
  if (info == nullptr) return std::nullopt;
  model_file::TensorDesc desc{.name = name};
  const auto& type = info->type().tensor_type();
  desc.dtype = dtype_of_onnx(type.elem_type());
  for (const auto& dim : type.shape().dim()) {
    // Presence is asked first because an unset dim_value() reads as 0. A shape of (batch, 3, 224,
    // 224) with a symbolic batch becomes [-1, 3, 224, 224].
    desc.shape.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
  }
  desc.layout = layout_of_rank(desc.shape.size());
  return desc;
}

std::optional<model_file::TensorDesc> describe_input(
    const onnx::GraphProto& graph, const std::string& name) {
  std::optional<model_file::TensorDesc> desc = describe_tensor(graph, name);
  if (desc) {
    // Only the layout name is replaced; the shape keeps the order the graph declares.
    desc->layout =
        layout_of_rank(desc->shape.size(), looks_channel_last(desc->shape));
  }
  return desc;
}

}  // namespace zorv::sim
