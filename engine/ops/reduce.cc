#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_reduce(Registry&) {}

}  // namespace zorv::engine::ops
