// Per-tensor comparison of a float run and an int8 run of the same model:
// the figures of the accuracy analysis table, and its CSV and text forms.
#ifndef ZORV_QUANT_LAYER_COMPARE_H_
#define ZORV_QUANT_LAYER_COMPARE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "quant/int8_graph.h"
#include "runtime/runtime.h"

namespace zorv::quant {

struct LayerRow {
  std::string name;
  std::vector<int64_t> shape;
  double cosine = 0;     // 1 when both are all zero
  double sqnr_db = 0;    // 10 log10(sum f^2 / sum (f - q)^2); inf when equal
  double max_abs = 0;
  double rmse = 0;
  double float_min = 0;  // the float tensor's extremes on these inputs
  double float_max = 0;
  // The real range the int8 tensor can represent; NaN when the tensor is
  // float in both graphs.
  double quant_min = 0;
  double quant_max = 0;
  std::string note;
};

// Compares every tensor of `float_run` that the int8 run also computes, in
// the float run's order. The int8 run gives a tensor X either as X (float:
// dequantised, or computed by a float operator) or as X_quantized (int8 or
// uint8, dequantised here with its record in `tensors`). The output of an
// activation fused into its producer is compared with the producer's int8
// tensor; the producer's own float value is clipped to the activation's
// bounds first, since the int8 tensor holds the activated value.
std::vector<LayerRow> compare_layers(
    const std::vector<runtime::NamedArray>& float_run,
    const std::vector<runtime::NamedArray>& int8_run,
    const std::vector<QuantizedTensor>& tensors);

// The table as CSV (a header line, one line per row) and as aligned text.
std::string rows_csv(const std::vector<LayerRow>& rows);
std::string rows_text(const std::vector<LayerRow>& rows);

// "cosine 0.999912, SQNR 38.4 dB, max abs error 0.0123, RMSE 0.00211".
std::string figures_text(const LayerRow& row);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_LAYER_COMPARE_H_
