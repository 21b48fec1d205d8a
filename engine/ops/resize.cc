#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_resize(Registry&) {}

}  // namespace zorv::engine::ops
