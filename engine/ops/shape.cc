#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_shape(Registry&) {}

}  // namespace zorv::engine::ops
