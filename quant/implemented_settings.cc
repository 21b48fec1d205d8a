/*
 * Matches configured values against a setting's table of implemented ones; the comparison is on
 * text, so an integer is first turned into its decimal form.
 */
#include "quant/implemented_settings.h"

#include <string>

#include "common/error.h"

namespace zorv::quant {

void check_implemented(const ImplementedSetting& setting,
                       std::string_view value) {
  std::string list;
  for (std::string_view v : setting.values) {
    if (v == value) return;
    list += (list.empty() ? "" : ", ") + std::string(v);
  }
  throw Error(std::string(setting.key) + " '" + std::string(value) +
              "' is not implemented; use one of: " + list);
}

bool is_implemented(const ImplementedSetting& setting, const Value& value) {
  // The kind is checked first, so the text "127" is refused for an integer setting.
  if (setting.integer ? !value.is_int() : !value.is_text()) return false;
  const std::string text =
      setting.integer ? std::to_string(value.as_int()) : value.as_text();
  for (std::string_view v : setting.values) {
    if (v == text) return true;
  }
  return false;
}

std::optional<int> weight_range_setting(const ConfigMap& configs) {
  const Value* v = configs.find(kQuantizedWeightRange.key);
  // This default has to stay equal to the first entry of kWeightRangeValues.
  if (v == nullptr || v->is_null()) return 127;
  if (!is_implemented(kQuantizedWeightRange, *v)) return std::nullopt;
  return static_cast<int>(v->as_int());
}

}  // namespace zorv::quant
