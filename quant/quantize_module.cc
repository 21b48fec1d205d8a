/*
 * Reads a model file, quantises its float graph and writes a new model file holding the int8
 * graph, then hands back a text report and JSON figures. The C entry point wraps quantize, which
 * turns the request into options and an environment for quantize_mixed. The result feeds the new
 * sections and header, the report and the figures. The file is written before the report is put
 * together, so a report exists only when the write did not throw.
 */
#include "quant/quantize_module.h"

#include <unistd.h>

#include <cmath>
#include <exception>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "quant/mixed_precision.h"
#include "quant/progress.h"
#include "quant/quant_record.h"
#include "quant/toolkit_steps.h"
#include "runtime/model_file.h"
#include "runtime/runtime_loader.h"

namespace zorv::quant {
namespace {

// A figure for JSON: null when it is not finite, which JSON cannot hold.
nlohmann::ordered_json number_json(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value)
                              : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json figures_json(const MixedPrecisionResult& result,
                                    const MixedQuantizeRequest& request) {
  // Starts as an array, so a run that keeps no layer in float gives [] and not null.
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (const LayerHarm& layer : result.kept_float) {
    kept.push_back({{"node", layer.node},
                    {"op_type", layer.op_type},
                    {"cosine_cost", number_json(layer.cosine_cost)},
                    {"sqnr_db", number_json(layer.sqnr_db)},
                    {"macs", layer.macs},
                    {"by_user", layer.by_user}});
  }
  return {{"model", request.model},
          {"output", request.out},
          {"min_cosine", request.min_cosine},
          {"cosine_before", number_json(result.cosine_before)},
          {"cosine_after", number_json(result.cosine_after)},
          {"eval_samples", result.eval_samples},
          {"int8_macs", result.int8_macs},
          {"total_macs", result.total_macs},
          {"kept_float", std::move(kept)},
          {"already_float", result.already_float}};
}

struct Quantized {
  std::string report;
  nlohmann::ordered_json figures;
};

Quantized quantize(const MixedQuantizeRequest& request) {
  const std::unique_ptr<model_file::ModelFile> source =
      model_file::ModelFile::open(request.model);
  // Read from the source's own header: the copy edited below has this flag forced to true.
  const bool had_int8 = source->header().do_quantization;
  MixedPrecisionOptions options;
  options.settings.algorithm = request.algorithm;
  options.settings.method = request.method;
  options.settings.weight_range = request.weight_range;
  options.min_cosine = request.min_cosine;
  options.keep_float = request.keep_float;
  if (request.eval) options.eval = *request.eval;
  ProgressDisplay progress(std::cerr, "calibration", "samples",
                           ::isatty(STDERR_FILENO) != 0);
  // Copied to a local so that the opener captures a plain int. The opener overrides the thread
  // count in whatever options it is passed, 0 included, and leaves the other options as they came.
  const int threads = request.threads;
  const QuantizeEnv env{
      [threads](const model_file::ModelSource& s,
                const runtime::OpenOptions& o) {
        runtime::OpenOptions with_threads = o;
        with_threads.threads = threads;
        return runtime::load_runtime(s, with_threads);
      },
      demo_inputs_loader(), request.progress ? &progress : nullptr};
  const MixedPrecisionResult result =
      quantize_mixed(*source, request.dataset, options, env);

  model_file::Header header = source->header();
  std::vector<model_file::SectionSource> sections;
  for (const model_file::Section& s : header.sections) {
    // An int8 graph the source already holds is dropped here and the new one appended after the
    // loop, so the two never end up side by side.
    if (s.name == model_file::kQuantizedModelSection) continue;
    sections.push_back({s.name, std::nullopt, source->section(s.name)});
  }
  sections.push_back({model_file::kQuantizedModelSection, std::nullopt,
                      result.quantized.int8_model});
  // The copied list still describes the source's sections. It can be cleared only now, as the loop
  // above reads it; what to write is passed separately in `sections`.
  header.sections.clear();
  header.do_quantization = true;
  header.quantization = record_to_json(result.quantized.record);
  header.dataset = request.dataset;
  // Indexing by key turns null settings into an object but throws on an array or a plain value, so
  // settings of those kinds are left as they are.
  if (header.settings.is_null() || header.settings.is_object()) {
    header.settings["quantized_dtype"] = options.settings.dtype;
    header.settings["quantized_algorithm"] = options.settings.algorithm;
    header.settings["quantized_method"] = options.settings.method;
    header.settings["quantized_weight_range"] = options.settings.weight_range;
  }
  model_file::write_model_file(request.out, std::move(header), sections);

  std::string report = mixed_precision_report(result, request.min_cosine);
  if (had_int8) {
    report += request.model + " held an int8 graph already: quantised again "
              "from its float graph\n";
  }
  report += "written to " + request.out + "\n";
  return {std::move(report), figures_json(result, request)};
}

}  // namespace
}  // namespace zorv::quant

extern "C" int zorv_quantize_mixed(
    const zorv::quant::MixedQuantizeRequest* request, std::string* report,
    std::string* figures, std::string* error) {
  // Turns exceptions into a return code, since the caller comes through a C interface and reads
  // the reason from *error.
  try {
    zorv::quant::Quantized quantized = zorv::quant::quantize(*request);
    *report = std::move(quantized.report);
    *figures = quantized.figures.dump();
    return 0;
  } catch (const std::exception& e) {
    *error = e.what();
    return 1;
  }
}
