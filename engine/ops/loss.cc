#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_loss(Registry&) {}

}  // namespace zorv::engine::ops
