// convert_model: converts the model that a YAML model configuration
// describes into a ".zorv" model file for one target platform, then
// optionally measures it on a device and runs the accuracy analysis.
//
// Every message goes to ctx.out, one line each. A failure the converter
// detects prints its message and returns -1; a complete conversion returns
// std::nullopt. Errors in the configuration (a missing key, a value of the
// wrong kind, a number that does not convert, YAML that does not parse)
// and file-system failures are thrown to the caller. A failed device step
// ends the process through ctx.exit with the toolkit's code.
#ifndef ZORV_API_ZORV_CONVERT_CONVERT_MODEL_H_
#define ZORV_API_ZORV_CONVERT_CONVERT_MODEL_H_

#include <optional>
#include <string>

#include "api/zorv_convert/context.h"
#include "common/value.h"

namespace zorv::api::zorv_convert {

struct ConvertModelArgs {
  // Model-configuration file; "" selects "model_config.yml" in the
  // working folder. Required: null makes the call fail.
  std::optional<std::string> config_path;
  // Target platform name, passed to the toolkit unchanged. Required.
  std::optional<std::string> target_platform;
  // Folder that receives the model file; created when missing. Required.
  std::optional<std::string> out_path;
  // Model file name, with or without ".zorv"; null takes the model's name.
  std::optional<std::string> model_name;
  // Measure performance and memory on a device: true, false or null (off).
  Value eval_perf_memory = false;
  // Input files of the accuracy analysis as one text; false or null: none.
  Value accuracy_analysis = false;
  // Ask the toolkit for its detailed log: true, false or null (off).
  Value verbose = false;
  // Input sizes ("1,3,224,224" per input) replacing the file's, or null.
  Value set_input_size_list_str;
  // Accepted and not used.
  Value set_configs;
  // A device serial (text), true for the only device, or null for none.
  Value device_id;
};

std::optional<int> convert_model(const ConvertModelArgs& args,
                                 const Context& ctx = {});

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_CONVERT_MODEL_H_
