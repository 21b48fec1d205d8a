// ConversionState: the working values that the three phases of one
// conversion share, with the two small services every phase uses (writing
// a report line, reading an on/off parameter). Each value has one home:
// the arguments are read through `args`, the values worked out on the way
// live here.
#ifndef ZORV_API_ZORV_CONVERT_CONVERSION_STATE_H_
#define ZORV_API_ZORV_CONVERT_CONVERSION_STATE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/zorv_convert/context.h"
#include "api/zorv_convert/convert_model.h"
#include "common/value.h"
#include "toolkit/zorv.h"

namespace zorv::api::zorv_convert {

struct ConversionState {
  const ConvertModelArgs& args;
  const Context& ctx;
  std::string yaml_config_file;
  std::string config_dir;    // absolute folder of yaml_config_file
  ConfigMap model;           // the model entry under "models"
  int zorv_version = 2;
  std::string model_name;
  std::unique_ptr<ZORV> zorv;
  std::optional<std::string> dataset_path;
  std::string export_zorv_model_path;
  // The device of the device steps, once the first step has read it from
  // args.device_id: a serial or null. True (the only device) becomes null
  // at the first step and stays so for the steps after it.
  std::optional<Value> device_id;

  // The required arguments.
  // REQUIRES: the configuration phase found them present.
  const std::string& target_platform() const { return *args.target_platform; }
  const std::string& out_path() const { return *args.out_path; }
};

// Writes one message line to the context's output.
void say(const ConversionState& c, const std::string& line);

// A boolean parameter that may also be null, which counts as false. Throws
// TypeError naming `name` for any other kind of value.
bool flag(const Value& v, std::string_view name);

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_CONVERSION_STATE_H_
