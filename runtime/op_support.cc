#include "runtime/op_support.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "engine/check.h"
#include "engine/onnx_import.h"
#include "engine/passes/passes.h"

namespace zorv::runtime {

namespace {

// The shapes the model declares for its inputs, when all are static.
std::vector<engine::Shape> declared_shapes(const onnx::ModelProto& model) {
  std::vector<engine::Shape> shapes;
  std::vector<std::string> constants;
  for (const auto& t : model.graph().initializer()) constants.push_back(t.name());
  for (const auto& v : model.graph().input()) {
    if (std::find(constants.begin(), constants.end(), v.name()) !=
        constants.end()) {
      continue;
    }
    if (!v.type().tensor_type().has_shape()) return {};
    engine::Shape shape;
    for (const auto& d : v.type().tensor_type().shape().dim()) {
      if (!d.has_dim_value() || d.dim_value() < 0) return {};
      shape.push_back(d.dim_value());
    }
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

}  // namespace

std::vector<OpFinding> unsupported_operators(const onnx::ModelProto& model) {
  // The graph views the model's weights; the model outlives it here.
  const std::shared_ptr<const onnx::ModelProto> borrowed(
      &model, [](const onnx::ModelProto*) {});
  const engine::Registry& registry = engine::Registry::builtin();
  std::vector<OpFinding> findings;
  try {
    engine::Graph graph =
        engine::import_onnx(borrowed, declared_shapes(model), true);
    engine::passes::prepare_graph(graph, registry, {.fuse = false});
    for (engine::Refusal& r : engine::refusals(graph, registry)) {
      findings.push_back({std::move(r.node), std::move(r.op), std::move(r.reason)});
    }
  } catch (const std::exception& e) {
    findings.push_back({"", "", e.what()});
  }
  return findings;
}

}  // namespace zorv::runtime
