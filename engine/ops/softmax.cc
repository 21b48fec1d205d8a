#include "engine/ops/families.h"

namespace zorv::engine::ops {

void register_softmax(Registry&) {}

}  // namespace zorv::engine::ops
