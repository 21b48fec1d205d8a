#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_activation(Registry&) {}

}  // namespace zorv::engine::ops
