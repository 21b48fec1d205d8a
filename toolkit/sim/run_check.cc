#include "toolkit/sim/run_check.h"

#include <exception>
#include <string>

#include "common/error.h"
#include "common/frameworks.h"
#include "common/input_layout.h"

namespace zorv::sim {

std::vector<NdArray> zero_inputs(const model_file::Header& header) {
  std::vector<NdArray> inputs;
  for (const model_file::TensorDesc& desc : header.inputs) {
    std::vector<int64_t> shape = desc.shape;
    for (int64_t& d : shape) d = d < 0 ? 1 : d;
    const DType dtype =
        desc.dtype == DType::kFloat16 ? DType::kFloat32 : desc.dtype;
    inputs.emplace_back(dtype, runtime_shape(shape, desc.layout));
  }
  return inputs;
}

void run_model_file_once(const model_file::ModelFile& file,
                         const quant::RuntimeOpener& open) {
  const model_file::Header& header = file.header();
  // An ONNX graph lists its inputs, even when it has none; the other
  // importers' models have only the inputs the configuration names.
  if (header.inputs.empty() && !model_file::holds_onnx(header)) {
    // A TensorFlow model's inputs come from the configuration; Caffe and
    // Darknet models are loaded without any.
    const std::string fix =
        header.framework == kTensorflow
            ? "name its inputs and their sizes in the configuration"
            : "the toolkit does not read the inputs of " + header.framework +
                  " models yet";
    throw Error("the " + header.framework +
                " model has no described input, so nothing can be given to "
                "it: " + fix);
  }
  const std::vector<NdArray> inputs = zero_inputs(header);
  for (bool quantized : {true, false}) {
    if (quantized && !header.do_quantization) continue;
    try {
      // One thread: the run only proves that the file runs, and a model of
      // many tiny operators spends far longer in thread start-ups and
      // barriers than in its kernels, above all on a busy machine. A trial
      // run: weight values decide nothing about whether the model runs, so
      // its weights are not read into memory.
      open(file, {.quantized = quantized, .threads = 1, .trial = true})
          ->run(inputs);
    } catch (const std::exception& e) {
      throw Error(std::string(quantized ? "the int8 graph" : "the float graph") +
                  " does not run on zero inputs: " + e.what());
    }
  }
}

}  // namespace zorv::sim
