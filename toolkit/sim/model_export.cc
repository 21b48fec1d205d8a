#include "toolkit/sim/model_export.h"

#include <cmath>
#include <cstdint>

#include "common/error.h"
#include "common/whole_file.h"
#include "quant/implemented_settings.h"
#include "toolkit/sim/config_checks.h"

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
      if (!std::isfinite(value.as_double())) return double_text(value.as_double());
      return value.as_double();
    case Value::Kind::kText:
      return value.as_text();
    case Value::Kind::kList: {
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
  if (const Value* range = a.configs.find(quant::kQuantizedWeightRange.key)) {
    settings.set(quant::kQuantizedWeightRange.key, *range);
  }
  return settings;
}

nlohmann::json settings_json(const api::ConfigArgs& config) {
  return value_json(settings_map(config));
}

namespace {

// The numbers of the per-input list `k` of a mean or std setting; one
// number alone stands for every channel of every input.
std::vector<double> channel_values(const Value& setting, size_t k) {
  if (setting.is_int()) return {static_cast<double>(setting.as_int())};
  if (setting.is_double()) return {setting.as_double()};
  const std::vector<Value> lists = per_input(setting);
  std::vector<double> values;
  if (k >= lists.size()) return values;
  for (const Value& v : lists[k].as_list()) {
    values.push_back(v.is_int() ? static_cast<double>(v.as_int())
                                : v.as_double("mean/std value"));
  }
  return values;
}

}  // namespace

std::vector<model_file::Preprocess> preprocess_of(const api::ConfigArgs* config,
                                                  size_t inputs) {
  std::vector<model_file::Preprocess> entries(inputs);
  if (config == nullptr) return entries;
  for (size_t k = 0; k < inputs; ++k) {
    entries[k].mean = channel_values(config->mean_values, k);
    entries[k].std = channel_values(config->std_values, k);
    entries[k].reverse_channel = config->quant_img_RGB2BGR == Value(true);
  }
  return entries;
}

FileModelSource::FileModelSource(model_file::Header header,
                                 std::vector<SourceFile> files)
    : header_(std::move(header)), files_(std::move(files)) {
  // The runtime looks for external data among the sections listed.
  header_.sections.clear();
  for (const SourceFile& f : files_) {
    header_.sections.push_back({.name = f.section});
  }
}

std::string FileModelSource::section(std::string_view name) const {
  for (const SourceFile& f : files_) {
    if (f.section != name) continue;
    // No limit beyond the file's own size: the section is the whole file.
    return read_whole_file(f.path.string(),
                           "section '" + std::string(name) + "'", SIZE_MAX);
  }
  throw Error("the model has no section '" + std::string(name) + "'");
}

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
    sections.push_back({.name = f.section, .file = f.path, .ranges = f.used});
  }
  return sections;
}

}  // namespace zorv::sim
