// The accuracy analysis on the CPU: runs the float and the int8 model of a
// model file on the same inputs and compares every tensor of the float
// graph that both compute, in graph order. The table goes beside the model
// file as CSV and aligned text; a short summary comes back for the
// toolkit's log. It reports and does not judge: poor figures are not an
// error.
#ifndef ZORV_QUANT_ACCURACY_ANALYSIS_H_
#define ZORV_QUANT_ACCURACY_ANALYSIS_H_

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quant/layer_compare.h"
#include "quant/quantize_model.h"
#include "runtime/model_file.h"

namespace zorv::quant {

struct AnalysisEnv {
  RuntimeOpener open_runtime;
  InputsLoader load_inputs;
  ProgressSink* progress = nullptr;  // told of the two model runs; may be null
};

struct AnalysisResult {
  std::vector<LayerRow> rows;
  std::filesystem::path csv;
  std::filesystem::path text;
  std::vector<std::string> summary;  // lines for the log, in order
};

// A culprit is named when some row's cosine is below this.
inline constexpr double kCulpritCosine = 0.99;

// The SQNR of 8-bit uniform quantisation of a full-scale signal; a tensor
// computed from model inputs alone is judged against it.
inline constexpr double kIdealSqnrDb = 49.9;

// How many tensors the summary names by their SQNR.
inline constexpr size_t kLowestShown = 5;

// "lowest SQNR: 'd' -4.2 dB, 'c' 24.0 dB, ...": the kLowestShown rows of
// lowest finite SQNR, lowest first (ties in row order); empty when no row
// has a finite SQNR.
std::string lowest_sqnr_line(const std::vector<LayerRow>& rows);

// The summary lines that name the most harmful tensor, or say that every
// row keeps kCulpritCosine. The likely culprit is where the harm starts:
// the tensor whose SQNR falls furthest below that of the worst input of
// the node computing it (`inputs_of`: tensor -> that node's inputs).
std::vector<std::string> harm_summary(
    const std::vector<LayerRow>& rows,
    const std::map<std::string, std::vector<std::string>>& inputs_of);

// `inputs` names one file per model input, separated by spaces. The
// summary gives the count of tensors compared and where the tables are,
// each output's figures, lowest_sqnr_line and harm_summary. The table
// is written to <table_stem>.accuracy.csv and <table_stem>.accuracy.txt,
// each whole or not at all. Throws zorv::Error when the model holds no
// int8 graph, when the inputs cannot be loaded (a wrong count names both
// counts), or when either model fails to run; filesystem_error when a table
// cannot be written.
AnalysisResult run_accuracy_analysis(const model_file::ModelSource& model,
                                     const std::string& inputs,
                                     const std::filesystem::path& table_stem,
                                     const AnalysisEnv& env);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_ACCURACY_ANALYSIS_H_
