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

}  // namespace zorv::quant
