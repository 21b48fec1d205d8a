/*
 * Refuses texts that would not work as the file names they appear to be. The model name check runs
 * the NUL check first, then examines the name by its '/' components.
 */
#include "api/zorv_convert/name_checks.h"

#include <string>

#include "common/error.h"
#include "common/split.h"
#include "common/value.h"

namespace zorv::api::zorv_convert {

void check_path_text(std::string_view path, std::string_view key) {
  if (path.find('\0') != std::string_view::npos) {
    throw ValueError("'" + std::string(key) + "' holds a NUL byte: " +
                     quoted_text(path));
  }
}

void check_model_name(std::string_view name, std::string_view key) {
  check_path_text(name, key);
  const auto refuse = [&](const char* why) {
    throw ValueError("model name " + quoted_text(name) + " from '" +
                     std::string(key) + "' " + why +
                     "; give a file name inside the output folder");
  };
  if (name.starts_with('/')) refuse("is an absolute path");
  for (std::string_view part : split_at(name, '/')) {
    // Just a whole component counts: "v2/../net" is refused, while "a..b" passes.
    if (part == "..") refuse("leads out of the output folder with '..'");
  }
}

}  // namespace zorv::api::zorv_convert
