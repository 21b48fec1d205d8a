// The operator registry: one entry per operator and opset range, the
// single source of truth for what the engine runs. The build's operator
// check, the session and the tests all ask it. Entries are added by the
// operator families under ops/, one registration function each (families.h).
#ifndef ZORV_ENGINE_REGISTRY_H_
#define ZORV_ENGINE_REGISTRY_H_

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph.h"
#include "engine/kernel.h"

namespace zorv::engine {

inline constexpr int kLatestOpset = std::numeric_limits<int>::max();

// Sets the element type and shape of a node's outputs in `graph` from what
// is known of its inputs, where libonnx's inference could not. Leaves
// unknown what it cannot tell.
using ShapeInference = void (*)(const Node& node, Graph& graph);

struct OpEntry {
  std::string domain;  // "" for the default domain
  std::string op;
  int since = 1;                // first opset version it covers
  int until = kLatestOpset;     // last opset version it covers
  // Element types allowed for input 0 (when the node has inputs and its
  // type is known); empty when any type is allowed.
  std::vector<DType> types;
  // Why the engine cannot run this node (an attribute value, an input
  // count), or "" when it can. Null when every valid node runs.
  std::string (*check)(const Node& node, const Graph& graph) = nullptr;
  ReferenceKernel reference = nullptr;
  FastFactory fast = nullptr;    // optional
  ShapeInference infer = nullptr;  // optional
};

class Registry {
 public:
  // Adds `entry`. Throws Error when it overlaps an entry of the same
  // domain and operator.
  void add(OpEntry entry);

  // The entry covering `op` of `domain` at `opset`, or null.
  const OpEntry* find(std::string_view domain, std::string_view op,
                      int opset) const;

  // Why the engine cannot run `node` of `graph` ("no kernel for opset 9",
  // "element type float16 is not supported", the entry's own check), or ""
  // when it can.
  std::string refusal(const Node& node, const Graph& graph) const;

  // Gives every entry of `op` of `domain` the fast kernel `fast` (its
  // factory checks the node's opset and declines what it does not cover).
  // Throws Error when no such entry exists.
  void attach_fast(std::string_view domain, std::string_view op,
                   FastFactory fast);

  const std::vector<OpEntry>& entries() const { return entries_; }

  // Every operator family's entries, with the fast kernels attached.
  static const Registry& builtin();

 private:
  std::vector<OpEntry> entries_;
};

// Element-type lists for OpEntry::types.
extern const std::vector<DType> kFloatTypes;    // float32, float64
extern const std::vector<DType> kNumericTypes;  // every int and float type
extern const std::vector<DType> kIntegerTypes;  // every int type

}  // namespace zorv::engine

#endif  // ZORV_ENGINE_REGISTRY_H_
