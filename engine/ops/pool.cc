#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_pool(Registry&) {}

}  // namespace zorv::engine::ops
