#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_linalg(Registry&) {}

}  // namespace zorv::engine::ops
