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

std::optional<int> weight_range_setting(const ConfigMap& configs) {
  const Value* v = configs.find(kQuantizedWeightRange.key);
  if (v == nullptr || v->is_null()) return 127;
  if (!v->is_int()) return std::nullopt;
  for (std::string_view allowed : kWeightRangeValues) {
    if (std::to_string(v->as_int()) == allowed) {
      return static_cast<int>(v->as_int());
    }
  }
  return std::nullopt;
}

}  // namespace zorv::quant
