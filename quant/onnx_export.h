// A model file's graph as a standard ONNX model that other runtimes load.
//
// A quantised model exports its int8 graph, in one of two forms:
// - QDQ (the default): float operators between DequantizeLinear and
//   QuantizeLinear nodes, default domain only. Each int8 operator of the
//   graph becomes DequantizeLinear on its 8-bit inputs, its float operator,
//   and QuantizeLinear to its output's scale and zero point, so that a
//   runtime that runs the pattern in integers computes what the int8 graph
//   computes. Weights stay int8 with their scales (DequantizeLinear with an
//   axis when they are per channel, which needs opset 13); a convolution's
//   bias stays int32 with scale x_scale * w_scale and zero point 0.
// - QOperator: the int8 graph itself (QLinearConv, QLinearMatMul and the
//   com.microsoft QLinear operators).
// Activations are uint8 or int8 in either form, as asked: the int8 form
// holds the same integers minus 128, so both compute identical values.
// A float model exports its float graph, with any external data inlined.
#ifndef ZORV_QUANT_ONNX_EXPORT_H_
#define ZORV_QUANT_ONNX_EXPORT_H_

#include <string>

#include <onnx/onnx_pb.h>

#include "quant/int8_graph.h"
#include "runtime/model_file.h"

namespace zorv::quant {

enum class ExportFormat { kQdq, kQOperator };

struct ExportOptions {
  ExportFormat format = ExportFormat::kQdq;
  ActivationType activations = ActivationType::kUInt8;
};

// The int8 graph `graph` with its activations stored as `type`: every
// 8-bit constant other than a QLinearConv's or QLinearMatMul's weight and
// weight zero point is shifted by 128 when its type differs.
onnx::ModelProto with_activation_type(onnx::ModelProto graph,
                                      ActivationType type);

// The QDQ form of the int8 graph `graph`. Throws zorv::Error naming the
// node when an operator has no QDQ form here, and when per-channel weights
// meet an opset below 13.
onnx::ModelProto qdq_from_int8_graph(const onnx::ModelProto& graph);

// The serialised ONNX model exported from `model`. Throws zorv::Error when
// the model is not an ONNX model or its graph cannot be parsed or exported.
std::string export_onnx(const model_file::ModelSource& model,
                        const ExportOptions& options);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_ONNX_EXPORT_H_
