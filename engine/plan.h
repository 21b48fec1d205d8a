// The static memory plan of a prepared graph: every computed tensor whose
// type and shape are known gets an offset in one arena, and tensors whose
// lifetimes do not overlap share bytes, so that the arena stays close to
// the largest set of tensors alive at once. Graph outputs are left out:
// they are returned in arrays of their own.
#ifndef ZORV_ENGINE_PLAN_H_
#define ZORV_ENGINE_PLAN_H_

#include <cstddef>
#include <string>
#include <unordered_map>

#include "engine/graph.h"

namespace zorv::engine {

struct Plan {
  struct Buffer {
    size_t offset = 0;
    size_t bytes = 0;
  };
  size_t arena_bytes = 0;
  std::unordered_map<std::string, Buffer> buffers;
};

// Plans `graph`'s nodes in their order: a tensor lives from the node that
// writes it to the last node that reads it (fused sums included).
Plan make_plan(const Graph& graph);

}  // namespace zorv::engine

#endif  // ZORV_ENGINE_PLAN_H_
