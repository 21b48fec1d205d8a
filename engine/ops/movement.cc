#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_movement(Registry&) {}

}  // namespace zorv::engine::ops
