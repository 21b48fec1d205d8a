// The description of a model that `zorv inspect --json` prints and
// `zorv run --json` includes in its report.
#ifndef ZORV_TOOLS_ZORV_MODEL_TEXT_H_
#define ZORV_TOOLS_ZORV_MODEL_TEXT_H_

#include <filesystem>

#include <nlohmann/json.hpp>

#include "runtime/model_file.h"

namespace zorv::tools {

// {"model_file", "framework", "target", "quantized", "dataset", "settings",
// "inputs": [{"name", "dtype", "shape", "layout", "mean", "std",
// "reverse_channel"}], "outputs": [{"name", "dtype", "shape", "layout"}],
// "sections": [{"name", "size"}], "quantization", "versions"}.
nlohmann::ordered_json model_json(const std::filesystem::path& model,
                                  const model_file::Header& header);

// {"name", "dtype", "shape"} of one array.
nlohmann::ordered_json array_json(const std::string& name,
                                  const NdArray& array);

}  // namespace zorv::tools

#endif  // ZORV_TOOLS_ZORV_MODEL_TEXT_H_
