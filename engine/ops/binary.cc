#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_binary(Registry&) {}

}  // namespace zorv::engine::ops
