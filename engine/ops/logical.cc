#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_logical(Registry&) {}

}  // namespace zorv::engine::ops
