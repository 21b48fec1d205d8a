#include "runtime/op_support.h"

#include <exception>

#include "engine/check.h"
#include "engine/onnx_import.h"
#include "engine/passes/passes.h"

namespace zorv::runtime {

std::vector<OpFinding> unsupported_operators(onnx::ModelProto model) {
  const engine::Registry& registry = engine::Registry::builtin();
  std::vector<OpFinding> findings;
  try {
    // No input shapes given: the graph takes the types and shapes the
    // model records (the loader's shape inference), with no inference of
    // its own.
    engine::Graph graph = engine::import_onnx_taking_weights(model, {}, true);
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
