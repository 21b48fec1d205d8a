/*
 * Passes the model and options to the runtime library's C entry point and turns its answer, a
 * pointer or an error text, into an owning unique_ptr or a thrown Error.
 */
#include "runtime/runtime_loader.h"

#include "common/error.h"
#include "common/shared_library.h"

namespace zorv::runtime {

namespace {

using OpenFn = Runtime* (*)(const model_file::ModelSource*,
                            const OpenOptions*, std::string*);

// zorv_runtime_open of libzorv_runtime.so, beside the library (or program)
// holding this code.
OpenFn open_function() {
  // The static is initialised once, even when threads race on first use; if the lookup throws, the
  // next call repeats it.
  static const OpenFn function = reinterpret_cast<OpenFn>(library_symbol(
      folder_of(reinterpret_cast<const void*>(&load_runtime)) /
          "libzorv_runtime.so",
      "zorv_runtime_open"));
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
