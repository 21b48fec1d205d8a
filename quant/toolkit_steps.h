// The quantiser's steps as the workstation toolkit runs them: quantisation
// at build and the accuracy analysis of a model file. Sample and input
// files are loaded as the demo generator loads them (images decoded on
// demand); the runtime comes from the caller, which opens the runtime
// library on demand.
#ifndef ZORV_QUANT_TOOLKIT_STEPS_H_
#define ZORV_QUANT_TOOLKIT_STEPS_H_

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quant/accuracy_analysis.h"
#include "quant/progress.h"
#include "quant/quantize_model.h"
#include "runtime/model_file.h"
#include "toolkit/zorv_log.h"

namespace zorv::quant {

// The input files of one sample in the runtime's convention: .npy read as
// stored (4-D turned channel-last), images decoded to RGB and resized.
InputsLoader demo_inputs_loader();

struct BuildQuantization {
  std::string quantized_model;   // the "quantized_model" section
  nlohmann::json quantization;   // the header's record
};

// Quantises `model` (the float model being built) over `samples`, read
// from the dataset list `dataset`, with `settings`. Calibration reports
// its progress, in samples, to `progress` (may be null). Settings that mean
// nothing on the CPU are named in one information line; `single_core` runs
// calibration on one thread. Throws zorv::Error with the reason.
BuildQuantization quantize_for_build(const model_file::ModelSource& model,
                                     const std::string& dataset,
                                     const std::vector<NumberedSample>& samples,
                                     const QuantizeSettings& settings,
                                     bool single_core, ProgressSink* progress,
                                     const RuntimeOpener& open,
                                     api::zorv_log::ZORVLog& log);

// Runs the accuracy analysis of the model file at `model_file` on the input
// files named in `inputs`, writes the tables beside it (<file without
// extension>.accuracy.csv and .txt) and logs the summary: the likely
// culprit as a warning, the rest as summary lines. Reports its progress, in
// model runs, to `progress` (may be null). Throws zorv::Error with the
// reason.
AnalysisResult analyse_model_file(const std::filesystem::path& model_file,
                                  const std::string& inputs,
                                  const RuntimeOpener& open,
                                  api::zorv_log::ZORVLog& log,
                                  ProgressSink* progress = nullptr);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_TOOLKIT_STEPS_H_
