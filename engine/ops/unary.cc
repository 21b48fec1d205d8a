#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_unary(Registry&) {}

}  // namespace zorv::engine::ops
