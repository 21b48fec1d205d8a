/*
 * Runs the float and the int8 graph of one quantised model on the same inputs, compares them
 * tensor by tensor, and writes the rows as a CSV and a text table. The same rows then feed the
 * summary: a line for each model output that has a row, the tensors with the lowest SQNR, and a
 * guess at the layer that does the harm. That guess needs the graph's wiring, which is taken from
 * the float ONNX model.
 */
#include "quant/accuracy_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include <onnx/onnx_pb.h>

#include "common/error.h"
#include "common/replacement_file.h"
#include "common/split.h"
#include "quant/quant_record.h"

namespace zorv::quant {

namespace {

void write_table(const std::filesystem::path& path, const std::string& text) {
  ReplacementFile file(path, "the accuracy table " + path.string());
  file.write(text);
  file.commit();
}

}  // namespace

AnalysisResult run_accuracy_analysis(const model_file::ModelSource& model,
                                     const std::string& inputs,
                                     const std::filesystem::path& table_stem,
                                     const AnalysisEnv& env) {
  const model_file::Header& header = model.header();
  // Both are needed: the header must say the model was quantised, and the int8 section must really
  // be in the file.
  if (!header.do_quantization ||
      !model.has_section(model_file::kQuantizedModelSection)) {
    throw Error(
        "the model was built without quantisation: there is no int8 model "
        "to compare with the float one");
  }
  const QuantRecord record = record_from_json(header.quantization);
  std::vector<std::string> files;
  // Runs of spaces give empty pieces, which are dropped: "a.npy  b.npy" yields two files.
  for (std::string_view piece : split_at(inputs, ' ')) {
    if (!piece.empty()) files.emplace_back(piece);
  }
  const std::vector<NdArray> arrays = env.load_inputs(files, header.inputs);
  // The engine may report helper layers of its own beside the model's
  // tensors; only the tensors the float graph names are compared.
  onnx::ModelProto float_graph;
  if (!float_graph.ParseFromString(model.section(model_file::kModelSection))) {
    throw Error("the model's ONNX bytes cannot be parsed");
  }
  std::set<std::string> graph_tensors;
  for (const auto& node : float_graph.graph().node()) {
    graph_tensors.insert(node.output().begin(), node.output().end());
  }
  if (env.progress) env.progress->update(0, 2);
  std::vector<runtime::NamedArray> float_run;
  for (auto& tensor :
       env.open_runtime(model, {.quantized = false})->run_all(arrays)) {
    if (graph_tensors.count(tensor.first)) {
      float_run.push_back(std::move(tensor));
    }
  }
  if (env.progress) env.progress->update(1, 2);
  const std::vector<runtime::NamedArray> int8_run =
      env.open_runtime(model, {.quantized = true})->run_all(arrays);
  if (env.progress) env.progress->update(2, 2);

  AnalysisResult result;
  result.rows = compare_layers(float_run, int8_run, record.tensors);
  // The suffix is appended to the stem and replaces nothing: out/m gives out/m.accuracy.csv.
  result.csv = table_stem.string() + ".accuracy.csv";
  result.text = table_stem.string() + ".accuracy.txt";
  write_table(result.csv, rows_csv(result.rows));
  write_table(result.text, rows_text(result.rows));

  result.summary.push_back("accuracy analysis: " +
                           std::to_string(result.rows.size()) +
                           " tensors compared, table written to " +
                           result.csv.string() + " and " +
                           result.text.string());
  for (const model_file::TensorDesc& out : header.outputs) {
    for (const LayerRow& row : result.rows) {
      if (row.name == out.name) {
        result.summary.push_back("output '" + out.name + "': " +
                                 figures_text(row));
      }
    }
  }
  if (std::string line = lowest_sqnr_line(result.rows); !line.empty()) {
    result.summary.push_back(std::move(line));
  }
  // Maps each tensor to the inputs of the node that produces it; all outputs of one node share the
  // same inputs.
  std::map<std::string, std::vector<std::string>> inputs_of;
  for (const auto& node : float_graph.graph().node()) {
    for (const auto& out : node.output()) {
      inputs_of[out].assign(node.input().begin(), node.input().end());
    }
  }
  for (std::string& line : harm_summary(result.rows, inputs_of)) {
    result.summary.push_back(std::move(line));
  }
  return result;
}

std::string lowest_sqnr_line(const std::vector<LayerRow>& rows) {
  std::vector<const LayerRow*> finite;
  for (const LayerRow& row : rows) {
    // Leaves out infinite values, as for tensors without error, and NaN, which would also break
    // the ordering the sort needs.
    if (std::isfinite(row.sqnr_db)) finite.push_back(&row);
  }
  std::stable_sort(finite.begin(), finite.end(),
                   [](const LayerRow* a, const LayerRow* b) {
                     return a->sqnr_db < b->sqnr_db;
                   });
  const size_t shown = std::min(finite.size(), kLowestShown);
  std::string line;
  for (size_t k = 0; k < shown; ++k) {
    char sqnr[32];
    std::snprintf(sqnr, sizeof sqnr, "' %.1f dB", finite[k]->sqnr_db);
    // The closing quote of the name comes from `sqnr`, giving for example: lowest SQNR: 'a' 12.3
    // dB, 'b' 15.0 dB.
    line += (k == 0 ? "lowest SQNR: '" : ", '") + finite[k]->name + sqnr;
  }
  return line;
}

std::vector<std::string> harm_summary(
    const std::vector<LayerRow>& rows,
    const std::map<std::string, std::vector<std::string>>& inputs_of) {
  char text[256];
  // A NaN cosine compares false, so it does not count as harm by itself.
  const bool harmed = std::any_of(rows.begin(), rows.end(), [](const auto& r) {
    return r.cosine < kCulpritCosine;
  });
  if (!harmed) {
    std::snprintf(text, sizeof text,
                  "every compared tensor keeps a cosine of at least %.2f",
                  kCulpritCosine);
    return {text};
  }
  std::map<std::string, double> sqnr;
  for (const LayerRow& row : rows) sqnr[row.name] = row.sqnr_db;
  const LayerRow* culprit = nullptr;
  double culprit_drop = 0;
  double culprit_inputs = 0;
  // Looks for the layer where the SQNR falls most between inputs and output, not for the lowest
  // SQNR, since error is inherited from earlier layers. If a layer's worst input has 30 dB and its
  // output 12, the drop is 18; a next layer going from 12 to 10 drops only 2, so the first is
  // blamed.
  for (const LayerRow& row : rows) {
    if (!std::isfinite(row.sqnr_db)) continue;
    double inputs = std::numeric_limits<double>::infinity();
    bool compared = false;
    if (auto it = inputs_of.find(row.name); it != inputs_of.end()) {
      for (const std::string& in : it->second) {
        auto s = sqnr.find(in);
        // Inputs without a row, such as weights or model inputs, say nothing about inherited error
        // and are skipped. An infinite SQNR does count as compared and is capped below.
        if (s == sqnr.end() || std::isnan(s->second)) continue;
        inputs = std::min(inputs, s->second);
        compared = true;
      }
    }
    // No input is better than 8 bits can be; one computed from model
    // inputs alone is judged against that too.
    if (!compared || inputs > kIdealSqnrDb) inputs = kIdealSqnrDb;
    const double drop = inputs - row.sqnr_db;
    // The null test admits the first candidate even when its drop is negative; after that only a
    // larger drop wins, so the earliest row keeps a tie.
    if (culprit == nullptr || drop > culprit_drop) {
      culprit = &row;
      culprit_drop = drop;
      culprit_inputs = inputs;
    }
  }
  if (culprit == nullptr) {
    std::snprintf(text, sizeof text,
                  "no tensor has a finite SQNR; the table names those below "
                  "cosine %.2f",
                  kCulpritCosine);
    return {text};
  }
  std::vector<std::string> lines;
  // The text is cut to fit the buffer, so a very long tensor name may shorten this line; the hint
  // below uses the full name.
  std::snprintf(text, sizeof text,
                "likely culprit: '%s', SQNR %.1f dB against %.1f dB at its "
                "inputs (cosine %.6f)",
                culprit->name.c_str(), culprit->sqnr_db, culprit_inputs,
                culprit->cosine);
  lines.push_back(text);
  // A row whose quant_min is NaN gets no hint to keep it float.
  if (!std::isnan(culprit->quant_min)) {
    lines.push_back("to keep it float: zorv quantize --keep-float " +
                    culprit->name + ", or --min-cosine to choose the layers");
  }
  return lines;
}

}  // namespace zorv::quant
