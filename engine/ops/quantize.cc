#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_quantize(Registry&) {}

}  // namespace zorv::engine::ops
