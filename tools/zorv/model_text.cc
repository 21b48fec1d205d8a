/*
 * Turns a model header, or the name and type of one array, into JSON objects for the reports.
 * Ordered JSON keeps keys in the order they are inserted, so the order written here is the order a
 * reader sees. Values are copied out of the header, and the result does not depend on it
 * afterwards.
 */
#include "tools/zorv/model_text.h"

namespace zorv::tools {

namespace {

using nlohmann::ordered_json;

ordered_json tensor_json(const model_file::TensorDesc& tensor) {
  return ordered_json{{"name", tensor.name},
                      {"dtype", std::string(dtype_name(tensor.dtype))},
                      {"shape", tensor.shape},
                      {"layout", tensor.layout}};
}

}  // namespace

ordered_json model_json(const std::filesystem::path& model,
                        const model_file::Header& h) {
  ordered_json inputs = ordered_json::array();
  for (size_t i = 0; i < h.inputs.size(); ++i) {
    ordered_json tensor = tensor_json(h.inputs[i]);
    // An input without a preprocessing entry at its position has none of these three keys, rather
    // than nulls.
    if (i < h.preprocess.size()) {
      tensor["mean"] = h.preprocess[i].mean;
      tensor["std"] = h.preprocess[i].std;
      tensor["reverse_channel"] = h.preprocess[i].reverse_channel;
    }
    inputs.push_back(std::move(tensor));
  }
  ordered_json outputs = ordered_json::array();
  for (const model_file::TensorDesc& tensor : h.outputs) {
    outputs.push_back(tensor_json(tensor));
  }
  // Starting from array() makes an empty list print as [] instead of null, and lets push_back
  // below append each braced pair list as one object.
  ordered_json sections = ordered_json::array();
  for (const model_file::Section& section : h.sections) {
    sections.push_back({{"name", section.name}, {"size", section.size}});
  }
  return ordered_json{{"model_file", model.string()},
                      {"framework", h.framework},
                      {"target", h.target},
                      {"quantized", h.do_quantization},
                      {"dataset", h.dataset},
                      {"settings", h.settings},
                      {"inputs", std::move(inputs)},
                      {"outputs", std::move(outputs)},
                      {"sections", std::move(sections)},
                      {"quantization", h.quantization},
                      {"versions", h.versions}};
}

// Describes the array without its values; run_sample adds the "file" key to the result.
ordered_json array_json(const std::string& name, const NdArray& array) {
  return ordered_json{{"name", name},
                      {"dtype", std::string(dtype_name(array.dtype()))},
                      {"shape", array.shape()}};
}

}  // namespace zorv::tools
