// RecordingZORVBase: a ZORVBase double for tests. The model description and
// the inference results are scripted public fields; every init_runtime and
// inference call is kept, in order, with its whole argument.
#ifndef ZORV_TOOLKIT_ZORV_BASE_RECORDING_H_
#define ZORV_TOOLKIT_ZORV_BASE_RECORDING_H_

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "toolkit/zorv_base.h"

namespace zorv::api {

class RecordingZORVBase : public ZORVBase {
 public:
  struct InferenceCall {
    std::optional<std::vector<NdArray>> inputs;
    InferenceArgs args;
  };

  ConfigMap inputs_meta() const override { return meta; }
  bool zorv_runtime() const override { return runtime; }

  int init_runtime(const BaseInitRuntimeArgs& args) override {
    calls.push_back("init_runtime");
    init_runtime_args.push_back(args);
    runtime = true;
    return init_runtime_code;
  }

  std::vector<NdArray> inference(
      const std::optional<std::vector<NdArray>>& inputs,
      const InferenceArgs& args) override {
    calls.push_back("inference");
    inference_calls.push_back({inputs, args});
    if (inference_fails) throw Error("inference failed");
    return outputs;
  }

  // Scripted state and results.
  ConfigMap meta;
  bool runtime = false;
  int init_runtime_code = 0;
  std::vector<NdArray> outputs;
  bool inference_fails = false;

  // Names of the operations called, in order, and their arguments.
  std::vector<std::string> calls;
  std::vector<BaseInitRuntimeArgs> init_runtime_args;
  std::vector<InferenceCall> inference_calls;
};

}  // namespace zorv::api

#endif  // ZORV_TOOLKIT_ZORV_BASE_RECORDING_H_
