// The toolkit modules bound when the caller binds none: the toolkit's own
// logger and dataset-list reader.
#include "api/demo_forge/demo_forge.h"
#include "api/demo_forge/internal.h"

namespace zorv::api::demo_forge {

Bindings _with_defaults(const Bindings& bindings) {
  Bindings bound = bindings;
  if (bound.zorvLog == nullptr) bound.zorvLog = &zorv_log::zorvLog();
  if (!bound.get_input_paths) {
    bound.get_input_paths = zorv_utils::get_input_paths;
  }
  return bound;
}

}  // namespace zorv::api::demo_forge
