// The module's rule table. It starts empty and this module puts nothing in
// it: each rule is reached by its own name. Whoever fills it owns what it
// holds; it is not guarded for concurrent writes.
#ifndef ZORV_API_PROBE_PASSES_PROBE_PASSES_H_
#define ZORV_API_PROBE_PASSES_PROBE_PASSES_H_

#include "common/value.h"

namespace zorv::api::probe_passes {

extern ConfigMap probe_passes;

}  // namespace zorv::api::probe_passes

#endif  // ZORV_API_PROBE_PASSES_PROBE_PASSES_H_
