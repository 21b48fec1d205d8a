/*
 * Folds a Relu into the Clip before it by editing the Clip in the graph, then hands the Relu back
 * for removal. Both nodes are fetched with checks first, then the bounds are read as constants and
 * compared with zero, upper before lower. The graph is edited after those comparisons, so a bound
 * that cannot be compared leaves it unchanged.
 */
#include "api/probe_passes/fuse_relu_into_clip.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/nd_array.h"

namespace zorv::api::probe_passes {

// The extern declaration in the header gives this const object external linkage; without it, a
// const at namespace scope would be local to this file.
const ConfigMap kEmptyQuantTab;

namespace {

// Clip inputs: data, lower bound, upper bound.
constexpr size_t kLowerBound = 1;
constexpr size_t kUpperBound = 2;

GraphNode& node_at(const std::vector<GraphNode*>& nodes, size_t position,
                   std::string_view role) {
  if (position >= nodes.size()) {
    throw IndexError("the " + std::string(role) +
                     " node belongs at position " + std::to_string(position) +
                     " of nodes, which has length " +
                     std::to_string(nodes.size()));
  }
  if (nodes[position] == nullptr) {
    throw TypeError("nodes[" + std::to_string(position) + "] (the " +
                    std::string(role) + " node) is null");
  }
  return *nodes[position];
}

const std::string& name_at(const std::vector<std::string>& names,
                           size_t position, std::string_view what) {
  if (position >= names.size()) {
    throw IndexError("the " + std::string(what) + " at position " +
                     std::to_string(position) + " is missing (there are " +
                     std::to_string(names.size()) + ")");
  }
  return names[position];
}

// "the Clip's upper bound (input 2, 'max')", leaving out the tensor name
// when the Clip has no input at that position.
std::string bound_label(const GraphNode& clip, size_t position,
                        std::string_view bound) {
  std::string label = "the Clip's " + std::string(bound) + " (input " +
                      std::to_string(position);
  if (position < clip.input().size()) {
    label += ", '" + clip.input()[position] + "'";
  }
  return label + ")";
}

// Whether the Clip's bound at input `position` is strictly below 0.
bool bound_below_zero(GraphIR& ir, const GraphNode& clip, size_t position,
                      std::string_view bound) {
  // A result that is none of the three types tested below, as for an absent constant, falls
  // through to the final throw.
  const ConstValue value = ir.get_const_optional(clip, position);
  if (const auto* i = std::get_if<int64_t>(&value)) return *i < 0;
  if (const auto* d = std::get_if<double>(&value)) return *d < 0.0;
  if (const auto* a = std::get_if<NdArray>(&value)) {
    try {
      return less_than(*a, 0.0);
    } catch (const TypeError& e) {
      // Rethrown with the bound's label, because the comparison itself does not know which Clip
      // input the array came from.
      throw TypeError(bound_label(clip, position, bound) +
                      " cannot be compared with 0: " + e.what());
    }
  }
  throw TypeError(bound_label(clip, position, bound) +
                  " has no constant value to compare with 0");
}

}  // namespace

std::pair<std::vector<GraphNode*>, std::vector<GraphNode*>>
_p_debug_fuse_relu_into_clip(GraphIR& ir, const std::vector<GraphNode*>& nodes,
                             [[maybe_unused]] const ConfigMap& quant_tab) {
  GraphNode& clip = node_at(nodes, 0, "Clip");
  GraphNode& relu = node_at(nodes, 1, "Relu");

  // Bounds [-3, -1] show why this case is left alone: Clip then Relu gives 0, but a Clip to [0,
  // -1] would give -1.
  if (bound_below_zero(ir, clip, kUpperBound, "upper bound")) return {};

  if (bound_below_zero(ir, clip, kLowerBound, "lower bound")) {
    // The name is looked up before set_const runs, so a Clip without input 1 throws with nothing
    // changed.
    ir.set_const(name_at(clip.input(), kLowerBound, "Clip's input"),
                 NdArray::scalar<float>(0.0f));
  }
  // Readers of the Relu's output keep their tensor name, now written by the Clip, and need no
  // rewiring. The Relu still names the same output until the caller removes it.
  clip.set_output(0, name_at(relu.output(), 0, "Relu's output"));
  return {{&relu}, {}};
}

}  // namespace zorv::api::probe_passes
