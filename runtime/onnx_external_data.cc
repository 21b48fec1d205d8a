#include "runtime/onnx_external_data.h"

#include <map>

#include "common/error.h"

namespace zorv::runtime {

namespace {

const std::string* find_entry(const onnx::TensorProto& tensor,
                              const std::string& key) {
  for (const auto& entry : tensor.external_data()) {
    if (entry.key() == key) return &entry.value();
  }
  return nullptr;
}

uint64_t entry_number(const onnx::TensorProto& tensor, const std::string& key,
                      uint64_t fallback, const std::string& what) {
  const std::string* text = find_entry(tensor, key);
  if (text == nullptr) return fallback;
  try {
    size_t used = 0;
    const uint64_t value = std::stoull(*text, &used);
    if (used == text->size()) return value;
  } catch (const std::exception&) {
  }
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
    auto file = files.find(*location);
    if (file == files.end()) {
      file = files.emplace(*location, source.section("external/" + *location))
                 .first;
    }
    const std::string& data = file->second;
    const uint64_t offset = entry_number(tensor, "offset", 0, what);
    const uint64_t length =
        entry_number(tensor, "length",
                     offset <= data.size() ? data.size() - offset : 0, what);
    if (offset > data.size() || length > data.size() - offset) {
      throw Error(what + ": tensor '" + tensor.name() + "' lies at bytes " +
                  std::to_string(offset) + ".." +
                  std::to_string(offset + length) + " of external data '" +
                  *location + "', which holds " + std::to_string(data.size()));
    }
    tensor.set_raw_data(data.substr(offset, length));
    tensor.clear_external_data();
    tensor.set_data_location(onnx::TensorProto::DEFAULT);
  }
}

}  // namespace zorv::runtime
