#include "importers/torch_loader.h"

#include <dlfcn.h>

#include <mutex>

#include "common/error.h"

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

// libzorv_torch.so beside the library (or program) holding this code.
std::filesystem::path torch_library() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&torch_library), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "libzorv_torch.so";
  }
  return std::filesystem::path(info.dli_fname).parent_path() /
         "libzorv_torch.so";
}

// Opens the library once; its handle stays open for the process.
const Entries& entries() {
  static std::once_flag once;
  static Entries found;
  static std::string failure;
  std::call_once(once, [] {
    const std::filesystem::path library = torch_library();
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      failure = "cannot open the PyTorch importer '" + library.string() +
                "': " + ::dlerror();
      return;
    }
    found.import =
        reinterpret_cast<ImportFn>(::dlsym(handle, "zorv_torch_import"));
    found.run = reinterpret_cast<RunFn>(::dlsym(handle, "zorv_torch_run"));
    if (found.import == nullptr || found.run == nullptr) {
      failure = "the PyTorch importer '" + library.string() +
                "' lacks its entries zorv_torch_import and zorv_torch_run";
      found = {};
    }
  });
  if (found.import == nullptr) throw Error(failure);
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
  const std::vector<NdArray> arguments(inputs.begin(), inputs.end());
  std::vector<NdArray> outputs;
  std::string error;
  if (!entries().run(&path, &arguments, &outputs, &error)) throw Error(error);
  return outputs;
}

}  // namespace zorv::importers
