#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_pad(Registry&) {}

}  // namespace zorv::engine::ops
