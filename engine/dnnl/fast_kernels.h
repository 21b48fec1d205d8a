// The fast kernels on oneDNN, attached to the registry's entries of the
// operators they speed up.
#ifndef ZORV_ENGINE_DNNL_FAST_KERNELS_H_
#define ZORV_ENGINE_DNNL_FAST_KERNELS_H_

#include "engine/registry.h"

namespace zorv::engine::dnnl {

// Attaches each fast kernel to the entries of its operator in `r`, and
// adds the layout conversions the fast kernels' layout pass inserts
// (layout.h).
void attach_fast_kernels(Registry& r);

}  // namespace zorv::engine::dnnl

#endif  // ZORV_ENGINE_DNNL_FAST_KERNELS_H_
