/*
 * Joins the quantiser and the accuracy analysis to the toolkit's logger, its runtime opener and an
 * input loader that can decode images. Both steps hand the real work to quantize_model or
 * run_accuracy_analysis through an environment of opener, loader and progress sink, then turn the
 * result into log lines. No state is kept between calls. Errors are not caught here, so a step
 * that throws logs no result lines.
 */
#include "quant/toolkit_steps.h"

#include "imaging/image_decoder.h"
#include "tools/zorv/tensor_files.h"

namespace zorv::quant {

InputsLoader demo_inputs_loader() {
  return [](const std::vector<std::string>& files,
            std::span<const model_file::TensorDesc> inputs) {
    return check::load_input_files(files, inputs, imaging::load_image);
  };
}

BuildQuantization quantize_for_build(const model_file::ModelSource& model,
                                     const std::string& dataset,
                                     const std::vector<NumberedSample>& samples,
                                     const QuantizeSettings& settings,
                                     bool single_core, ProgressSink* progress,
                                     const RuntimeOpener& open,
                                     api::zorv_log::ZORVLog& log) {
  log.i("build: optimization_level, model_pruning and quantize_weight have "
        "no effect on the simulator; they are recorded in the model file");
  const int threads = single_core ? 1 : 0;
  // The opener overrides the thread count in whatever options the quantiser passes and leaves the
  // other options alone. It holds `threads` and `open` by reference, which is sound because `env`
  // is used only inside this call.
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
  // The counts come from the same record that is returned as JSON, so the log line and the model
  // file's header agree.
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
  // Drops only the last extension and keeps the directory: out/tiny.zorv gives out/tiny, from
  // which out/tiny.accuracy.csv is named.
  stem.replace_extension();
  AnalysisResult result = run_accuracy_analysis(
      *file, inputs, stem, {open, demo_inputs_loader(), progress});
  // The culprit, when there is one, is worth a warning; the rest is the
  // summary a user asked for.
  for (const std::string& line : result.summary) {
    // rfind from position 0 can match only at the very start, so this is a prefix test. It relies
    // on the wording of the summary: if that phrase changes there, the culprit is logged as an
    // ordinary summary line.
    if (line.rfind("likely culprit", 0) == 0) {
      log.w(line);
    } else {
      log.s(line);
    }
  }
  return result;
}

}  // namespace zorv::quant
