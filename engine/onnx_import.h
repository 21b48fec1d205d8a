// Building the engine's graph from an ONNX model: tensors with their types
// and the shapes the model declares, nodes with their attributes and
// opsets, and constants (initialisers; Constant nodes stay nodes until
// folded). Weights stored as raw bytes are viewed in place in the model,
// which the graph keeps alive, or moved out of it into constants of their
// own; float16 and bfloat16 weights are widened to float32.
#ifndef ZORV_ENGINE_ONNX_IMPORT_H_
#define ZORV_ENGINE_ONNX_IMPORT_H_

#include <memory>
#include <optional>
#include <span>
#include <string>

#include <onnx/onnx_pb.h>

#include "common/nd_array.h"
#include "common/tensor_bounds.h"
#include "engine/graph.h"

namespace zorv::engine {

// The graph of `model`'s main graph. External data must already be inline.
// `input_shapes`, when given, fixes the shape of each graph input (in input
// order) before libonnx's shape inference runs over a weightless copy of
// the model (with data propagation, so that shape arithmetic of static
// inputs is known); the inferred types and shapes are recorded in the
// graph. Throws Error naming the opset for an opset of a standard domain
// that the ONNX library does not know (opset 99 of ai.onnx), and naming the
// tensor or node for an element type the
// engine cannot hold (string, complex), sparse initialisers, data shorter
// than its dims, or external data left in the model, unless
// `absent_weights_as_zeros`: the operator check, which needs no weight
// values, then sees a weight kept in an external file, or holding no data
// at all (a loader may keep large weights outside the model), as zeros of
// its declared shape (mapped, not allocated).
Graph import_onnx(std::shared_ptr<const onnx::ModelProto> model,
                  const std::vector<Shape>& input_shapes = {},
                  bool absent_weights_as_zeros = false);

// As import_onnx, but uses `model` up: shape inference runs on it in place
// (its nodes sorted, its input shapes set), and it is left without its
// value infos, its nodes and the raw bytes of its tensors, each freed or
// moved once read. So a graph of many nodes is held about once, and each
// weight is held once, by its constant alone, and freed with it (once the
// preparation has no more use for it) rather than with the whole model.
// `absent_weights_as_zeros` as for import_onnx.
Graph import_onnx_taking_weights(onnx::ModelProto& model,
                                 const std::vector<Shape>& input_shapes = {},
                                 bool absent_weights_as_zeros = false);

// Bytes of one element of ONNX element type `elem_type` as stored raw; 0
// for text and unknown types.
uint64_t onnx_element_size(int elem_type);

// The dims of `t`, as the tensor checks of common/tensor_bounds.h take them.
inline std::span<const int64_t> onnx_dims(const onnx::TensorProto& t) {
  return {t.dims().data(), static_cast<size_t>(t.dims().size())};
}

// What `t` says of its external data file: its "location", "offset" and
// "length" entries (the last of each, when one is repeated). Throws Error
// "tensor 'w' has external data without a location", or "tensor 'w' gives
// the external data offset '-1', which is not a byte count" for an offset
// or length that is not a whole number written in decimal digits alone.
ExternalRef onnx_external_ref(const onnx::TensorProto& t);

// The bytes the data of `t` needs, as tensor_bytes counts them with one
// byte per element for text and unknown types. Throws as tensor_bytes does,
// naming the tensor as `what`.
uint64_t onnx_data_bytes(const onnx::TensorProto& t, const std::string& what);

// Checks that `t` keeps its data inline and holds exactly the data its
// element type and dims need (raw bytes, or values of its typed field),
// through check_tensor_data, before anything is sized from its dims.
// Throws Error starting with `what` when it does not.
void check_onnx_data(const onnx::TensorProto& t, const std::string& what);

// The DType of an ONNX element type, or nothing for string, complex,
// float16/bfloat16 (widened on import) and unknown types.
std::optional<DType> dtype_of_onnx(int elem_type);

// The values of `tensor` as an array (float16/bfloat16 widened to float32).
// Throws Error naming it as `what` on the faults import_onnx refuses.
NdArray array_of_onnx(const onnx::TensorProto& tensor, const std::string& what);

}  // namespace zorv::engine

#endif  // ZORV_ENGINE_ONNX_IMPORT_H_
