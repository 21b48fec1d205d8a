#include "runtime/runtime_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "common/error.h"

namespace zorv::runtime {

namespace {

using OpenFn = Runtime* (*)(const model_file::ModelSource*,
                            const OpenOptions*, std::string*);

// libzorv_runtime.so beside the library (or program) holding this code.
std::filesystem::path runtime_library() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&runtime_library), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "libzorv_runtime.so";
  }
  return std::filesystem::path(info.dli_fname).parent_path() /
         "libzorv_runtime.so";
}

// Opens the library once; its handle stays open for the process.
OpenFn open_function() {
  static std::once_flag once;
  static OpenFn function = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    const std::filesystem::path library = runtime_library();
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      failure = "cannot open the runtime library '" + library.string() +
                "': " + ::dlerror();
      return;
    }
    function = reinterpret_cast<OpenFn>(::dlsym(handle, "zorv_runtime_open"));
    if (function == nullptr) {
      failure = "the runtime library '" + library.string() +
                "' has no entry zorv_runtime_open";
    }
  });
  if (function == nullptr) throw Error(failure);
  return function;
}

}  // namespace

std::unique_ptr<Runtime> load_runtime(const model_file::ModelSource& source,
                                      const OpenOptions& options) {
  std::string error;
  Runtime* runtime = open_function()(&source, &options, &error);
  if (runtime == nullptr) throw Error(error);
  return std::unique_ptr<Runtime>(runtime);
}

}  // namespace zorv::runtime
