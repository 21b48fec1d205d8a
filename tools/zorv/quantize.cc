// zorv quantize: mixed precision through libzorv_quantize.so, opened on
// first use beside libzorv_check.so, so that the program links no ONNX.
#include <dlfcn.h>

#include <ostream>
#include <string>

#include "common/error.h"
#include "quant/quantize_module.h"
#include "tools/zorv/commands.h"

namespace zorv::tools {

namespace {

namespace fs = std::filesystem;

decltype(&zorv_quantize_mixed) quantize_entry() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&check::split_input_list), &info) == 0 ||
      info.dli_fname == nullptr) {
    throw Error("cannot find the folder of zorv's libraries");
  }
  const fs::path file =
      fs::path(info.dli_fname).parent_path() / "libzorv_quantize.so";
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    throw Error(file.string() + ": cannot be loaded: " +
                (reason != nullptr ? reason : "unknown reason"));
  }
  void* entry = dlsym(handle, "zorv_quantize_mixed");
  if (entry == nullptr) {
    throw Error(file.string() + ": has no entry zorv_quantize_mixed");
  }
  return reinterpret_cast<decltype(&zorv_quantize_mixed)>(entry);
}

}  // namespace

int quantize(const QuantizeOptions& options, Env& env,
             nlohmann::ordered_json* figures) {
  quant::MixedQuantizeRequest request;
  request.model = options.model.string();
  request.dataset = options.dataset.string();
  if (options.eval) request.eval = options.eval->string();
  request.out = options.out.string();
  request.min_cosine = options.min_cosine;
  request.keep_float = options.keep_float;
  request.algorithm = options.algorithm;
  request.method = options.method;
  request.weight_range = options.weight_range;
  request.threads = options.threads;
  request.progress = options.progress;
  std::string report;
  std::string figures_text;
  std::string error;
  if (quantize_entry()(&request, &report, &figures_text, &error) != 0) {
    throw Error(error);
  }
  *env.out << report;
  if (figures) *figures = nlohmann::ordered_json::parse(figures_text);
  return 0;
}

}  // namespace zorv::tools
