// ZORV: the toolkit's API object that drives one model conversion.
//
// The converter creates one object per conversion and calls it in this
// order, each operation only where the conversion needs it: config, one
// load operation, build, export_zorv, then init_runtime, eval_perf,
// init_runtime, eval_memory and accuracy_analysis. Arguments the toolkit
// takes by name come as one struct whose fields carry those names; a
// std::optional field that is std::nullopt was not passed at all, which the
// toolkit may treat differently from a passed null. Codes are integers:
// 0 means success, anything else failure.
#ifndef ZORV_TOOLKIT_ZORV_H_
#define ZORV_TOOLKIT_ZORV_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/value.h"

namespace zorv::api {

// Settings kept for the later steps. Values are as the model configuration
// gives them (booleans, the text "debug", numbers, lists or null).
struct ConfigArgs {
  Value mean_values;
  Value std_values;
  Value quant_img_RGB2BGR;
  Value quantized_dtype;
  Value quantized_algorithm;
  std::string target_platform;
  Value quantized_method;
  Value optimization_level;
  Value model_pruning;
  Value quantize_weight;
  Value single_core_mode;
  // The model configuration's `configs` mapping as written, so that the
  // toolkit can name the keys that nothing reads.
  ConfigMap configs;
};

struct LoadTensorflowArgs {
  std::string tf_pb;
  Value inputs;
  Value outputs;
  Value input_size_list;  // list of lists of integers, or null
};

struct LoadTfliteArgs {
  std::string model;
};

struct LoadCaffeArgs {
  std::string model;
  std::string blobs;
};

struct LoadDarknetArgs {
  std::string model;
  std::string weight;
};

// First-generation targets pass `model` only; second-generation targets
// also pass the three others (each possibly null).
struct LoadOnnxArgs {
  std::string model;
  std::optional<Value> inputs;
  std::optional<Value> outputs;
  std::optional<Value> input_size_list;
};

// `model` is passed by position, `input_size_list` by name.
struct LoadPytorchArgs {
  std::string model;
  Value input_size_list;
};

struct BuildArgs {
  Value do_quantization;
  std::optional<std::string> dataset;  // dataset list file, or null
};

struct ExportZorvArgs {
  std::string export_path;
};

// `target` is passed by position; `device_id` is a serial or null.
struct InitRuntimeArgs {
  std::string target;
  bool perf_debug = false;
  bool eval_mem = false;
  std::optional<std::string> device_id;
};

// On the simulator only `inputs` is passed; on a device `target` and
// `device_id` (a serial or null) are passed too.
struct AccuracyAnalysisArgs {
  std::vector<std::string> inputs;
  std::optional<std::string> target;
  std::optional<std::optional<std::string>> device_id;
};

class ZORV {
 public:
  ZORV() = default;
  ZORV(const ZORV&) = delete;
  ZORV& operator=(const ZORV&) = delete;
  virtual ~ZORV() = default;

  // Keeps the settings for build; the converter ignores the result.
  virtual int config(const ConfigArgs& args) = 0;

  // Each load holds the model for build; the converter ignores the result.
  virtual int load_tensorflow(const LoadTensorflowArgs& args) = 0;
  virtual int load_tflite(const LoadTfliteArgs& args) = 0;
  virtual int load_caffe(const LoadCaffeArgs& args) = 0;
  virtual int load_darknet(const LoadDarknetArgs& args) = 0;
  virtual int load_onnx(const LoadOnnxArgs& args) = 0;
  virtual int load_pytorch(const LoadPytorchArgs& args) = 0;

  // Builds (and, when asked, quantises) the loaded model. Returns a code.
  virtual int build(const BuildArgs& args) = 0;

  // Writes the model file. Returns a code; on 0 the file exists at
  // `export_path`.
  virtual int export_zorv(const ExportZorvArgs& args) = 0;

  // Prepares a runtime for the measurements. Returns a code.
  virtual int init_runtime(const InitRuntimeArgs& args) = 0;

  // Report their figures themselves; the converter ignores the results.
  virtual int eval_perf() = 0;
  virtual int eval_memory() = 0;

  // Runs the accuracy analysis. Returns a code.
  virtual int accuracy_analysis(const AccuracyAnalysisArgs& args) = 0;
};

// Creates the toolkit object of one conversion; `verbose` asks for the
// toolkit's detailed log.
using ZorvFactory = std::function<std::unique_ptr<ZORV>(bool verbose)>;

}  // namespace zorv::api

#endif  // ZORV_TOOLKIT_ZORV_H_
