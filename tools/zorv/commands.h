// The sub-commands of `zorv`. Each takes its parsed options and the
// program's outside effects, writes its report to env.out and returns the
// exit status (0, or 1 for a failed comparison). Any other failure is
// thrown as an exception whose message names the file at fault.
#ifndef ZORV_TOOLS_ZORV_COMMANDS_H_
#define ZORV_TOOLS_ZORV_COMMANDS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quant/implemented_settings.h"

#include <nlohmann/json.hpp>

#include "tools/zorv/compare.h"
#include "tools/zorv/env.h"

namespace zorv::tools {

// Prints the model file's header: framework, target, settings, every input
// and output (name, element type, shape, layout, preprocessing), the size
// of each section and, for a quantised model, its scales and zero points
// beside the tensor names; as one JSON object when `json`.
struct InspectOptions {
  std::filesystem::path model;
  bool json = false;
};
int inspect(const InspectOptions& options, Env& env);

// Runs one set of input files, writes <output>.npy into out_dir and, with
// compare_dir, compares each output with compare_dir/<output>.npy: 1 when
// any output fails. With `list` instead of input files, runs every sample
// of that dataset list in one process, sample k (counted from 0 in list
// order) into out_dir/<k>, compared with compare_dir/<k>. Without `raw`,
// warns on env.err about a float input that looks normalised already.
// json_file receives a report of the whole run: the model file's path, and
// its whole header only with `header`.
struct RunOptions {
  std::filesystem::path model;
  std::vector<std::string> inputs;
  std::optional<std::filesystem::path> list;  // a dataset list instead
  std::filesystem::path out_dir;
  std::optional<std::filesystem::path> compare_dir;
  std::optional<std::filesystem::path> json_file;
  check::Tolerance tolerance;
  int threads = 0;
  bool float_model = false;  // run the float graph of a quantised model
  bool raw = false;          // inputs come preprocessed: none is applied
  bool header = false;       // the model's whole header in the report
};
int run(const RunOptions& options, Env& env);

// Runs every sample of the dataset list `dataset` through the model and
// compares each output with its reference: the float graph of the same
// (quantised) model, or <reference_dir>/<sample>/<output>.npy with samples
// counted from 0 in list order. Prints per output the mean and lowest
// cosine, the SQNR, the largest absolute error and, for a classifier
// output, top-1 and top-5 agreement; json_file receives the same figures.
// With min_cosine, 1 when some output's mean cosine is below it. `report`,
// when given, receives the figures json_file would hold.
struct EvalOptions {
  std::filesystem::path model;
  std::filesystem::path dataset;
  std::optional<std::filesystem::path> reference_dir;  // none: float graph
  std::optional<std::filesystem::path> json_file;
  std::optional<double> min_cosine;
  int threads = 0;
};
int eval(const EvalOptions& options, Env& env,
         nlohmann::ordered_json* report = nullptr);

// Quantises the float graph of `model` over the dataset list and writes
// the quantised model file `out`, keeping float the fewest layers, most
// harmful first, that bring every output's mean cosine with the float
// model's over the evaluation samples (`eval`, or the dataset's first few
// dozen) to min_cosine, and the layers named in keep_float whatever they
// cost. Prints the cosines before and after, the layers kept float with
// their figures and the share of multiply-accumulates left in int8. A
// model that holds an int8 graph already is quantised again from its float
// graph. `figures`, when given, receives the report's figures (the cosines,
// the layers kept float, the multiply-accumulates in int8).
struct QuantizeOptions {
  std::filesystem::path model;
  std::filesystem::path dataset;
  std::optional<std::filesystem::path> eval;
  std::filesystem::path out;
  double min_cosine = 0.99;
  std::vector<std::string> keep_float;
  std::string algorithm{quant::kAlgorithmValues[0]};
  std::string method{quant::kMethodValues[0]};
  int weight_range = 127;
  int threads = 0;
  bool progress = false;
};
int quantize(const QuantizeOptions& options, Env& env,
             nlohmann::ordered_json* figures = nullptr);

// Times the model: `warmup` runs, then `iterations` timed runs of the
// given input files or of random inputs within the inputs' ranges.
// `float_model` also times the float graph of a quantised model and prints
// how much faster the quantised one is. json_file receives the same
// figures and every latency: {"model_file", "inputs" ("random" or the
// files), "threads", "warmup", "iterations", "seed" (random inputs only),
// "runs": [{"graph", "latency_ms": {"min", "median", "p90", "p99", "max"},
// "throughput_per_s", "overhead_us_per_iteration", "latencies_ms"}] and,
// with float_model, "float_median_over_quantized_median"}.
struct BenchOptions {
  std::filesystem::path model;
  std::vector<std::string> inputs;
  std::optional<std::filesystem::path> json_file;
  int warmup = 5;
  int iterations = 50;
  int threads = 0;
  bool float_model = false;
  uint64_t seed = 0;
};
int bench(const BenchOptions& options, Env& env);

// Generates the deployment demo for the model into
// <out_dir>/zorv_deploy_demo and writes there the lean form of the model
// file (see strip), under the model file's name, so that its run.sh finds
// it.
struct DemoOptions {
  std::filesystem::path model;
  std::filesystem::path out_dir;
  bool prepare_data = false;
};
int demo(const DemoOptions& options, Env& env);

// Writes to `out` the lean deployment form of the model file
// (runtime/model_strip.h): a quantised model's int8 graph without its float
// model. Prints the size written and each section left out.
struct StripOptions {
  std::filesystem::path model;
  std::filesystem::path out;
};
int strip(const StripOptions& options, Env& env);

// Writes the model's graph to `out` as a standard ONNX model: the int8
// graph of a quantised model, as QDQ ("qdq") or QLinear operators
// ("qoperator"), with "u8" or "s8" activations; the float graph of a float
// model.
struct ExportOnnxOptions {
  std::filesystem::path model;
  std::filesystem::path out;
  std::string format = "qdq";
  std::string activations = "u8";
};
int export_onnx(const ExportOnnxOptions& options, Env& env);

}  // namespace zorv::tools

#endif  // ZORV_TOOLS_ZORV_COMMANDS_H_
