// The configuration as the toolkit uses it: parsed once, at config, from
// what the converter passed, so that the later steps read typed settings
// and the findings about them instead of reading the values again.
#ifndef ZORV_TOOLKIT_SIM_SETTINGS_H_
#define ZORV_TOOLKIT_SIM_SETTINGS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quant/quantize_model.h"
#include "runtime/model_file.h"
#include "toolkit/zorv.h"

namespace zorv::sim {

// A mean or std setting as preprocessing applies it.
struct ChannelValues {
  std::vector<std::vector<double>> per_input;  // one list per input
  std::optional<double> every;  // one number for every channel of every input

  // The values of input `k`: `every` alone when set, otherwise its list
  // (none when the setting gives none for it).
  std::vector<double> of_input(size_t k) const;
};

struct Settings {
  // As passed; the checks against a model name values as configured.
  api::ConfigArgs given;
  // Logged at config (config_warnings).
  std::vector<std::string> warnings;
  // Why build refuses these settings whatever the model (check_settings);
  // the typed fields below hold defaults where a value is refused.
  std::vector<std::string> refusals;
  ChannelValues mean_values;
  ChannelValues std_values;
  bool reverse_channel = false;  // quant_img_RGB2BGR is true
  // The model file's record of the settings by name (settings_json).
  nlohmann::json record;
  // The quantiser's settings, each its default when not configured.
  quant::QuantizeSettings quantize;
  bool single_core = false;  // single_core_mode, as a truth value
};

// Parses `config`. Never throws: a value that cannot be used is one of
// the refusals.
Settings parse_settings(const api::ConfigArgs& config);

// One preprocessing entry per input (`inputs` of them): mean and std per
// channel, RGB->BGR when configured. Without settings (null), every input
// gets an empty entry.
std::vector<model_file::Preprocess> preprocess_of(const Settings* settings,
                                                  size_t inputs);

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_SETTINGS_H_
