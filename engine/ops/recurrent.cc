#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_recurrent(Registry&) {}

}  // namespace zorv::engine::ops
