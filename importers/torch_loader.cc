/*
 * Forwards both TorchScript calls to plain function pointers looked up by symbol name, resolved
 * together on the first call of either and then shared by all threads. A pointer returns false and
 * fills a string on failure, which the wrappers turn into an Error.
 */
#include "importers/torch_loader.h"

#include "common/error.h"
#include "common/shared_library.h"

namespace zorv::importers {

namespace {

using ImportFn = bool (*)(const std::filesystem::path*,
                          const std::vector<std::vector<int64_t>>*,
                          std::string*, std::string*);
using RunFn = bool (*)(const std::filesystem::path*,
                       const std::vector<NdArray>*, std::vector<NdArray>*,
                       std::string*);

struct Entries {
  ImportFn import = nullptr;
  RunFn run = nullptr;
};

// The entries of libzorv_torch.so, beside the library (or program) holding
// this code.
const Entries& entries() {
  // A throw inside the initialiser leaves the static unset, so the next call tries again. The
  // casts are unchecked: ImportFn and RunFn must match the library's signatures exactly.
  static const Entries found = [] {
    const std::filesystem::path library =
        folder_of(reinterpret_cast<const void*>(&load_and_run_torchscript)) /
        "libzorv_torch.so";
    return Entries{.import = reinterpret_cast<ImportFn>(
                       library_symbol(library, "zorv_torch_import")),
                   .run = reinterpret_cast<RunFn>(
                       library_symbol(library, "zorv_torch_run"))};
  }();
  return found;
}

}  // namespace

std::string load_and_import_torchscript(
    const std::filesystem::path& path,
    const std::vector<std::vector<int64_t>>& input_shapes) {
  std::string onnx, error;
  if (!entries().import(&path, &input_shapes, &onnx, &error)) {
    throw Error(error);
  }
  return onnx;
}

std::vector<NdArray> load_and_run_torchscript(const std::filesystem::path& path,
                                              std::span<const NdArray> inputs) {
  // RunFn takes a vector, so the span's arrays are copied into one first.
  const std::vector<NdArray> arguments(inputs.begin(), inputs.end());
  std::vector<NdArray> outputs;
  std::string error;
  if (!entries().run(&path, &arguments, &outputs, &error)) throw Error(error);
  return outputs;
}

}  // namespace zorv::importers
