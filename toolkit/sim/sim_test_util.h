// Test helpers of the workstation toolkit. Its tests touch the real disk,
// each inside its own ScopedTempDir.
#ifndef ZORV_TOOLKIT_SIM_SIM_TEST_UTIL_H_
#define ZORV_TOOLKIT_SIM_SIM_TEST_UTIL_H_

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "common/scoped_temp_dir.h"

namespace zorv::sim {

// The smallest bytes that pass the ONNX framing check: an ir_version field
// and an empty graph.
inline const std::string kTinyOnnx{"\x08\x07\x3a\x00", 4};

// The shipped example: input "input" [1, 3, 8, 8] float, output "output"
// [1, 3].
inline std::filesystem::path example_model() {
  return std::filesystem::path(ZORV_SOURCE_DIR) /
         "examples/tiny_classifier/tiny_classifier.onnx";
}

// Names of the entries in `folder`, sorted.
inline std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A one-node float model y = op(x, weight) at opset 13, the node named
// `name`, x and y of shape `dims`; the caller adds the weight.
inline onnx::ModelProto one_node_model(const char* op, const char* name,
                                       const char* weight,
                                       std::initializer_list<int64_t> dims) {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(13);
  onnx::GraphProto* g = m.mutable_graph();
  g->set_name("g");
  onnx::NodeProto* node = g->add_node();
  node->set_op_type(op);
  node->set_name(name);
  node->add_input("x");
  node->add_input(weight);
  node->add_output("y");
  const auto describe = [dims](onnx::ValueInfoProto* info, const char* tensor) {
    info->set_name(tensor);
    auto* t = info->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) t->mutable_shape()->add_dim()->set_dim_value(d);
  };
  describe(g->add_input(), "x");
  describe(g->add_output(), "y");
  return m;
}

// A one-node model y = x * w (MatMul) with x [1, 4] and w [4, 4] float, w
// held inline.
inline onnx::ModelProto matmul_model() {
  onnx::ModelProto m = one_node_model("MatMul", "mm", "w", {1, 4});
  onnx::TensorProto* w = m.mutable_graph()->add_initializer();
  w->set_name("w");
  w->set_data_type(onnx::TensorProto::FLOAT);
  w->add_dims(4);
  w->add_dims(4);
  w->set_raw_data(std::string(64, '\0'));
  return m;
}

// y = x + b (Add) with x and y [1, 8, 8, 3], channel-last, and b [3].
inline onnx::ModelProto channel_last_model() {
  onnx::ModelProto m = one_node_model("Add", "add", "b", {1, 8, 8, 3});
  onnx::TensorProto* b = m.mutable_graph()->add_initializer();
  b->set_name("b");
  b->set_data_type(onnx::TensorProto::FLOAT);
  b->add_dims(3);
  for (float v : {1.f, 2.f, 3.f}) b->add_float_data(v);
  return m;
}

// `model` with the data of w moved to the external file `location` at
// `offset` (nothing is written; the caller makes the file).
inline onnx::ModelProto with_external_w(onnx::ModelProto model,
                                        const std::string& location,
                                        const std::string& offset = "") {
  onnx::TensorProto* w = model.mutable_graph()->mutable_initializer(0);
  w->clear_raw_data();
  w->set_data_location(onnx::TensorProto::EXTERNAL);
  auto entry = [w](const char* key, const std::string& value) {
    auto* e = w->add_external_data();
    e->set_key(key);
    e->set_value(value);
  };
  entry("location", location);
  if (!offset.empty()) entry("offset", offset);
  return model;
}

// Writes `model` to `relative` in `dir`; returns its path.
inline std::filesystem::path write_model(ScopedTempDir& dir,
                                         const std::string& relative,
                                         const onnx::ModelProto& model) {
  return dir.write(relative, model.SerializeAsString());
}

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_SIM_TEST_UTIL_H_
