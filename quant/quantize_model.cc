/*
 * Builds the int8 form of a float ONNX model together with the record of how it was made. Settings
 * are checked first, then the graph is parsed with its weights inlined, run over the samples to
 * gather statistics, given a range per tensor, and rewritten as int8. The same inlined graph
 * serves both calibration and rewriting, so tensor names in the statistics match those the
 * rewriting looks up. The steps are separate functions that pass the graph and the calibration
 * table between them, and both quantize_model overloads go through one internal function.
 */
#include "quant/quantize_model.h"

#include <google/protobuf/stubs/common.h>
#include <onnx/common/version.h>
#include <opencv2/core/version.hpp>

#include "common/dataset_list.h"
#include "common/error.h"
#include "quant/implemented_settings.h"
#include "quant/int8_graph.h"
#include "quant/range_choice.h"
#include "runtime/onnx_external_data.h"

namespace zorv::quant {

namespace {

// The model under construction with other model bytes, which hold their
// weights inline, in place of its "model" section.
class ReplacedModel : public model_file::ModelSource {
 public:
  // Keeps a reference to base, which must outlive this object; the header is a copy, so the edits
  // below leave the base model's own header alone.
  ReplacedModel(const model_file::ModelSource& base, std::string model)
      : base_(base), header_(base.header()), model_(std::move(model)) {
    header_.do_quantization = false;
    // Listed, the external data would be merged into the model once more.
    std::erase_if(header_.sections, [](const model_file::Section& s) {
      return model_file::is_external_section(s.name);
    });
  }
  const model_file::Header& header() const override { return header_; }
  std::string section(std::string_view name) const override {
    // Only the model section is answered from here; other names go to the base model.
    return name == model_file::kModelSection ? model_ : base_.section(name);
  }
  bool has_section(std::string_view name) const override {
    return name == model_file::kModelSection || base_.has_section(name);
  }

