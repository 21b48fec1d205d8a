// PyTorch models in the workstation toolkit: a TorchScript file imported
// into an ONNX model file in a scratch folder (which the rest of the
// toolkit then treats as the model), and the check of the imported model
// against libtorch's own forward. libtorch is reached through the importer
// opened on demand (importers/torch_loader.h).
#ifndef ZORV_TOOLKIT_SIM_TORCH_MODEL_H_
#define ZORV_TOOLKIT_SIM_TORCH_MODEL_H_

#include <filesystem>
#include <string>
#include <vector>

#include "common/value.h"
#include "quant/quantize_model.h"
#include "runtime/model_file.h"

namespace zorv::sim {

// The input sizes of a load operation's `input_size_list` (a list of lists
// of integers, one per input). Throws zorv::Error naming the TorchScript
// file `path` when it is null or not of that form: a TorchScript file does
// not record its input sizes.
std::vector<std::vector<int64_t>> torch_input_sizes(
    const std::filesystem::path& path, const Value& input_size_list);

// Imports the TorchScript file `path` for `sizes` and writes the ONNX
// model to `onnx_path`. Throws zorv::Error with the importer's reason.
void import_torch_model(const std::filesystem::path& path,
                        const std::vector<std::vector<int64_t>>& sizes,
                        const std::filesystem::path& onnx_path);

// The outcome of the reference check.
struct TorchCheck {
  double difference = 0;  // the largest relative difference of any output
  std::string output;     // the output it was found in
  bool passed = false;    // within importers::kImportTolerance
};

// Runs `model` (the imported float model) with `open` on `inputs` (one
// sample in the runtime's convention), and the TorchScript file `path`
// with libtorch on the same inputs as the model sees them (preprocessed,
// in the model's layout), and compares every output. Throws zorv::Error
// when either cannot run.
TorchCheck check_against_torch(const std::filesystem::path& path,
                               const model_file::ModelSource& model,
                               const std::vector<NdArray>& inputs,
                               const quant::RuntimeOpener& open);

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_TORCH_MODEL_H_
