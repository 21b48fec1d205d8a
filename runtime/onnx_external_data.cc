#include "runtime/onnx_external_data.h"

#include <charconv>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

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

// Calls `use` with each of `initializers` whose data lies in an external
// file, that file's location, and the offset and length of the tensor's
// data in it, once checked against the file's size (which `section_size`
// gives, asked once per file).
template <typename Initializers, typename SectionSize, typename Use>
void for_each_external(Initializers& initializers, const std::string& what,
                       SectionSize section_size, Use use) {
  std::map<std::string, uint64_t> sizes;
  for (auto& tensor : initializers) {
    if (tensor.data_location() != onnx::TensorProto::EXTERNAL) continue;
    const std::string* location = find_entry(tensor, "location");
    if (location == nullptr) {
      throw Error(what + ": tensor '" + tensor.name() +
                  "' keeps its data outside the model but names no file");
    }
    const ExternalRef ref{.location = *location,
                          .offset = entry_number(tensor, "offset", what),
                          .length = entry_number(tensor, "length", what)};
    auto size = sizes.find(*location);
    if (size == sizes.end()) {
      size = sizes.emplace(*location, section_size(*location)).first;
    }
    uint64_t offset = 0;
    uint64_t needed = 0;
    try {
      const std::string name = "tensor '" + tensor.name() + "'";
      needed = tensor_bytes(
          name, engine::onnx_dims(tensor),
          std::max<uint64_t>(engine::onnx_element_size(tensor.data_type()), 1));
      offset = check_external_range(
          name, "external data file '" + *location + "'", size->second, ref,
          needed);
    } catch (const Error& e) {
      throw Error(what + ": " + e.what());
    }
    use(tensor, *location, offset, needed);
  }
}

}  // namespace

void inline_external_data(onnx::ModelProto& model,
                          const model_file::ModelSource& source,
                          const std::string& what) {
  std::map<std::string, std::string> files;
  for_each_external(
      *model.mutable_graph()->mutable_initializer(), what,
      [&](const std::string& location) {
        return files.emplace(location, source.section("external/" + location))
            .first->second.size();
      },
      [&](onnx::TensorProto& tensor, const std::string& location,
          uint64_t offset, uint64_t needed) {
        tensor.set_raw_data(files.at(location).substr(offset, needed));
        tensor.clear_external_data();
        tensor.set_data_location(onnx::TensorProto::DEFAULT);
      });
}

void check_external_data(const onnx::ModelProto& model,
                         const model_file::ModelSource& source,
                         const std::string& what) {
  for_each_external(
      model.graph().initializer(), what,
      [&](const std::string& location) {
        const std::unique_ptr<model_file::SectionReader> reader =
            source.open_section("external/" + location);
        std::vector<char> piece(256 << 10);
        uint64_t size = 0;
        while (const size_t n = reader->read(piece.data(), piece.size())) {
          size += n;
        }
        return size;
      },
      [](const onnx::TensorProto&, const std::string&, uint64_t, uint64_t) {});
}

}  // namespace zorv::runtime
