// The int8 graph writer: turns a float ONNX model and calibrated ranges into
// a graph of quantised operators in the form the CPU runtime loads.
//
// Form of the result:
// - Model inputs and outputs keep their names and float type; a
//   QuantizeLinear follows an input that an int8 operator reads, and a
//   DequantizeLinear gives each output back as float.
// - The 8-bit form of tensor X is named X_quantized, with X_scale (float)
//   and X_zero_point beside it; activations are asymmetric uint8. Their
//   int8 form holds the same integers minus 128 (zero point too, same
//   scale), so both forms compute identical values.
// - Conv becomes QLinearConv (int8 weights, symmetric over [-127, 127] or
//   [-64, 64], per output channel or per tensor; int32 bias); a
//   BatchNormalization right after it is folded into its weights. Gemm (alpha = beta = 1, constant B and C, A not
//   transposed) and MatMul with a constant 2-D B become QLinearMatMul, with
//   the bias added by QLinearAdd. Add and Mul of two activations of one
//   shape become QLinearAdd and QLinearMul, Concat of activations
//   QLinearConcat, AveragePool and GlobalAveragePool QLinearAveragePool and
//   QLinearGlobalAveragePool (com.microsoft domain). MaxPool runs on 8-bit
//   data when its input is 8-bit. Flatten and Reshape stay float: OpenCV
//   4.6 loads them on int8 data, but gives wrong values once every layer's
//   output is asked for, as the per-layer analysis does.
// - Constant nodes count as constants, as initialisers do.
// - A Relu (or a Clip whose bounds hold 0) that alone reads the output of
//   a Conv, Gemm, MatMul, Add or Mul is fused into it: the output keeps the
//   producer's name, takes the activation's range, and the 8-bit saturation
//   applies the activation.
// - Every other operator stays float, between DequantizeLinear and
//   QuantizeLinear nodes that carry the original tensor names.
#ifndef ZORV_QUANT_INT8_GRAPH_H_
#define ZORV_QUANT_INT8_GRAPH_H_

#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "quant/range_choice.h"

namespace zorv::quant {

// The element type of 8-bit activations: the writer gives uint8; model
// files written before held int8, and exports may ask for either.
enum class ActivationType { kUInt8, kInt8 };

struct Int8GraphOptions {
  // Weight scales per output channel (quantized_method "channel"); false
  // gives one scale per weight tensor ("layer").
  bool per_channel = true;
  // The largest weight magnitude (quantized_weight_range): weights are
  // symmetric over [-weight_max, weight_max].
  int weight_max = 127;
  // Nodes that stay float whatever their operator, each named by its first
  // output; nothing after one is fused into it.
  std::set<std::string> float_nodes;
};

// An activation fused into the operator that produces a tensor: the int8
// tensor holds activation(x), so compare it with the float x clipped to
// [lo, hi].
struct FusedActivation {
  std::string op_type;  // "Relu" or "Clip"
  std::string output;   // the float graph's name of the activation's output
  double lo = 0;
  double hi = std::numeric_limits<double>::infinity();
};

// One activation tensor of the int8 graph, named as in the float graph.
struct QuantizedTensor {
  std::string name;
  Range range;  // calibrated range it was given
  QuantParams params;  // in the int8 form, whatever type the graph stores
  std::optional<FusedActivation> activation;
};

struct Int8Graph {
  onnx::ModelProto model;
  std::vector<QuantizedTensor> tensors;  // in graph order
  size_t int8_nodes = 0;                 // source nodes now run in int8
  std::vector<std::string> float_ops;    // op types of nodes left float
  ActivationType activations = ActivationType::kUInt8;
};

// The calibrated range of a float-graph tensor, or nullopt when none was
// gathered.
using RangeLookup = std::function<std::optional<Range>(const std::string&)>;

// Writes the int8 graph of `model`. Throws zorv::Error when no operator of
// the graph has an int8 form (naming the operators found), when a tensor
// that must be quantised has no range, when a weight is not stored in the
// model (external data) or of a type other than float, and when a name the
// int8 graph needs is already taken by the model.
Int8Graph write_int8_graph(const onnx::ModelProto& model,
                           const RangeLookup& ranges,
                           const Int8GraphOptions& options = {});

}  // namespace zorv::quant

#endif  // ZORV_QUANT_INT8_GRAPH_H_
