#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_norm(Registry&) {}

}  // namespace zorv::engine::ops
