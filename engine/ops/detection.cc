#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_detection(Registry&) {}

}  // namespace zorv::engine::ops
