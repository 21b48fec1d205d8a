#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_generate(Registry&) {}

}  // namespace zorv::engine::ops
