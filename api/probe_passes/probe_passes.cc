/*
 * Defines the table object that the header declares as extern.
 */
#include "api/probe_passes/probe_passes.h"

namespace zorv::api::probe_passes {

ConfigMap probe_passes;

}  // namespace zorv::api::probe_passes
