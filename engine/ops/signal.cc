#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_signal(Registry&) {}

}  // namespace zorv::engine::ops
