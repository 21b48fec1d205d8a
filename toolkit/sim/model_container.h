// The model file the stand-in toolkit writes: a self-describing container
// that carries the source model files unchanged, so that nothing is claimed
// about work the stand-in did not do. Layout, integers little-endian:
//
//   magic        8 bytes   kContainerMagic
//   version      4 bytes   kContainerVersion
//   header size  8 bytes
//   header       a UTF-8 JSON object: "target", "framework", "do_quantization",
//                "settings", "input_size_list", "inputs", "outputs", and
//                "sources", a list of {"role", "name", "size"} in payload
//                order ("name" is the file name without its folder)
//   count        4 bytes   number of source files
//   then, per source file: its size (8 bytes) and its bytes
#ifndef ZORV_TOOLKIT_SIM_MODEL_CONTAINER_H_
#define ZORV_TOOLKIT_SIM_MODEL_CONTAINER_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace zorv::sim {

inline constexpr std::string_view kContainerMagic{"ZORVSIM\0", 8};
inline constexpr uint32_t kContainerVersion = 1;

struct SourceFile {
  std::string role;  // "model", "blobs" or "weight"
  std::filesystem::path path;
};

struct ModelDescription {
  Value target;  // text, or null when the toolkit was never configured
  std::string framework;
  bool do_quantization = false;  // whether build was asked to quantise
  Value settings;  // mapping of the configured settings by name, or null
  Value input_size_list;
  Value inputs;
  Value outputs;
  std::vector<SourceFile> sources;
};

// Writes the container of `desc` to `path`. The bytes go to a new temporary
// file in the same folder, which replaces `path` only once it is complete.
// Returns true; otherwise false with the reason, naming the file at fault,
// in *err, leaving `path` as it was and no temporary file behind. A source
// file that cannot be read, or whose size changes while it is copied, is a
// failure.
bool write_model_container(const std::filesystem::path& path,
                           const ModelDescription& desc, std::string* err);

// The JSON form of `value`: text as a JSON string (control characters
// escaped), doubles in their shortest form, and infinities and NaN, which
// JSON has no number for, as the strings "inf", "-inf" and "nan".
std::string json_text(const Value& value);

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_MODEL_CONTAINER_H_
