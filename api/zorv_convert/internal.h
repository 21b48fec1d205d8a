// The three phases of one conversion and the working values they share.
// convert_model runs them in order; each phase returns std::nullopt to go
// on, or the result that convert_model gives back.
#ifndef ZORV_API_ZORV_CONVERT_INTERNAL_H_
#define ZORV_API_ZORV_CONVERT_INTERNAL_H_

#include <memory>
#include <optional>
#include <string>

#include "api/zorv_convert/context.h"
#include "api/zorv_convert/convert_model.h"
#include "common/value.h"
#include "toolkit/zorv.h"

namespace zorv::api::zorv_convert {

struct Conversion {
  const ConvertModelArgs& args;
  const Context& ctx;
  std::string target_platform;
  std::string out_path;
  std::string yaml_config_file;
  std::string config_dir;    // absolute folder of yaml_config_file
  ConfigMap model;           // the model entry under "models"
  int zorv_version = 2;
  std::string model_name;
  std::unique_ptr<ZORV> zorv;
  std::optional<std::string> dataset_path;
  std::string export_zorv_model_path;
  Value device_id;           // a serial, true or null
};

// Checks the arguments, reads and echoes the configuration, reports the
// settings, creates the toolkit object and configures it.
std::optional<int> configure(Conversion& c);

// Loads the source model, builds it and writes the model file.
std::optional<int> load_build_export(Conversion& c);

// Measures on a device and runs the accuracy analysis when asked; ends the
// process through the context when a device step fails.
void evaluate(Conversion& c);

// A boolean parameter that may also be null, which counts as false. Throws
// TypeError naming `name` for any other kind of value.
bool flag(const Value& v, std::string_view name);

// Writes one message line to the context's output.
void say(const Conversion& c, const std::string& line);

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_INTERNAL_H_