 private:
  const model_file::ModelSource& base_;
  model_file::Header header_;
  std::string model_;
};

// The versions come from the libraries' headers, so they are those this code was built against.
nlohmann::json library_versions() {
  return {{"onnx", onnx::LAST_RELEASE_VERSION},
          {"protobuf",
           google::protobuf::internal::VersionString(GOOGLE_PROTOBUF_VERSION)},
          {"opencv", CV_VERSION}};
}

}  // namespace

void check_quantize_settings(const QuantizeSettings& s) {
  check_implemented(kQuantizedDtype, s.dtype);
  check_implemented(kQuantizedMethod, s.method);
  check_implemented(kQuantizedAlgorithm, s.algorithm);
  // Turned into text so that the number goes through the same check and error wording as the other
  // settings.
  check_implemented(kQuantizedWeightRange, std::to_string(s.weight_range));
}

onnx::ModelProto quantizable_graph(
    const model_file::ModelSource& float_model) {
  const model_file::Header& header = float_model.header();
  if (!model_file::holds_onnx(header)) {
    throw Error("quantisation needs an ONNX model; this one is " +
                header.framework);
  }
  onnx::ModelProto model;
  if (!model.ParseFromString(float_model.section(model_file::kModelSection))) {
    throw Error("the model's ONNX bytes cannot be parsed");
  }
  // From here on the graph carries its own weights, which lets calibrate_graph run it without the
  // external sections.
  runtime::inline_external_data(model, float_model, "the float model");
  return model;
}

CalibrationTable calibrate_graph(const model_file::ModelSource& float_model,
                                 const onnx::ModelProto& model,
                                 const std::filesystem::path& dataset,
                                 const std::vector<NumberedSample>& samples,
                                 Algorithm algorithm, const QuantizeEnv& env) {
  if (samples.empty()) {
    throw Error("the dataset list " + dataset.string() +
                " names no sample; calibration needs at least one");
  }
  // The calibration graph, its bytes and the runtime over them are freed
  // before the caller goes on.
  const CalibrationModel calib = calibration_model(model);
  // Declared before the runtime, so it is destroyed after it and the runtime's source stays alive
  // throughout.
  const ReplacedModel calib_source(float_model,
                                   calib.model.SerializeAsString());
  // Asks for the float model, since the statistics have to describe the values before
  // quantisation.
  const std::unique_ptr<runtime::Runtime> runtime =
      env.open_runtime(calib_source, {.quantized = false});
  const std::vector<model_file::TensorDesc>& inputs =
      float_model.header().inputs;
  // The loader pairs each sample's files with the inputs of the float model's header, and
  // histograms are gathered only if the algorithm needs them.
  return calibrate(
      *runtime, dataset, samples,
      [&](const std::vector<std::string>& files) {
        return env.load_inputs(files, inputs);
      },
      calib.aliases, needs_histogram(algorithm), env.progress);
}

RangeLookup chosen_ranges(const CalibrationTable& table, Algorithm algorithm) {
  // The table is captured by reference and the algorithm by value, so the lookup stays usable only
  // as long as the table does.
  return [&table, algorithm](const std::string& name) -> std::optional<Range> {
    const TensorStats* stats = table.find(name);
    // A tensor that was never seen, or seen without a single value, has no range to choose from;
    // the empty result leaves that case to the caller.
    if (stats == nullptr || stats->count() == 0) return std::nullopt;
    return choose_range(*stats, algorithm);
  };
}

QuantizedModel quantized_model(Int8Graph graph, const CalibrationTable& table,
                               const QuantizeSettings& settings) {
  QuantizedModel result;
  result.int8_model = graph.model.SerializeAsString();
  QuantRecord& r = result.record;
  r.dtype = settings.dtype;
  r.algorithm = settings.algorithm;
  r.method = settings.method;
  r.weight_range = settings.weight_range;
  r.samples = table.samples;
  r.activations = graph.activations;
  r.int8_nodes = graph.int8_nodes;
  r.float_ops = graph.float_ops;
  // The graph was taken by value, so its tensor list can be moved out; its model was already
  // serialised above.
  r.tensors = std::move(graph.tensors);
  for (const std::string& name : table.order()) {
    // Names from order() must have an entry in the table, as the result of find is dereferenced
    // without a test.
    const TensorStats& s = *table.find(name);
    r.calibration.push_back({name, s.min(), s.max(), s.count()});
  }
  r.versions = library_versions();
  return result;
}

namespace {

// quantize_model over `samples`, or over the samples of `dataset` read
// where calibration needs them when `samples` is null.
QuantizedModel quantize(const model_file::ModelSource& float_model,
                        const std::filesystem::path& dataset,
                        const std::vector<NumberedSample>* samples,
                        const QuantizeSettings& settings,
                        const QuantizeEnv& env) {
  // Comes before parsing and calibration, so an unsupported setting fails before any sample is
  // run.
  check_quantize_settings(settings);
  const Algorithm algorithm = parse_algorithm(settings.algorithm);
  const onnx::ModelProto model = quantizable_graph(float_model);
  // Declared outside the branch because samples may point at it until calibration is over.
  std::vector<NumberedSample> read;
  // The list is read only after the model has been accepted, so a model that is not ONNX is
  // reported before any trouble with the dataset.
  if (samples == nullptr) {
    read = read_dataset_samples(dataset);
    samples = &read;
  }
  const CalibrationTable table =
      calibrate_graph(float_model, model, dataset, *samples, algorithm, env);
  // Reads table on each lookup, so table has to live until write_int8_graph returns.
  const RangeLookup ranges = chosen_ranges(table, algorithm);
  return quantized_model(
      write_int8_graph(model, ranges,
                       {.per_channel = settings.method == kPerChannel,
                        .weight_max = settings.weight_range}),
      table, settings);
}

}  // namespace

QuantizedModel quantize_model(const model_file::ModelSource& float_model,
                              const std::filesystem::path& dataset,
                              const QuantizeSettings& settings,
                              const QuantizeEnv& env) {
  // A null sample list makes quantize read the dataset itself.
  return quantize(float_model, dataset, nullptr, settings, env);
}

QuantizedModel quantize_model(const model_file::ModelSource& float_model,
                              const std::filesystem::path& dataset,
                              const std::vector<NumberedSample>& samples,
                              const QuantizeSettings& settings,
                              const QuantizeEnv& env) {
  // Here dataset is not read again; it is passed on for calibration and its error messages.
  return quantize(float_model, dataset, &samples, settings, env);
}

}  // namespace zorv::quant
