/*
 * Parses the configuration once into typed settings, and later turns their mean and std part into
 * one preprocessing entry per input. The checks and the typed fields are filled independently from
 * the same values, so an unusable value leaves a default or an empty list in its field while the
 * refusal is kept beside it.
 */
#include "toolkit/sim/settings.h"

#include <algorithm>

#include "quant/implemented_settings.h"
#include "toolkit/sim/config_checks.h"
#include "toolkit/sim/model_export.h"

namespace zorv::sim {
namespace {

bool is_number(const Value& v) { return v.is_int() || v.is_double(); }

double number(const Value& v) {
  return v.is_int() ? static_cast<double>(v.as_int()) : v.as_double();
}

// A mean or std setting of a shape check_settings accepts; nothing when it
// refuses the shape.
ChannelValues channel_values(const Value& setting) {
  ChannelValues values;
  if (is_number(setting)) {
    values.every = number(setting);
    return values;
  }
  for (const Value& list : per_input(setting)) {
    // One bad element discards the lists already read too: [[1, "2"]] gives no values at all, not
    // [1].
    if (!list.is_list()) return {};
    std::vector<double>& input = values.per_input.emplace_back();
    for (const Value& v : list.as_list()) {
      if (!is_number(v)) return {};
      input.push_back(number(v));
    }
  }
  return values;
}

// A text setting, or `otherwise` when it is not text (null, or a value
// check_settings refuses).
std::string text_or(const Value& value, const std::string& otherwise) {
  return value.is_text() ? value.as_text() : otherwise;
}

}  // namespace

std::vector<double> ChannelValues::of_input(size_t k) const {
  // The single number comes back as a list of one, whatever `k` is. With lists, [[4]] gives input
  // 0 the value 4 and input 1 an empty list.
  if (every) return {*every};
  return k < per_input.size() ? per_input[k] : std::vector<double>{};
}

Settings parse_settings(const api::ConfigArgs& config) {
  Settings s{.given = config,
             .warnings = config_warnings(config),
             .refusals = check_settings(config),
             .mean_values = channel_values(config.mean_values),
             .std_values = channel_values(config.std_values),
             .reverse_channel = config.quant_img_RGB2BGR == Value(true),
             .record = settings_json(config)};
  // `q` already holds the defaults, so passing each field as its own fallback keeps the default
  // when the configured value is not text.
  quant::QuantizeSettings& q = s.quantize;
  q.dtype = text_or(config.quantized_dtype, q.dtype);
  q.algorithm = text_or(config.quantized_algorithm, q.algorithm);
  q.method = text_or(config.quantized_method, q.method);
  q.weight_range =
      quant::weight_range_setting(config.configs).value_or(q.weight_range);
  // Taken by truthiness, so the integer 1 turns it on as well as true.
  s.single_core = config.single_core_mode.truthy();
  return s;
}

std::vector<model_file::Preprocess> preprocess_of(const Settings* settings,
                                                  size_t inputs) {
  std::vector<model_file::Preprocess> entries(inputs);
  if (settings == nullptr) return entries;
  for (size_t k = 0; k < inputs; ++k) {
    entries[k].mean = settings->mean_values.of_input(k);
    entries[k].std = settings->std_values.of_input(k);
    entries[k].reverse_channel = settings->reverse_channel;
  }
  return entries;
}

}  // namespace zorv::sim
