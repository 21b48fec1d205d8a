// The workstation toolkit's ZORVBase: the core object over one model file,
// as the demo generator uses it. It describes the model's tensors and the
// dataset it was built with, and runs it on the CPU runtime once
// init_runtime has started that runtime. No device can be reached from a
// workstation.
#ifndef ZORV_TOOLKIT_SIM_SIM_ZORV_BASE_H_
#define ZORV_TOOLKIT_SIM_SIM_ZORV_BASE_H_

#include <filesystem>
#include <memory>

#include "toolkit/zorv_base.h"

namespace zorv::sim {

// Opens the model file `path` (see runtime/model_file.h). Throws
// zorv::Error naming the file when it is missing, truncated, corrupt or not
// a model file.
//
// What the object does:
// - inputs_meta gives "dataset" (the dataset list path the model was built
//   with, or null) and "attrs": per input then per output, by tensor name,
//   "is_output", "idx" (position among the inputs or the outputs) and
//   "shape", the model's own (inputs channel-first), -1 for a dimension the
//   model leaves open.
// - zorv_runtime is false until init_runtime succeeds.
// - init_runtime with a null `target` and a null `device_id` starts the CPU
//   runtime (the runtime library is opened then) and returns 0; a target or
//   a device throws zorv::Error saying that no device can be reached, and
//   a model the runtime cannot load throws its error.
// - inference runs the inputs (the demo generator's convention: 4-D arrays
//   channel-last, images H x W x 3 8-bit RGB) and returns the outputs in
//   model order. Throws zorv::Error when no runtime was started, when the
//   inputs are null, and with the runtime's errors.
std::unique_ptr<api::ZORVBase> open_zorv_base(const std::filesystem::path& path);

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_SIM_ZORV_BASE_H_
