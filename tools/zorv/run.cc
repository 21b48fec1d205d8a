// zorv run: one set of input files, or every sample of a dataset list,
// through the model; outputs to .npy, optionally compared with reference
// files.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/replacement_file.h"
#include "tools/zorv/commands.h"
#include "tools/zorv/dataset_samples.h"
#include "tools/zorv/model_text.h"

namespace zorv::tools {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

ordered_json comparison_json(const check::Comparison& c) {
  ordered_json entry{{"name", c.name}, {"passed", c.passed()}};
  // An entry carries either the figures or the problem that kept them from being computed, never
  // both.
  if (c.problem.empty()) {
    entry["cosine"] = c.cosine;
    entry["max_abs_error"] = c.max_abs;
    entry["allclose"] = c.allclose;
  } else {
    entry["problem"] = c.problem;
  }
  return entry;
}

// Warns on env.err about each input that looks normalised already while
// the model normalises it again.
void warn_if_normalised(const std::vector<std::string>& files,
                        const std::vector<NdArray>& inputs,
                        const model_file::Header& header, Env& env) {
  // Preprocessing may cover just the first inputs; the rest are not checked.
  for (size_t i = 0; i < inputs.size() && i < header.preprocess.size(); ++i) {
    const std::string warning = check::normalised_warning(
        inputs[i], header.inputs[i], header.preprocess[i]);
    if (!warning.empty()) {
      *env.err << "zorv: warning: " << files[i] << ": " << warning
               << "; give --raw if it is\n";
    }
  }
}

// One set of inputs run: what it wrote and how it compared.
struct SampleRun {
  ordered_json report;
  // Stays true when there is nothing to compare with, so a plain run counts as passed.
  bool passed = true;
  double seconds = 0;  // the run itself
};

// Runs `inputs`, loaded from `files`, writes the outputs into `out_dir` and
// compares them with `compare_dir` when given.
SampleRun run_sample(runtime::Runtime& runtime, const model_file::Header& header,
                     const std::vector<std::string>& files,
                     const std::vector<NdArray>& inputs,
                     const fs::path& out_dir,
                     const std::optional<fs::path>& compare_dir,
                     const RunOptions& options, Env& env) {
  std::ostream& out = *env.out;
  if (!options.raw) warn_if_normalised(files, inputs, header, env);
  SampleRun result;
  // The clock covers the model alone, not the writing or comparing of files.
  const double start = env.now();
  const std::vector<NdArray> outputs = runtime.run(inputs);
  result.seconds = env.now() - start;

  const std::vector<std::string> names = check::output_names(header);
  // Written before any comparison, so the outputs are on disk for inspection even when they
  // differ. Names, outputs and written files correspond by index.
  const std::vector<fs::path> written_files =
      check::write_output_files(out_dir, names, outputs);
  ordered_json written = ordered_json::array();
  for (size_t i = 0; i < written_files.size(); ++i) {
    out << "wrote " << written_files[i].string() << " ("
        << dtype_name(outputs[i].dtype()) << " "
        << shape_text(outputs[i].shape()) << ")\n";
    ordered_json entry = array_json(names[i], outputs[i]);
    entry["file"] = written_files[i].string();
    written.push_back(std::move(entry));
  }
  result.report = {{"inputs", files}, {"outputs", std::move(written)}};
  if (!compare_dir) return result;

  out << "compare with " << compare_dir->string() << " ("
      << check::tolerance_text(options.tolerance) << ")\n";
  // Compares the arrays in memory, not the files just written.
  const std::vector<check::Comparison> comparisons =
      check::compare_with_references(*compare_dir, names, outputs,
                                     options.tolerance);
  ordered_json entries = ordered_json::array();
  for (const check::Comparison& c : comparisons) {
    out << check::comparison_line(c) << "\n";
    // One failure settles the result, but the loop goes on, so every output gets its line and its
    // report entry.
    result.passed = result.passed && c.passed();
    entries.push_back(comparison_json(c));
  }
  out << (result.passed ? "all outputs match" : "outputs differ") << "\n";
  ordered_json comparison{{"reference_dir", compare_dir->string()},
                          {"rtol", options.tolerance.rtol},
                          {"atol", options.tolerance.atol}};
  if (options.tolerance.min_cosine) {
    comparison["min_cosine"] = *options.tolerance.min_cosine;
  }
  comparison["passed"] = result.passed;
  comparison["outputs"] = std::move(entries);
  result.report["comparison"] = std::move(comparison);
  return result;
}

// Runs every sample of options.list, sample k into <out_dir>/<k>, compared
// with <compare_dir>/<k>; the report lists the samples.
bool run_list(runtime::Runtime& runtime, const model_file::Header& header,
              const RunOptions& options, Env& env, ordered_json& report,
              double& seconds) {
  // The whole list is read before the first sample runs.
  const std::vector<NumberedSample> samples = read_samples(*options.list);
  ordered_json entries = ordered_json::array();
  bool passed = true;
  for (size_t k = 0; k < samples.size(); ++k) {
    const std::string where =
        options.list->string() + ":" + std::to_string(samples[k].line);
    const std::string index = std::to_string(k);
    *env.out << "sample " << index << " (" << where << ")\n";
    SampleRun run;
    try {
      const std::vector<NdArray> inputs = check::load_input_files(
          samples[k].files, header.inputs, env.load_image);
      run = run_sample(runtime, header, samples[k].files, inputs,
                       options.out_dir / index,
                       options.compare_dir
                           ? std::optional(*options.compare_dir / index)
                           : std::nullopt,
                       options, env);
    } catch (const std::exception& e) {
      // Any failure of a sample ends the run with the list and line put in front. Outputs of
      // earlier samples stay written, but no report is, as the exception leaves run() before that
      // point.
      throw Error(where + ": " + e.what());
    }
    // A sample that merely differs does not stop the list.
    passed = passed && run.passed;
    // Adds to the caller's total, which has to start at 0.
    seconds += run.seconds;
    run.report["line"] = samples[k].line;
    entries.push_back(std::move(run.report));
  }
  report["samples"] = std::move(entries);
  return passed;
}

}  // namespace

