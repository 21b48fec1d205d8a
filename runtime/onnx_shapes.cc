/*
 * Builds a weight-light twin of a model and runs ONNX's shape inference on that twin in place, so
 * the source model is only read.
 */
#include "runtime/onnx_shapes.h"

#include <exception>

#include <onnx/shape_inference/implementation.h>

namespace zorv::runtime {

namespace {

constexpr size_t kKeptBytes = 4096;

}  // namespace

bool infer_shapes_on_copy(const onnx::ModelProto& model,
                          onnx::ModelProto* copy) {
  // The fields below are added to, not replaced, so a reused `copy` must start empty.
  copy->Clear();
  copy->set_ir_version(model.ir_version());
  *copy->mutable_opset_import() = model.opset_import();
  *copy->mutable_functions() = model.functions();
  const onnx::GraphProto& from = model.graph();
  onnx::GraphProto* to = copy->mutable_graph();
  to->set_name(from.name());
  *to->mutable_node() = from.node();
  *to->mutable_input() = from.input();
  *to->mutable_output() = from.output();
  *to->mutable_value_info() = from.value_info();
  for (const onnx::TensorProto& t : from.initializer()) {
    // The size is that of the whole serialised tensor, name and dimensions included: 1024 floats
    // of raw data, 4096 bytes alone, already exceed the limit.
    if (t.ByteSizeLong() <= kKeptBytes) {
      *to->add_initializer() = t;
      continue;
    }
    onnx::TensorProto* shell = to->add_initializer();
    shell->set_name(t.name());
    shell->set_data_type(t.data_type());
    *shell->mutable_dims() = t.dims();
  }
  try {
    onnx::shape_inference::InferShapes(*copy);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace zorv::runtime
