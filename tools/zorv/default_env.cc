/*
 * Builds the Env that the program runs with. Model files, runtimes and images are opened by direct
 * calls, while demo generation and ONNX export go through C entries looked up in shared libraries.
 * Those entries report by status and text, which the wrappers here turn back into zorv::Error.
 */
#include "tools/zorv/default_env.h"

#include <chrono>
#include <string>

#include "common/error.h"
#include "imaging/image_decoder.h"
#include "quant/export_module.h"
#include "runtime/runtime_loader.h"
#include "tools/zorv/demo_gen.h"
#include "tools/zorv/tool_library.h"

namespace zorv::tools {

namespace fs = std::filesystem;

namespace {

void gen_demo(const fs::path& model, const ConfigMap& cfg) {
  // The static keeps the symbol after the first successful lookup; if the lookup throws, the next
  // call tries again.
  static const auto entry = reinterpret_cast<decltype(&zorv_gen_demo)>(
      tool_library_symbol("libzorv_demo_gen.so", "zorv_gen_demo"));
  std::string error;
  if (entry(model.c_str(), &cfg, &error) != 0) throw Error(error);
}

std::string export_onnx(const fs::path& model, const fs::path& out,
                        const std::string& format,
                        const std::string& activations) {
  static const auto entry = reinterpret_cast<decltype(&zorv_export_onnx)>(
      tool_library_symbol("libzorv_onnx_export.so", "zorv_export_onnx"));
  std::string summary, error;
  if (entry(model.c_str(), out.c_str(), format.c_str(), activations.c_str(),
            &summary, &error) != 0) {
    throw Error(error);
  }
  return summary;
}

}  // namespace

Env default_env() {
  Env env;
  env.open_model = [](const fs::path& model)
      -> std::unique_ptr<model_file::ModelSource> {
    return model_file::ModelFile::open(model);
  };
  env.open_runtime = runtime::load_runtime;
  env.load_image = imaging::load_image;
  env.gen_demo = gen_demo;
  env.export_onnx = export_onnx;
  // The clock's starting point is arbitrary, so only differences between two readings mean
  // anything.
  env.now = [] {
    return std::chrono::duration<double>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  return env;
}

}  // namespace zorv::tools
