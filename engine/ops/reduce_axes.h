// Axis arithmetic shared by the kernels that reduce over a set of axes
// (the reductions, MeanVarianceNormalization): the element offsets a walk
// over some of the axes visits.
#ifndef ZORV_ENGINE_OPS_REDUCE_AXES_H_
#define ZORV_ENGINE_OPS_REDUCE_AXES_H_

#include <vector>

#include "engine/tensor.h"

namespace zorv::engine::ops {

// The element offsets, in a row-major tensor of `shape`, of every position
// over the axes that `pick` selects (the others held at 0), in row-major
// order of those axes. Walking `pick` and its complement gives every
// element once: base offsets of the outputs and the offsets of one
// reduction.
inline std::vector<int64_t> offsets_over(const Shape& shape,
                                         const std::vector<bool>& pick) {
  const std::vector<int64_t> strides = strides_of(shape);
  std::vector<int64_t> offsets{0};
  for (size_t a = 0; a < shape.size(); ++a) {
    if (!pick[a]) continue;
    std::vector<int64_t> next;
    next.reserve(offsets.size() * static_cast<size_t>(shape[a]));
    for (int64_t o : offsets) {
      for (int64_t j = 0; j < shape[a]; ++j) next.push_back(o + j * strides[a]);
    }
    offsets = std::move(next);
  }
  return offsets;
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_REDUCE_AXES_H_
