// The outside effects of the companion program `zorv`: its output streams,
// opening model files and runtimes, decoding images, generating a demo and
// reading the clock. The program passes the real ones (default_env.h);
// tests pass doubles.
#ifndef ZORV_TOOLS_ZORV_ENV_H_
#define ZORV_TOOLS_ZORV_ENV_H_

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#include "common/value.h"
#include "runtime/model_file.h"
#include "runtime/runtime.h"
#include "tools/zorv/tensor_files.h"

namespace zorv::tools {

struct Env {
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;

  // Opens a model file, reading and checking its header only. Throws
  // zorv::Error naming the file.
  std::function<std::unique_ptr<model_file::ModelSource>(
      const std::filesystem::path& model)>
      open_model;

  // Opens a runtime for the model. Throws zorv::Error naming the model.
  std::function<std::unique_ptr<runtime::Runtime>(
      const model_file::ModelSource& source,
      const runtime::OpenOptions& options)>
      open_runtime;

  check::ImageLoader load_image;

  // Opens `model` as the toolkit's core object and calls the demo
  // generator with `demo_forge_cfg`. Throws what the generator throws.
  std::function<void(const std::filesystem::path& model,
                     const ConfigMap& demo_forge_cfg)>
      gen_demo;

  // Writes the ONNX export of the model file `model` to `out` (format
  // "qdq" or "qoperator", activations "u8" or "s8") and returns what was
  // written, in a few words. Throws zorv::Error with the reason.
  std::function<std::string(const std::filesystem::path& model,
                            const std::filesystem::path& out,
                            const std::string& format,
                            const std::string& activations)>
      export_onnx;

  // Seconds on a monotonic clock.
  std::function<double()> now;
};

}  // namespace zorv::tools

#endif  // ZORV_TOOLS_ZORV_ENV_H_
