#include "engine/dnnl/fast_kernels.h"

namespace zorv::engine::dnnl {

void attach_fast_kernels(Registry&) {}

}  // namespace zorv::engine::dnnl
