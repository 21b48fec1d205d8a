// Mixed precision: quantises a float model with the fewest layers kept
// float that bring its outputs back to a target cosine with the float
// model's.
//
// A layer is a source node that the int8 graph writer runs in int8 (Conv,
// Gemm, MatMul, Add, ...), named by its node name, or by its first output
// when it has none. Each layer's harm is measured alone: the graph with
// that layer alone in int8 runs over the evaluation samples, and its cost
// is 1 minus the output cosine it leaves. Layers are kept float most
// harmful first (ties in graph order, so ranks are the same on every run)
// until the worst output's mean cosine over the evaluation samples reaches
// the target. When every layer but the user's in int8 reaches it already,
// only the user's layers are measured. Every graph runs through the
// runtime from bytes in memory.
#ifndef ZORV_QUANT_MIXED_PRECISION_H_
#define ZORV_QUANT_MIXED_PRECISION_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quant/quantize_model.h"
#include "runtime/model_file.h"

namespace zorv::quant {

// Evaluation samples taken from the dataset when no evaluation list is
// given: its first ones.
inline constexpr size_t kDefaultEvalSamples = 32;

struct MixedPrecisionOptions {
  QuantizeSettings settings;
  double min_cosine = 0.99;
  // Nodes, or the tensors they compute, to keep float whatever they cost.
  // A BatchNormalization, Relu or Clip that the writer fuses into the layer
  // before it names that layer.
  std::vector<std::string> keep_float;
  // Every sample of this list; none: the dataset's first samples.
  std::optional<std::filesystem::path> eval;
};

struct LayerHarm {
  std::string node;     // its name, or its first output when unnamed
  std::string op_type;
  // 1 - the output cosine with it alone in int8; NaN when not measured.
  double cosine_cost = 0;
  // The SQNR of the tensor it computes with every layer in int8, in dB,
  // averaged over the evaluation samples; NaN when not compared.
  double sqnr_db = 0;
  int64_t macs = 0;  // multiply-accumulates of one run; 0 for Add, Concat...
  bool by_user = false;  // named by keep_float
};

struct MixedPrecisionResult {
  QuantizedModel quantized;
  // Whether every layer's harm was measured: false when the target is met
  // with every layer but the user's in int8.
  bool harm_measured = false;
  // Every layer: most harmful first when measured, else in graph order.
  std::vector<LayerHarm> layers;
  std::vector<LayerHarm> kept_float;  // the user's, then most harmful first
  // The worst output's mean cosine with every layer int8 but the user's,
  // and with the chosen layers float too.
  double cosine_before = 0;
  double cosine_after = 0;
  int64_t int8_macs = 0;
  int64_t total_macs = 0;
  size_t eval_samples = 0;
  size_t graphs_run = 0;  // int8 graphs measured
  // keep_float entries that name a node with no int8 form, with its
  // operator: "'name' (Sigmoid)".
  std::vector<std::string> already_float;
};

// Calibrates as quantize_model does, then chooses the layers to keep float.
// Throws zorv::Error, beside quantize_model's reasons, naming a keep_float
// entry that is neither a node nor a tensor of the graph, when keep_float
// leaves no layer in int8, when only a float model reaches the target, and
// naming the evaluation list and line of a sample that cannot be loaded or
// run.
MixedPrecisionResult quantize_mixed(const model_file::ModelSource& float_model,
                                    const std::filesystem::path& dataset,
                                    const MixedPrecisionOptions& options,
                                    const QuantizeEnv& env);

// The report for the user: the cosines before and after, the layers kept
// float with their figures, the share of multiply-accumulates in int8, and
// a warning when most layers stay float.
std::string mixed_precision_report(const MixedPrecisionResult& result,
                                   double min_cosine);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_MIXED_PRECISION_H_
