// zorv eval: every sample of a dataset list through the model, each output
// compared with the float graph's or with reference files, in one process.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/npy.h"
#include "common/replacement_file.h"
#include "tools/zorv/commands.h"
#include "tools/zorv/dataset_samples.h"
#include "tools/zorv/eval_stats.h"
#include "tools/zorv/model_text.h"

namespace zorv::tools {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string joined(const std::vector<std::string>& files) {
  std::string text;
  for (const std::string& file : files) {
    if (!text.empty()) text += " ";
    text += file;
  }
  return text;
}

// Loads and runs one sample, naming its line (and, for a failed run, its
// files) in any error.
std::vector<NdArray> run_sample(runtime::Runtime& runtime,
                                const NumberedSample& sample,
                                const std::string& where, Env& env) {
  // Every path is checked before any file is loaded. The error_code overload does not throw, so a
  // path that cannot be queried is reported as missing too, with its line.
  for (const std::string& file : sample.files) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      throw Error(where + ": " + file + ": no such input file");
    }
  }
  std::vector<NdArray> inputs;
  try {
    // Files are matched to the inputs of this runtime's own header. When eval also runs the float
    // graph, it calls this function again and the files are loaded a second time.
    inputs = check::load_input_files(sample.files, runtime.header().inputs,
                                     env.load_image);
  } catch (const std::exception& e) {
    throw Error(where + ": " + e.what());
  }
  std::vector<NdArray> outputs;
  try {
    outputs = runtime.run(inputs);
  } catch (const std::exception& e) {
    throw Error(where + ": " + joined(sample.files) + ": " + e.what());
  }
  // eval pairs outputs with names by position, so a count that differs from the header's must stop
  // here, before anything is indexed.
  if (outputs.size() != runtime.header().outputs.size()) {
    throw Error(where + ": the model gave " + std::to_string(outputs.size()) +
                " output(s) for " +
                std::to_string(runtime.header().outputs.size()));
  }
  return outputs;
}

// The reference of output `name` of sample `index` from
// <dir>/<index>/<name>.npy, read as stored.
NdArray load_reference(const fs::path& dir, size_t index,
                       const std::string& name, const std::string& where) {
  const fs::path file = dir / std::to_string(index) / (name + ".npy");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    throw Error(where + ": no reference file " + file.string() +
                " for output '" + name + "'");
  }
  try {
    return load_npy(file);
  } catch (const std::exception& e) {
    throw Error(where + ": " + e.what());
  }
}

// Infinities and NaN are spelled out here, so that they read the same whatever the C library
// prints; an output without any error has an SQNR of "inf".
std::string fixed(double value, int digits) {
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (std::isnan(value)) return "nan";
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

// Six significant digits suit figures of any size: 0.0000023 becomes "2.3e-06" and 0.99 stays
// "0.99".
std::string general(double value) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

// Takes a share from 0 to 1: 0.9375 becomes "93.75%".
std::string percent(double share) { return fixed(100 * share, 2) + "%"; }

// Prints rows of cells with each column as wide as its widest cell, two
// spaces apart.
void print_table(const std::vector<std::vector<std::string>>& rows,
                 std::ostream& out) {
  // The first pass finds the widths, growing the list when a row has more cells than those before
  // it; the second pass prints.
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t c = 0; c < row.size(); ++c) {
      widths[c] = std::max(widths[c], row[c].size());
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // The last cell of a row gets no padding, so lines do not end in spaces. Elsewhere
      // "0.989949" under "mean cosine" gets 11 - 8 + 2 = 5 spaces.
      if (c + 1 < row.size()) {
        line += std::string(widths[c] - row[c].size() + 2, ' ');
      }
    }
    out << line << "\n";
  }
}

// A figure for the report: null when it is not finite, which JSON cannot
// hold.
ordered_json number_json(double value) {
  return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr);
}

// `samples` must be the list that was fed to `a`, in the same order, and not empty, because
// worst_sample() is used as an index into it.
ordered_json output_json(const OutputAccuracy& a,
                         const std::vector<NumberedSample>& samples) {
  ordered_json entry{{"name", a.name()},
                     {"mean_cosine", number_json(a.mean_cosine())},
                     {"min_cosine", number_json(a.min_cosine())},
                     {"min_cosine_line", samples[a.worst_sample()].line},
                     {"sqnr_db", number_json(a.sqnr_db())},
                     {"max_abs_error", number_json(a.max_abs_error())}};
  // For other outputs the two keys are left out, where the table shows "-".
  if (a.classifier()) {
    entry["top1_agreement"] = a.top1_agreement();
    entry["top5_agreement"] = a.top5_agreement();
  }
  ordered_json cosines = ordered_json::array();
  // One entry for each sample in list order, with null for NaN, so positions still match the
  // report's samples.
  for (double c : a.cosines()) cosines.push_back(number_json(c));
  entry["cosines"] = std::move(cosines);
  return entry;
}

}  // namespace

