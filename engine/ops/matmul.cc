#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_matmul(Registry&) {}

}  // namespace zorv::engine::ops
