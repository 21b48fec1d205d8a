/*
 * Turns the toolkit's configuration into JSON and its source files into sections of a model file.
 * settings_map gathers the configured values by name and value_json converts them, recursing
 * through lists and maps. FileModelSource answers section requests straight from the files on
 * disk, under the same names that section_sources gives them for writing.
 */
#include "toolkit/sim/model_export.h"

#include <cmath>
#include <cstdint>

#include "common/error.h"
#include "common/whole_file.h"
#include "quant/implemented_settings.h"

namespace zorv::sim {

nlohmann::json value_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return value.as_bool();
    case Value::Kind::kInt:
      return value.as_int();
    case Value::Kind::kDouble:
      // The JSON library prints a non-finite number as null, which would lose the difference
      // between the three.
      if (!std::isfinite(value.as_double())) return double_text(value.as_double());
      return value.as_double();
    case Value::Kind::kText:
      return value.as_text();
    case Value::Kind::kList: {
      // Made an array explicitly, since a default json is null and an empty list would stay null.
      // The map below starts as an object for the same reason.
      nlohmann::json list = nlohmann::json::array();
      for (const Value& item : value.as_list()) list.push_back(value_json(item));
      return list;
    }
    case Value::Kind::kMap: {
      nlohmann::json map = nlohmann::json::object();
      for (const auto& [key, item] : value.as_map()) map[key] = value_json(item);
      return map;
    }
  }
  return nullptr;
}

ConfigMap settings_map(const api::ConfigArgs& a) {
  ConfigMap settings{{"mean_values", a.mean_values},
                     {"std_values", a.std_values},
                     {"quant_img_RGB2BGR", a.quant_img_RGB2BGR},
                     {"quantized_dtype", a.quantized_dtype},
                     {"quantized_algorithm", a.quantized_algorithm},
                     {"target_platform", a.target_platform},
                     {"quantized_method", a.quantized_method},
                     {"optimization_level", a.optimization_level},
                     {"model_pruning", a.model_pruning},
                     {"quantize_weight", a.quantize_weight},
                     {"single_core_mode", a.single_core_mode}};
  // An absent range adds no key at all, unlike the settings above, whose keys are present whatever
  // their value.
  if (const Value* range = a.configs.find(quant::kQuantizedWeightRange.key)) {
    settings.set(quant::kQuantizedWeightRange.key, *range);
  }
  return settings;
}

nlohmann::json settings_json(const api::ConfigArgs& config) {
  return value_json(settings_map(config));
}

FileModelSource::FileModelSource(model_file::Header header,
                                 std::vector<SourceFile> files)
    : header_(std::move(header)), files_(std::move(files)) {
  // The runtime looks for external data among the sections listed.
  header_.sections.clear();
  // Loops over the member, because the parameter of the same purpose was moved from in the
  // initializer list.
  for (const SourceFile& f : files_) {
    header_.sections.push_back({.name = f.section});
  }
}

// Reads the file anew on each call and keeps nothing. If two files share a section name, the first
// one listed is used.
std::string FileModelSource::section(std::string_view name) const {
  for (const SourceFile& f : files_) {
    if (f.section != name) continue;
    // No limit beyond the file's own size: the section is the whole file.
    return read_whole_file(f.path.string(),
                           "section '" + std::string(name) + "'", SIZE_MAX);
  }
  throw Error("the model has no section '" + std::string(name) + "'");
}

// Compares names only, so true does not promise that section() can read the file.
bool FileModelSource::has_section(std::string_view name) const {
  for (const SourceFile& f : files_) {
    if (f.section == name) return true;
  }
  return false;
}

std::vector<model_file::SectionSource> section_sources(
    const std::vector<SourceFile>& files) {
  std::vector<model_file::SectionSource> sections;
  for (const SourceFile& f : files) {
    // Passes on the path and ranges without opening the file.
    sections.push_back({.name = f.section, .file = f.path, .ranges = f.used});
  }
  return sections;
}

}  // namespace zorv::sim
