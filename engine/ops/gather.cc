#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_gather(Registry&) {}

}  // namespace zorv::engine::ops
