#include "runtime/op_support.h"

#include <exception>
#include <memory>

#include "engine/check.h"
#include "engine/onnx_import.h"
#include "engine/passes/passes.h"

namespace zorv::runtime {

std::vector<OpFinding> unsupported_operators(const onnx::ModelProto& model) {
  // The graph views the model's weights; the model outlives it here.
  const std::shared_ptr<const onnx::ModelProto> borrowed(
      &model, [](const onnx::ModelProto*) {});
  const engine::Registry& registry = engine::Registry::builtin();
  std::vector<OpFinding> findings;
  try {
    // No input shapes given: the graph takes the types and shapes the
    // model records (the loader's shape inference), with no inference of
    // its own.
    engine::Graph graph = engine::import_onnx(borrowed, {}, true);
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
