/*
 * Keeps the operator entries in one flat list and answers lookups by scanning it. The built-in
 * registry is filled once: the families add their entries, then the fast kernels are attached to
 * entries that must already exist. A lookup may stop at its first match because add refuses
 * overlapping opset ranges.
 */
#include "engine/registry.h"

#include <algorithm>

#include "engine/dnnl/fast_kernels.h"
#include "engine/ops/families.h"

namespace zorv::engine {

const std::vector<DType> kFloatTypes = {DType::kFloat32, DType::kFloat64};
const std::vector<DType> kIntegerTypes = {
    DType::kInt8,  DType::kInt16,  DType::kInt32,  DType::kInt64,
    DType::kUInt8, DType::kUInt16, DType::kUInt32, DType::kUInt64};
const std::vector<DType> kNumericTypes = {
    DType::kInt8,   DType::kInt16,  DType::kInt32,   DType::kInt64,
    DType::kUInt8,  DType::kUInt16, DType::kUInt32,  DType::kUInt64,
    DType::kFloat32, DType::kFloat64};

void Registry::add(OpEntry entry) {
  for (const OpEntry& e : entries_) {
    // Both ends are inclusive, so two ranges overlap when each starts no later than the other
    // ends. Ranges 7 to 12 and 13 to 20 pass; 7 to 13 and 13 to 20 clash at 13, the opset the
    // message names.
    if (e.domain == entry.domain && e.op == entry.op &&
        e.since <= entry.until && entry.since <= e.until) {
      throw Error("operator '" + entry.op + "' registered twice for opset " +
                  std::to_string(std::max(e.since, entry.since)));
    }
  }
  entries_.push_back(std::move(entry));
}

void Registry::attach_fast(std::string_view domain, std::string_view op,
                           FastFactory fast) {
  bool found = false;
  for (OpEntry& e : entries_) {
    if (e.domain == domain && e.op == op) {
      // A second call for the same operator replaces the kernel set by the first.
      e.fast = fast;
      found = true;
    }
  }
  if (!found) {
    throw Error("fast kernel for operator '" + std::string(op) +
                "', which has no entry");
  }
}

const OpEntry* Registry::find(std::string_view domain, std::string_view op,
                              int opset) const {
  for (const OpEntry& e : entries_) {
    if (e.domain == domain && e.op == op && e.since <= opset &&
        opset <= e.until) {
      return &e;
    }
  }
  return nullptr;
}

std::string Registry::refusal(const Node& node, const Graph& graph) const {
  const OpEntry* entry = find(node.domain, node.op, node.opset);
  if (entry == nullptr) {
    // Tells an operator that has entries for other opsets from one that has none, so that the
    // message names the right obstacle.
    const bool known = std::any_of(
        entries_.begin(), entries_.end(), [&](const OpEntry& e) {
          return e.domain == node.domain && e.op == node.op;
        });
    if (known) {
      return "not supported at opset " + std::to_string(node.opset) +
             (node.domain.empty() ? "" : " of domain '" + node.domain + "'");
    }
    return node.domain.empty()
               ? "no kernel for this operator"
               : "no kernel for this operator of domain '" + node.domain + "'";
  }
  for (const auto& [name, value] : node.attrs) {
    if (std::holds_alternative<SubgraphAttr>(value)) {
      return "attribute '" + name + "' holds a subgraph, which is not supported";
    }
  }
  // A type that is still unknown is let through, so a kernel may yet meet one that is not listed.
  if (!entry->types.empty() && node.has_input(0)) {
    const TensorInfo* in = graph.find(node.inputs[0]);
    if (in != nullptr && in->dtype &&
        std::find(entry->types.begin(), entry->types.end(), *in->dtype) ==
            entry->types.end()) {
      return "element type " + std::string(dtype_name(*in->dtype)) +
             " is not supported";
    }
  }
  // Asked last, so the entry's check can count on a listed type for input 0 wherever types are
  // listed and the type is known.
  if (entry->check != nullptr) return entry->check(node, graph);
  return "";
}

const Registry& Registry::builtin() {
  // Initialised by the first call, even when several threads arrive together. If a registration
  // throws, the next call starts again.
  static const Registry registry = [] {
    Registry r;
    for (auto family :
         {ops::register_unary, ops::register_binary, ops::register_activation,
          ops::register_logical, ops::register_shape, ops::register_movement,
          ops::register_gather, ops::register_generate, ops::register_reduce,
          ops::register_softmax, ops::register_norm, ops::register_pool,
          ops::register_conv, ops::register_matmul, ops::register_resize,
          ops::register_pad, ops::register_quantize, ops::register_loss,
          ops::register_recurrent, ops::register_linalg,
          ops::register_detection, ops::register_signal}) {
      family(r);
    }
    dnnl::attach_fast_kernels(r);
    return r;
  }();
  return registry;
}

}  // namespace zorv::engine
