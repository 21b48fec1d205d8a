// ZORVBase: the toolkit's core object for one built model, as the demo
// generator uses it. It describes the model's tensors and the dataset the
// model was built with, and runs the model once a runtime is initialised.
// Arguments the toolkit takes by name come as one struct whose fields carry
// those names. The object belongs to the caller; the generator only uses it.
#ifndef ZORV_TOOLKIT_ZORV_BASE_H_
#define ZORV_TOOLKIT_ZORV_BASE_H_

#include <optional>
#include <vector>

#include "common/nd_array.h"
#include "common/value.h"

namespace zorv::api {

// Arguments of ZORVBase::init_runtime, all passed by name. Every field left
// out is passed as null, except `core_mask` (0) and `fallback_prior_device`
// ("cpu").
struct BaseInitRuntimeArgs {
  Value target;
  Value target_sub_class;
  Value device_id;
  Value perf_debug;
  Value eval_mem;
  Value async_mode;
  Value core_mask = 0;
  Value fallback_prior_device = "cpu";
};

// Arguments of ZORVBase::inference passed by name.
struct InferenceArgs {
  Value data_format;  // layout of the inputs; null lets the toolkit choose
};

class ZORVBase {
 public:
  ZORVBase() = default;
  ZORVBase(const ZORVBase&) = delete;
  ZORVBase& operator=(const ZORVBase&) = delete;
  virtual ~ZORVBase() = default;

  // The model description: "dataset" (path of the dataset list file the
  // model was built with, or null) and "attrs" (tensor name -> mapping with
  // "is_output" (boolean), "idx" (position among inputs or outputs) and
  // "shape" (list of integers)).
  virtual ConfigMap inputs_meta() const = 0;

  // False while the runtime is null, true once one has been initialised.
  virtual bool zorv_runtime() const = 0;

  // Initialises the runtime so that inference can be called. Returns the
  // toolkit's code, which the generator ignores. May throw on failure.
  virtual int init_runtime(const BaseInitRuntimeArgs& args) = 0;

  // Runs the model on `inputs` (one array per model input, in input order;
  // std::nullopt passes null) and returns one array per model output, in
  // output order. May throw on failure.
  virtual std::vector<NdArray> inference(
      const std::optional<std::vector<NdArray>>& inputs,
      const InferenceArgs& args) = 0;
};

}  // namespace zorv::api

#endif  // ZORV_TOOLKIT_ZORV_BASE_H_
