// What the model file records about its quantisation: the settings, the
// calibration statistics, each int8 tensor's range, scale and zero point,
// and the library versions. Zero points are recorded as the graph stores
// them (uint8 or int8) and held in their int8 form once read. The accuracy
// analysis reads it back to
// dequantise and to know which tensors carry a fused activation.
#ifndef ZORV_QUANT_QUANT_RECORD_H_
#define ZORV_QUANT_QUANT_RECORD_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quant/int8_graph.h"

namespace zorv::quant {

struct TensorStatsRecord {
  std::string name;
  double min = 0;
  double max = 0;
  uint64_t count = 0;
};

struct QuantRecord {
  std::string dtype;
  std::string algorithm;
  std::string method;
  // The largest weight magnitude; files that record none hold 127.
  int weight_range = 127;
  uint64_t samples = 0;
  uint64_t int8_nodes = 0;
  std::vector<std::string> float_ops;
  // The layers that zorv quantize kept float (node names, or first outputs
  // of unnamed nodes), in the order it chose them; none for others.
  std::vector<std::string> float_nodes;
  // Files written before uint8 activations record none and hold int8.
  ActivationType activations = ActivationType::kInt8;
  std::vector<QuantizedTensor> tensors;          // 8-bit tensors, graph order
  std::vector<TensorStatsRecord> calibration;    // every tensor, graph order
  nlohmann::json versions;
};

nlohmann::json record_to_json(const QuantRecord& record);
// Throws zorv::FormatError naming the field at fault.
QuantRecord record_from_json(const nlohmann::json& json);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_QUANT_RECORD_H_
