#include "quant/toolkit_steps.h"

#include "common/error.h"
#include "imaging/image_decoder.h"
#include "quant/implemented_settings.h"
#include "tools/zorv/tensor_files.h"

namespace zorv::quant {

namespace {

// A text setting, or `otherwise` when not configured.
std::string text_setting(const Value& value, const std::string& key,
                         const std::string& otherwise) {
  if (value.is_null()) return otherwise;
  if (!value.is_text()) {
    throw Error(key + " must be text, not " + text_form(value));
  }
  return value.as_text();
}

}  // namespace

InputsLoader demo_inputs_loader() {
  return [](const std::vector<std::string>& files,
            std::span<const model_file::TensorDesc> inputs) {
    return check::load_input_files(files, inputs, imaging::load_image);
  };
}

BuildQuantization quantize_for_build(const model_file::ModelSource& model,
                                     const std::string& dataset,
                                     const std::vector<NumberedSample>& samples,
                                     const api::ConfigArgs* config,
                                     ProgressSink* progress,
                                     const RuntimeOpener& open,
                                     api::zorv_log::ZORVLog& log) {
  QuantizeSettings settings;
  bool single_core = false;
  if (config) {
    settings.dtype = text_setting(config->quantized_dtype, "quantized_dtype",
                                  settings.dtype);
    settings.algorithm = text_setting(config->quantized_algorithm,
                                      "quantized_algorithm",
                                      settings.algorithm);
    settings.method = text_setting(config->quantized_method,
                                   "quantized_method", settings.method);
    const std::optional<int> range = weight_range_setting(config->configs);
    if (!range) {
      const Value v = config->configs.get(kQuantizedWeightRange.key);
      throw Error("quantized_weight_range must be 127 or 64, not " +
                  (v.is_text() ? "'" + v.as_text() + "'" : text_form(v)));
    }
    settings.weight_range = *range;
    single_core = config->single_core_mode.truthy();
  }
  log.i("build: optimization_level, model_pruning and quantize_weight have "
        "no effect on the simulator; they are recorded in the model file");
  const int threads = single_core ? 1 : 0;
  const QuantizeEnv env{
      [&](const model_file::ModelSource& source,
          const runtime::OpenOptions& options) {
        runtime::OpenOptions o = options;
        o.threads = threads;
        return open(source, o);
      },
      demo_inputs_loader(), progress};
  const QuantizedModel q =
      quantize_model(model, dataset, samples, settings, env);
  log.i("build: calibrated on " + std::to_string(q.record.samples) +
        " samples (" + settings.algorithm + ", " + settings.method +
        "); " + std::to_string(q.record.int8_nodes) +
        " operators run in int8, " + std::to_string(q.record.float_ops.size()) +
        " stay float");
  return {q.int8_model, record_to_json(q.record)};
}

AnalysisResult analyse_model_file(const std::filesystem::path& model_file,
                                  const std::string& inputs,
                                  const RuntimeOpener& open,
                                  api::zorv_log::ZORVLog& log,
                                  ProgressSink* progress) {
  const std::unique_ptr<model_file::ModelFile> file =
      model_file::ModelFile::open(model_file);
  std::filesystem::path stem = model_file;
  stem.replace_extension();
  AnalysisResult result = run_accuracy_analysis(
      *file, inputs, stem, {open, demo_inputs_loader(), progress});
  // The culprit, when there is one, is worth a warning; the rest is the
  // summary a user asked for.
  for (const std::string& line : result.summary) {
    if (line.rfind("likely culprit", 0) == 0) {
      log.w(line);
    } else {
      log.s(line);
    }
  }
  return result;
}

}  // namespace zorv::quant
