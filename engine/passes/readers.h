// Who reads each tensor of a graph: the passes that fuse a node into its
// producer need to know that the producer's output has no other reader.
#ifndef ZORV_ENGINE_PASSES_READERS_H_
#define ZORV_ENGINE_PASSES_READERS_H_

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/graph.h"

namespace zorv::engine::passes {

struct Readers {
  // Node indices reading each tensor, once per reading input.
  std::unordered_map<std::string, std::vector<size_t>> nodes;
  // The index of the node writing each tensor.
  std::unordered_map<std::string, size_t> producer;

  explicit Readers(const Graph& graph);

  // True when `tensor` is read by node `reader` alone and is not a graph
  // output.
  bool only(const Graph& graph, const std::string& tensor,
            size_t reader) const;
};

// `base`, or `base` with a number added, that names no tensor of `graph`.
std::string fresh_name(const Graph& graph, const std::string& base);

}  // namespace zorv::engine::passes

#endif  // ZORV_ENGINE_PASSES_READERS_H_
