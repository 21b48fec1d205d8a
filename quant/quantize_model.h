// Quantising a model at build: calibration over every sample of the
// dataset with the float model, range choice, and the int8 graph with the
// record of how it was made. The runtime and the loading of sample files
// come in through QuantizeEnv, so that tests run with doubles.
#ifndef ZORV_QUANT_QUANTIZE_MODEL_H_
#define ZORV_QUANT_QUANTIZE_MODEL_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/dataset_list.h"
#include "common/nd_array.h"
#include <onnx/onnx_pb.h>

#include "quant/calibration.h"
#include "quant/implemented_settings.h"
#include "quant/int8_graph.h"
#include "quant/quant_record.h"
#include "quant/range_choice.h"
#include "runtime/model_file.h"
#include "runtime/runtime.h"

namespace zorv::quant {

// Each setting's default is the first value implemented.
struct QuantizeSettings {
  std::string dtype{kDtypeValues[0]};
  std::string algorithm{kAlgorithmValues[0]};
  std::string method{kMethodValues[0]};
  int weight_range = 127;  // quantized_weight_range: 127 or 64
};

// Throws zorv::Error naming the setting and its value, and listing the
// values implemented, for a value the quantiser does not implement.
void check_quantize_settings(const QuantizeSettings& settings);

using RuntimeOpener = std::function<std::unique_ptr<runtime::Runtime>(
    const model_file::ModelSource&, const runtime::OpenOptions&)>;

// Loads the files of one sample, file i for model input i, in the
// runtime's input convention. Throws zorv::Error naming the file at fault,
// or both counts when they differ.
using InputsLoader = std::function<std::vector<NdArray>(
    const std::vector<std::string>& files,
    std::span<const model_file::TensorDesc> inputs)>;

struct QuantizeEnv {
  RuntimeOpener open_runtime;
  InputsLoader load_inputs;
  ProgressSink* progress = nullptr;  // may be null
};

struct QuantizedModel {
  std::string int8_model;  // serialised ONNX graph
  QuantRecord record;
};

// The ONNX graph of `float_model`, external data inlined. Throws
// zorv::Error for a model of another framework or bytes that do not parse.
onnx::ModelProto quantizable_graph(const model_file::ModelSource& float_model);

// Runs `model` (the graph of `float_model`) over `samples`, read from the
// list `dataset`, and keeps each tensor's statistics, with histograms when
// `algorithm` needs them. Throws zorv::Error for no sample, or a sample
// that cannot be loaded or run (naming the list line and files).
CalibrationTable calibrate_graph(const model_file::ModelSource& float_model,
                                 const onnx::ModelProto& model,
                                 const std::filesystem::path& dataset,
                                 const std::vector<NumberedSample>& samples,
                                 Algorithm algorithm, const QuantizeEnv& env);

// The range `algorithm` chooses for each tensor of `table`; the lookup
// reads `table`, which must outlive it.
RangeLookup chosen_ranges(const CalibrationTable& table, Algorithm algorithm);

// The model file's int8 part made of `graph`: its bytes, and the record of
// the settings, the calibration `table` and what was quantised.
QuantizedModel quantized_model(Int8Graph graph, const CalibrationTable& table,
                               const QuantizeSettings& settings);

// Calibrates `float_model` (an ONNX model) over every sample of the list
// `dataset` and writes its int8 graph. Throws zorv::Error with the reason:
// settings not implemented, a model that is not ONNX, an empty dataset, a
// sample that cannot be loaded or run (naming the list line and files), a
// graph with no int8-able operator.
QuantizedModel quantize_model(const model_file::ModelSource& float_model,
                              const std::filesystem::path& dataset,
                              const QuantizeSettings& settings,
                              const QuantizeEnv& env);

// As above, over `samples` already read from the list `dataset`.
QuantizedModel quantize_model(const model_file::ModelSource& float_model,
                              const std::filesystem::path& dataset,
                              const std::vector<NumberedSample>& samples,
                              const QuantizeSettings& settings,
                              const QuantizeEnv& env);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_QUANTIZE_MODEL_H_
