#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_conv(Registry&) {}

}  // namespace zorv::engine::ops
