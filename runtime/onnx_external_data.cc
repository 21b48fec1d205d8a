#include "runtime/onnx_external_data.h"

#include <charconv>
#include <map>
#include <system_error>

#include "common/error.h"
#include "common/tensor_bounds.h"
#include "engine/onnx_import.h"

namespace zorv::runtime {

namespace {

const std::string* find_entry(const onnx::TensorProto& tensor,
                              const std::string& key) {
  for (const auto& entry : tensor.external_data()) {
    if (entry.key() == key) return &entry.value();
  }
  return nullptr;
}

std::optional<uint64_t> entry_number(const onnx::TensorProto& tensor,
                                     const std::string& key,
                                     const std::string& what) {
  const std::string* text = find_entry(tensor, key);
  if (text == nullptr) return std::nullopt;
  // Digits only: no space, sign or anything after them.
  uint64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec == std::errc() && ptr == end) return value;
  throw Error(what + ": tensor '" + tensor.name() + "' has external data " +
              key + " '" + *text + "', not a whole number");
}

}  // namespace

void inline_external_data(onnx::ModelProto& model,
                          const model_file::ModelSource& source,
                          const std::string& what) {
  std::map<std::string, std::string> files;
  for (onnx::TensorProto& tensor : *model.mutable_graph()->mutable_initializer()) {
    if (tensor.data_location() != onnx::TensorProto::EXTERNAL) continue;
    const std::string* location = find_entry(tensor, "location");
    if (location == nullptr) {
      throw Error(what + ": tensor '" + tensor.name() +
                  "' keeps its data outside the model but names no file");
    }
    const ExternalRef ref{.location = *location,
                          .offset = entry_number(tensor, "offset", what),
                          .length = entry_number(tensor, "length", what)};
    auto file = files.find(*location);
    if (file == files.end()) {
      file = files.emplace(*location, source.section("external/" + *location))
                 .first;
    }
    const std::string& data = file->second;
    uint64_t offset = 0;
    uint64_t needed = 0;
    try {
      const std::string name = "tensor '" + tensor.name() + "'";
      needed = tensor_bytes(
          name, engine::onnx_dims(tensor),
          std::max<uint64_t>(engine::onnx_element_size(tensor.data_type()), 1));
      offset = check_external_range(
          name, "external data file '" + *location + "'", data.size(), ref,
          needed);
    } catch (const Error& e) {
      throw Error(what + ": " + e.what());
    }
    tensor.set_raw_data(data.substr(offset, needed));
    tensor.clear_external_data();
    tensor.set_data_location(onnx::TensorProto::DEFAULT);
  }
}

}  // namespace zorv::runtime
