/*
 * Resolves ONNX initializers whose data lies in external files, which a model source holds as
 * sections. One shared walk finds these tensors, checks each one's range against its file's size
 * and hands it to a callback. One entry point uses that to copy the bytes into the model; the
 * other only measures the files and lets the checks throw. Only the top-level graph's initializers
 * are visited.
 */
#include "runtime/onnx_external_data.h"

#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/tensor_bounds.h"
#include "engine/onnx_import.h"

namespace zorv::runtime {

namespace {

// Calls `use` with each of `initializers` whose data lies in an external
// file, that file's location, and the offset and length of the tensor's
// data in it, once checked against the file's size (which `section_size`
// gives, asked once per file).
template <typename Initializers, typename SectionSize, typename Use>
void for_each_external(Initializers& initializers, const std::string& what,
                       SectionSize section_size, Use use) {
  // The tensor's own faults are named after `what`; the source's are its own.
  auto checked = [&](auto check) {
    try {
      return check();
    } catch (const Error& e) {
      // The new exception is a plain Error whatever subclass was caught, so callers cannot tell
      // these faults apart by type.
      throw Error(what + ": " + e.what());
    }
  };
  std::map<std::string, uint64_t> sizes;
  for (auto& tensor : initializers) {
    if (tensor.data_location() != onnx::TensorProto::EXTERNAL) continue;
    const ExternalRef ref =
        checked([&] { return engine::onnx_external_ref(tensor); });
    auto size = sizes.find(ref.location);
    if (size == sizes.end()) {
      size = sizes.emplace(ref.location, section_size(ref.location)).first;
    }
    const std::string name = "tensor '" + tensor.name() + "'";
    const uint64_t needed =
        checked([&] { return engine::onnx_data_bytes(tensor, name); });
    const uint64_t offset = checked([&] {
      return check_external_range(name,
                                  "external data file '" + ref.location + "'",
                                  size->second, ref, needed);
    });
    // Runs before the next tensor is checked, so when a later tensor throws, inlining has already
    // changed the earlier ones.
    use(tensor, ref.location, offset, needed);
  }
}

}  // namespace

void inline_external_data(onnx::ModelProto& model,
                          const model_file::ModelSource& source,
                          const std::string& what) {
  // Keeps each file's full contents until the walk ends, so tensors sharing a file cost one read.
  // The size callback fills the map before the other callback looks the location up.
  std::map<std::string, std::string> files;
  for_each_external(
      *model.mutable_graph()->mutable_initializer(), what,
      [&](const std::string& location) {
        const std::string section = model_file::external_section(location);
        return files.emplace(location, source.section(section))
            .first->second.size();
      },
      [&](onnx::TensorProto& tensor, const std::string& location,
          uint64_t offset, uint64_t needed) {
        // substr would silently return fewer bytes at the end of the file, so this relies on the
        // range check before it. Offset 4096 with 16 bytes needed copies bytes 4096 to 4111.
        tensor.set_raw_data(files.at(location).substr(offset, needed));
        tensor.clear_external_data();
        // Without this reset the tensor would still count as external, though its reference is
        // gone.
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
            source.open_section(model_file::external_section(location));
        // One 256 KiB buffer is reused, so measuring a large file does not need memory for all of
        // it.
        std::vector<char> piece(256 << 10);
        uint64_t size = 0;
        // A read of 0 bytes ends the count; shorter reads before that simply add up.
        while (const size_t n = reader->read(piece.data(), piece.size())) {
          size += n;
        }
        return size;
      },
      [](const onnx::TensorProto&, const std::string&, uint64_t, uint64_t) {});
}

}  // namespace zorv::runtime
