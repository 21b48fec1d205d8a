#include "quant/accuracy_analysis.h"

#include <cstdio>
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
  if (!header.do_quantization || !model.has_section("quantized_model")) {
    throw Error(
        "the model was built without quantisation: there is no int8 model "
        "to compare with the float one");
  }
  const QuantRecord record = record_from_json(header.quantization);
  std::vector<std::string> files;
  for (std::string_view piece : split_at(inputs, ' ')) {
    if (!piece.empty()) files.emplace_back(piece);
  }
  const std::vector<NdArray> arrays = env.load_inputs(files, header.inputs);
  // The engine may report helper layers of its own beside the model's
  // tensors; only the tensors the float graph names are compared.
  onnx::ModelProto float_graph;
  if (!float_graph.ParseFromString(model.section("model"))) {
    throw Error("the model's ONNX bytes cannot be parsed");
  }
  std::set<std::string> graph_tensors;
  for (const auto& node : float_graph.graph().node()) {
    graph_tensors.insert(node.output().begin(), node.output().end());
  }
  std::vector<runtime::NamedArray> float_run;
  for (auto& tensor :
       env.open_runtime(model, {.quantized = false})->run_all(arrays)) {
    if (graph_tensors.count(tensor.first)) {
      float_run.push_back(std::move(tensor));
    }
  }
  const std::vector<runtime::NamedArray> int8_run =
      env.open_runtime(model, {.quantized = true})->run_all(arrays);

  AnalysisResult result;
  result.rows = compare_layers(float_run, int8_run, record.tensors);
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
  const LayerRow* culprit = nullptr;
  for (const LayerRow& row : result.rows) {
    if (row.cosine < kCulpritCosine) {
      culprit = &row;
      break;
    }
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", kCulpritCosine);
  if (culprit) {
    char cosine[32];
    std::snprintf(cosine, sizeof cosine, "%.6f", culprit->cosine);
    result.summary.push_back("likely culprit: '" + culprit->name +
                             "' is the first tensor whose cosine falls below " +
                             text + " (" + cosine + ")");
  } else {
    result.summary.push_back(std::string("every compared tensor keeps a "
                                         "cosine of at least ") + text);
  }
  return result;
}

}  // namespace zorv::quant