// Runs each sample, adds its outputs to one OutputAccuracy per output name, then prints the table,
// applies the optional cosine gate and builds the report. Only a missed gate returns 1; a bad
// model, list, sample or reference throws, and then neither table nor report is produced.
int eval(const EvalOptions& options, Env& env,
         nlohmann::ordered_json* report_out) {
  std::ostream& out = *env.out;
  const std::unique_ptr<model_file::ModelSource> source =
      env.open_model(options.model);
  const model_file::Header& header = source->header();
  if (!options.reference_dir && !header.do_quantization) {
    throw Error(options.model.string() +
                ": holds no quantised graph, so the float reference is the "
                "model itself; give --reference DIR");
  }
  // Read whole before anything runs: the list is read inside its own
  // folder.
  const std::vector<NumberedSample> samples = read_samples(options.dataset);

  // A model without a quantised graph can get here when a reference folder is given, so the
  // summary and the report ask the runtime which graph it ran.
  const std::unique_ptr<runtime::Runtime> runtime = env.open_runtime(
      *source, {.quantized = true, .threads = options.threads});
  // Stays null with a reference folder; the loop below tests this pointer to choose where
  // references come from.
  std::unique_ptr<runtime::Runtime> reference_runtime;
  if (!options.reference_dir) {
    reference_runtime = env.open_runtime(
        *source, {.quantized = false, .threads = options.threads});
  }

  // One order holds throughout: index o means the same output in names, outputs, references and
  // accuracy.
  const std::vector<std::string> names = check::output_names(header);
  std::vector<OutputAccuracy> accuracy;
  for (const std::string& name : names) accuracy.emplace_back(name);
  // Arrays live for one sample only. What remains of it is a cosine and running totals, so memory
  // hardly grows with the length of the list.
  for (size_t s = 0; s < samples.size(); ++s) {
    const std::string where =
        options.dataset.string() + ":" + std::to_string(samples[s].line);
    const std::vector<NdArray> outputs =
        run_sample(*runtime, samples[s], where, env);
    std::vector<NdArray> references;
    if (reference_runtime) {
      references = run_sample(*reference_runtime, samples[s], where, env);
    } else {
      for (const std::string& name : names) {
        references.push_back(
            load_reference(*options.reference_dir, s, name, where));
      }
    }
    for (size_t o = 0; o < names.size(); ++o) {
      // add() knows neither the line nor the output, so both are put in front of its message.
      try {
        accuracy[o].add(outputs[o], references[o]);
      } catch (const std::exception& e) {
        throw Error(where + ": output '" + names[o] + "': " + e.what());
      }
    }
  }

  const std::string reference_text =
      options.reference_dir ? options.reference_dir->string() : "float graph";
  out << "model file: " << options.model.string() << " ("
      << (runtime->quantized() ? "quantized" : "float")
      << " graph), reference: " << reference_text
      << ", dataset: " << options.dataset.string() << ", "
      << samples.size() << " sample(s)\n";
  std::vector<std::vector<std::string>> rows = {
      {"output", "mean cosine", "min cosine", "worst line", "SQNR dB",
       "max abs error", "top-1", "top-5"}};
  // worst_sample() is a valid index here because read_samples refuses an empty list and every
  // sample was added once, in order.
  for (const OutputAccuracy& a : accuracy) {
    rows.push_back({a.name(), fixed(a.mean_cosine(), 6),
                    fixed(a.min_cosine(), 6),
                    std::to_string(samples[a.worst_sample()].line),
                    fixed(a.sqnr_db(), 2), general(a.max_abs_error()),
                    a.classifier() ? percent(a.top1_agreement()) : "-",
                    a.classifier() ? percent(a.top5_agreement()) : "-"});
  }
  print_table(rows, out);

  bool passed = true;
  if (options.min_cosine) {
    // The gate is rounded for display only; the comparison below uses the full value.
    const std::string gate = general(*options.min_cosine);
    std::string below;
    // The gate judges the mean, not the worst sample: cosines 1.0 and 0.97 average 0.985 and pass
    // a gate of 0.98. Each output that misses it gets its own line and is named again in the
    // verdict.
    for (const OutputAccuracy& a : accuracy) {
      // A NaN mean fails too.
      if (a.mean_cosine() >= *options.min_cosine) continue;
      out << a.name() << ": mean cosine " << fixed(a.mean_cosine(), 6)
          << " is below " << gate << "\n";
      below += (below.empty() ? "" : ", ") + a.name();
    }
    passed = below.empty();
    out << (passed ? "every output reaches mean cosine " + gate + ": PASS"
                   : "mean cosine below " + gate + " for " + below + ": FAIL")
        << "\n";
  }

  // Comes after the gate but does not depend on it passing, so a failing evaluation still leaves
  // its report.
  if (options.json_file || report_out) {
    ordered_json sample_list = ordered_json::array();
    for (const NumberedSample& sample : samples) {
      sample_list.push_back({{"line", sample.line}, {"files", sample.files}});
    }
    ordered_json output_list = ordered_json::array();
    for (const OutputAccuracy& a : accuracy) {
      output_list.push_back(output_json(a, samples));
    }
    ordered_json report{{"model", model_json(options.model, header)},
                        {"quantized_run", runtime->quantized()},
                        {"dataset", options.dataset.string()},
                        {"reference", options.reference_dir
                                          ? options.reference_dir->string()
                                          : "float"},
                        {"samples", std::move(sample_list)},
                        {"outputs", std::move(output_list)}};
    if (options.min_cosine) {
      report["min_cosine"] = *options.min_cosine;
      report["passed"] = passed;
    }
    // The file is written before the report is moved into *report_out, since the move empties the
    // local object.
    if (options.json_file) {
      ReplacementFile file(*options.json_file, "the report");
      file.write(report.dump(2) + "\n");
      file.commit(ReplacementFile::Sync::kNo);
    }
    if (report_out) *report_out = std::move(report);
  }
  return passed ? 0 : 1;
}

}  // namespace zorv::tools
