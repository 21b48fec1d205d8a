// The fast kernels on oneDNN, attached to the registry's entries of the
// operators they speed up.
#ifndef ZORV_ENGINE_DNNL_FAST_KERNELS_H_
#define ZORV_ENGINE_DNNL_FAST_KERNELS_H_

#include <cstddef>

#include "engine/kernel.h"
#include "engine/registry.h"

namespace zorv::engine::dnnl {

// Attaches each fast kernel to the entries of its operator in `r`, and
// adds the layout conversions the fast kernels' layout pass inserts
// (layout.h).
void attach_fast_kernels(Registry& r);

// True when `kernel` copied its node's input `k` (a constant) into memory
// of its own when it was made and never reads the input again, so that
// the graph may drop the constant.
bool copied_input(const FastKernel& kernel, size_t k);

}  // namespace zorv::engine::dnnl

#endif  // ZORV_ENGINE_DNNL_FAST_KERNELS_H_