int run(const RunOptions& options, Env& env) {
  // True in both wrong cases: a list together with input files, and neither of them.
  if (options.list.has_value() == !options.inputs.empty()) {
    throw Error(options.model.string() +
                ": give the input files or --list, one of the two");
  }
  const double start = env.now();
  const std::unique_ptr<model_file::ModelSource> source =
      env.open_model(options.model);
  const model_file::Header& header = source->header();
  // A bad input file is reported before the runtime is opened.
  const std::vector<NdArray> inputs =
      options.list ? std::vector<NdArray>{}
                   : check::load_input_files(options.inputs, header.inputs,
                                             env.load_image);

  // With input files their loading falls before this point and counts as "open_model". With a
  // list, samples are loaded later and their loading is in none of the three times.
  const double open_start = env.now();
  const std::unique_ptr<runtime::Runtime> runtime = env.open_runtime(
      *source, {.quantized = !options.float_model,
                .threads = options.threads,
                .raw = options.raw});
  const double run_start = env.now();

  ordered_json report{{"model", options.model.string()}};
  if (options.header) report["header"] = model_json(options.model, header);
  // What the runtime does, not what was asked for: the option is only a request for the quantised
  // graph.
  report["quantized_run"] = runtime->quantized();
  bool passed = true;
  double seconds = 0;
  if (options.list) {
    report["list"] = options.list->string();
    passed = run_list(*runtime, header, options, env, report, seconds);
  } else {
    SampleRun one = run_sample(*runtime, header, options.inputs, inputs,
                               options.out_dir, options.compare_dir, options,
                               env);
    passed = one.passed;
    seconds = one.seconds;
    // A single run puts its "inputs", "outputs" and "comparison" at the top level, where a list
    // run has "samples".
    report.update(one.report);
  }
  report["seconds"] = {{"open_model", open_start - start},
                       {"open_runtime", run_start - open_start},
                       {"run", seconds}};
  if (options.json_file) {
    // Replaced whole but not synced, like the output files it describes:
    // a run can write both again.
    ReplacementFile file(*options.json_file, "the report");
    file.write(report.dump(2) + "\n");
    file.commit(ReplacementFile::Sync::kNo);
  }
  // Differing outputs are a status, not an exception, and the report is already written by then.
  return passed ? 0 : 1;
}

}  // namespace zorv::tools
