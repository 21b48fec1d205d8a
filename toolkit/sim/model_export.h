// The toolkit's mapping from what it was told and what it loaded to the
// model file: the header fields and the sections taken from the source
// files.
#ifndef ZORV_TOOLKIT_SIM_MODEL_EXPORT_H_
#define ZORV_TOOLKIT_SIM_MODEL_EXPORT_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/value.h"
#include "runtime/model_file.h"
#include "toolkit/zorv.h"

namespace zorv::sim {

// The version of this toolkit written into every model file: the
// project's version, from its build.
inline constexpr char kToolkitVersion[] = ZORV_VERSION;

// A source file that becomes a section of the model file.
struct SourceFile {
  std::string section;  // "model", "blobs", "weight", "external/<location>"
  std::filesystem::path path;
  // The bytes used, for an external data file (SectionSource::ranges);
  // empty for the whole file.
  std::vector<model_file::ByteRange> used = {};
};

// The JSON form of a configuration value: numbers, text, lists and
// mappings as JSON has them; infinities and NaN, which JSON has no number
// for, as the strings "inf", "-inf" and "nan".
nlohmann::json value_json(const Value& value);

// The configured settings by name, as the header keeps them: the named
// ones, then quantized_weight_range when `configs` gives it.
ConfigMap settings_map(const api::ConfigArgs& config);
nlohmann::json settings_json(const api::ConfigArgs& config);

// A model source over files on disk: `header`, listing the files as its
// sections (by name alone), and the named source files, read whole when a
// section is asked for. It lets the runtime open a model, external data
// and all, before any model file is written.
class FileModelSource : public model_file::ModelSource {
 public:
  FileModelSource(model_file::Header header, std::vector<SourceFile> files);

  const model_file::Header& header() const override { return header_; }
  // Throws (read_whole_file's errors, naming the section and file) when the
  // file cannot be read.
  std::string section(std::string_view name) const override;
  bool has_section(std::string_view name) const override;

 private:
  model_file::Header header_;
  std::vector<SourceFile> files_;
};

// The sections written from `files`, each copied from its file.
std::vector<model_file::SectionSource> section_sources(
    const std::vector<SourceFile>& files);

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_MODEL_EXPORT_H_
