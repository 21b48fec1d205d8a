// The post-ops of a node (graph.h) applied in place to its output, for a
// node that ran on its reference kernel.
#ifndef ZORV_ENGINE_POST_OPS_H_
#define ZORV_ENGINE_POST_OPS_H_

#include <functional>
#include <string>
#include <vector>

#include "engine/graph.h"
#include "engine/tensor.h"

namespace zorv::engine {

// Applies `ops` in order to `out`, which must be float32. `operand` gives
// the tensor a kSum post-op adds; it must have `out`'s shape. Throws Error
// naming `node` otherwise.
void apply_post_ops(const Node& node, Tensor& out,
                    const std::function<const Tensor*(const std::string&)>&
                        operand);

// The activation post-op `op` applied to one value; a kSum gives `x`.
float apply_activation(const PostOp& op, float x);

}  // namespace zorv::engine

#endif  // ZORV_ENGINE_POST_OPS_H_
