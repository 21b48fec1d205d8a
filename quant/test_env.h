// Test helpers: a model held in memory from an ONNX file, and the
// quantiser's environment over the OpenCV runtime double and the input
// file loader the programs share.
#ifndef ZORV_QUANT_TEST_ENV_H_
#define ZORV_QUANT_TEST_ENV_H_

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.h"
#include "quant/opencv_reference.h"
#include "quant/quantize_model.h"
#include "tools/zorv/tensor_files.h"

namespace zorv::quant::testing {

// Wraps the file's raw bytes as the "model" section and writes the header by hand: one float32
// input named "input" and one float32 output. Nothing here is read from the ONNX graph, so the
// caller must pass the shape and output name the graph really has.
inline MemorySource onnx_source(const std::filesystem::path& file,
                                std::vector<int64_t> input_shape,
                                const std::string& output) {
  MemorySource source;
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  source.sections_["model"] = bytes.str();
  source.header_.framework = "onnx";
  // Taken before input_shape is moved into the header below; afterwards its size could no longer
  // be relied on. {1, 3, 8, 8} gives NCHW, any other rank NC.
  const std::string layout = input_shape.size() == 4 ? "NCHW" : "NC";
  source.header_.inputs.push_back(
      {"input", DType::kFloat32, std::move(input_shape), layout});
  source.header_.outputs.push_back({output, DType::kFloat32, {}, ""});
  return source;
}

inline InputsLoader file_loader() {
  return [](const std::vector<std::string>& files,
            std::span<const model_file::TensorDesc> inputs) {
    // The image callback only throws, so a test that names an image file stops with its path
    // instead of needing a decoder.
    return check::load_input_files(
        files, inputs,
        [](const std::filesystem::path& path, int, int) -> NdArray {
          throw Error(path.string() + ": images are not used in these tests");
        });
  };
}

inline QuantizeEnv reference_env(ProgressSink* progress) {
  // The opener captures nothing, so the environment may outlive this call; only `progress`, held
  // as a plain pointer, has to stay alive as long as it is used.
  return {[](const model_file::ModelSource& source,
             const runtime::OpenOptions& options) {
            return std::unique_ptr<runtime::Runtime>(
                std::make_unique<ReferenceRuntime>(source, options));
          },
          file_loader(), progress};
}

}  // namespace zorv::quant::testing

#endif  // ZORV_QUANT_TEST_ENV_H_
