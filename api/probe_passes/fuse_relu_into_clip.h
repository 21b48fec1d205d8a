// The debug rule that folds a Relu into the Clip that feeds it: the Clip's
// lower bound is raised to zero where it is negative and the Clip takes over
// the Relu's output tensor, so the Relu can be dropped. For an upper bound
// of 0 or above, clamping to [max(min, 0), max] gives what clamping to
// [min, max] and then applying Relu gave.
#ifndef ZORV_API_PROBE_PASSES_FUSE_RELU_INTO_CLIP_H_
#define ZORV_API_PROBE_PASSES_FUSE_RELU_INTO_CLIP_H_

#include <utility>
#include <vector>

#include "common/value.h"
#include "toolkit/graph_ir.h"

namespace zorv::api::probe_passes {

// The quantisation table used when a caller passes none: one empty mapping,
// shared by all such calls and never changed.
extern const ConfigMap kEmptyQuantTab;

// Applies the rule to the Clip at nodes[0] and the Relu at nodes[1]; later
// positions are ignored, and neither the operator types nor the wiring are
// checked. `quant_tab` is accepted and never read.
//
// Reads the upper bound (Clip input 2) through `ir`. When it is below 0 the
// rule declines: nothing changes, the lower bound is not read, and the
// result is two empty lists. Otherwise it reads the lower bound (Clip input
// 1); when that is below 0 it calls ir.set_const with the Clip's input name
// at position 1 and a zero-dimensional float32 0.0. Then it sets the Clip's
// output 0 to the Relu's output 0 and returns {{relu}, {}}: the first list
// holds the very Relu pointer passed in, for the caller to remove.
//
// Throws IndexError when `nodes` has no position 0 or 1, when the Clip has
// no input 1 to replace, or when the Relu has no output 0; TypeError when a
// node pointer is null, or when a bound is absent or cannot be compared
// with 0 (an array not of exactly one element, or complex). Errors from
// `ir` and the nodes pass through. Nothing is rolled back: a failure while
// rewiring the output leaves an already replaced lower bound in place.
std::pair<std::vector<GraphNode*>, std::vector<GraphNode*>>
_p_debug_fuse_relu_into_clip(GraphIR& ir, const std::vector<GraphNode*>& nodes,
                             const ConfigMap& quant_tab = kEmptyQuantTab);

}  // namespace zorv::api::probe_passes

#endif  // ZORV_API_PROBE_PASSES_FUSE_RELU_INTO_CLIP_H_
