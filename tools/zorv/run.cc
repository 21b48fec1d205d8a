// zorv run: one set of input files through the model, outputs to .npy,
// optionally compared with reference files.
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/replacement_file.h"
#include "tools/zorv/commands.h"
#include "tools/zorv/model_text.h"

namespace zorv::tools {

namespace {

using nlohmann::ordered_json;

ordered_json comparison_json(const check::Comparison& c) {
  ordered_json entry{{"name", c.name}, {"passed", c.passed()}};
  if (c.problem.empty()) {
    entry["cosine"] = c.cosine;
    entry["max_abs_error"] = c.max_abs;
    entry["allclose"] = c.allclose;
  } else {
    entry["problem"] = c.problem;
  }
  return entry;
}

}  // namespace

int run(const RunOptions& options, Env& env) {
  std::ostream& out = *env.out;
  const double start = env.now();
  const std::unique_ptr<model_file::ModelSource> source =
      env.open_model(options.model);
  const model_file::Header& header = source->header();
  const std::vector<NdArray> inputs =
      check::load_input_files(options.inputs, header.inputs, env.load_image);

  const double open_start = env.now();
  const std::unique_ptr<runtime::Runtime> runtime = env.open_runtime(
      *source, {.quantized = !options.float_model, .threads = options.threads});
  const double run_start = env.now();
  const std::vector<NdArray> outputs = runtime->run(inputs);
  const double run_end = env.now();

  const std::vector<std::string> names = check::output_names(header);
  const std::vector<std::filesystem::path> files =
      check::write_output_files(options.out_dir, names, outputs);
  ordered_json written = ordered_json::array();
  for (size_t i = 0; i < files.size(); ++i) {
    out << "wrote " << files[i].string() << " ("
        << dtype_name(outputs[i].dtype()) << " "
        << shape_text(outputs[i].shape()) << ")\n";
    ordered_json entry = array_json(names[i], outputs[i]);
    entry["file"] = files[i].string();
    written.push_back(std::move(entry));
  }

  bool passed = true;
  ordered_json report{{"model", model_json(options.model, header)},
                      {"inputs", options.inputs},
                      {"quantized_run", runtime->quantized()},
                      {"outputs", std::move(written)},
                      {"seconds", {{"open_model", open_start - start},
                                   {"open_runtime", run_start - open_start},
                                   {"run", run_end - run_start}}}};
  if (options.compare_dir) {
    out << "compare with " << options.compare_dir->string() << " ("
        << check::tolerance_text(options.tolerance) << ")\n";
    const std::vector<check::Comparison> comparisons =
        check::compare_with_references(*options.compare_dir, names, outputs,
                                       options.tolerance);
    ordered_json entries = ordered_json::array();
    for (const check::Comparison& c : comparisons) {
      out << check::comparison_line(c) << "\n";
      passed = passed && c.passed();
      entries.push_back(comparison_json(c));
    }
    out << (passed ? "all outputs match" : "outputs differ") << "\n";
    report["comparison"] = {{"reference_dir", options.compare_dir->string()},
                            {"rtol", options.tolerance.rtol},
                            {"atol", options.tolerance.atol}};
    if (options.tolerance.min_cosine) {
      report["comparison"]["min_cosine"] = *options.tolerance.min_cosine;
    }
    report["comparison"]["passed"] = passed;
    report["comparison"]["outputs"] = std::move(entries);
  }
  if (options.json_file) {
    // Replaced whole but not synced, like the output files it describes:
    // a run can write both again.
    ReplacementFile file(*options.json_file, "the report");
    file.write(report.dump(2) + "\n");
    file.commit(ReplacementFile::Sync::kNo);
  }
  return passed ? 0 : 1;
}

}  // namespace zorv::tools
