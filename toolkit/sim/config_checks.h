// Checks the settings where the toolkit uses them: the settings alone at
// config (keys nothing reads, one number for every channel, a setting
// that loses to another, an unknown target), the values build cannot use,
// and the configuration against the ONNX model it describes before the
// model is built: the tensor names, the input sizes, the number of mean/std
// values per input, the quantisation settings the toolkit implements, and
// the operators the runtime computes correctly.
#ifndef ZORV_TOOLKIT_SIM_CONFIG_CHECKS_H_
#define ZORV_TOOLKIT_SIM_CONFIG_CHECKS_H_

#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "common/value.h"
#include "toolkit/sim/settings.h"
#include "toolkit/zorv.h"

namespace zorv::sim {

// What the configuration says about the model's tensors: the `inputs`,
// `outputs` and `input_size_list` given to the load operation (each a list
// or null).
struct TensorSelection {
  Value inputs;
  Value outputs;
  Value input_size_list;
};

// The names a configured list of tensors gives (text as it is, other
// values in text form); `fallback` when `configured` is not a list.
std::vector<std::string> tensor_names(const Value& configured,
                                      std::vector<std::string> fallback);

// The per-input lists of a mean or std setting: a list of lists gives one
// list per input, a flat list of numbers is the first input's list; none
// when the setting is not a list or is empty.
std::vector<Value> per_input(const Value& setting);

// The target platforms the toolkit knows, in order.
const std::vector<std::string>& known_targets();

// The keys of a configuration's `configs` mapping that the converter
// reads, in the order it reads them.
const std::vector<std::string>& known_config_keys();

// The warnings about `config` on its own, each one line, in this order:
// each key of config.configs that nothing reads (with the closest known
// key), a mean_values or std_values that is one number (it applies to
// every channel), channel_mean_value given beside mean_values and
// std_values (ignored), mean_values or std_values given without the other
// beside channel_mean_value (ignored), and a target platform the toolkit
// does not know (listing the known ones).
std::vector<std::string> config_warnings(const api::ConfigArgs& config);

// The settings build refuses whatever the model: a mean_values or
// std_values that is neither null, one number, one list of numbers nor a
// list of such lists (one per input), naming the key and the value; then
// the refused quantisation settings of check_quantization_settings.
std::vector<std::string> check_settings(const api::ConfigArgs& config);

// "" when `do_quantization` is a boolean, otherwise why build refuses it,
// naming the value.
std::string check_do_quantization(const Value& do_quantization);

// The inputs the model is run from: the selected `inputs` when given,
// otherwise the graph's own inputs. Likewise for outputs.
std::vector<std::string> selected_inputs(const onnx::ModelProto& model,
                                         const TensorSelection& selection);
std::vector<std::string> selected_outputs(const onnx::ModelProto& model,
                                          const TensorSelection& selection);

// The quantisation settings the toolkit refuses: each value of
// quantized_dtype, quantized_algorithm and quantized_method in `config`
// that is neither null nor implemented. Each finding names the key, the
// configured value and the implemented values.
std::vector<std::string> check_quantization_settings(
    const api::ConfigArgs& config);

// Every finding about `model` (shapes inferred) and the configuration, in
// this order: tensor names that the graph lacks, input sizes whose count,
// rank or static dimensions disagree with the model, mean/std value counts
// that differ from an input's channel dimension, the settings' refusals
// (check_settings), and nodes the runtime cannot run correctly. Each
// finding is one message naming the key, the configured value and the
// model's value. `settings` is null when the toolkit was never configured.
// The operator check uses the model up, so a caller done with it moves it
// in.
std::vector<std::string> check_config_against_model(
    onnx::ModelProto model, const TensorSelection& selection,
    const Settings* settings);

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_CONFIG_CHECKS_H_
