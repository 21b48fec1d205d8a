// Shape inference over an ONNX model without copying its weights. Needs no
// OpenCV.
#ifndef ZORV_RUNTIME_ONNX_SHAPES_H_
#define ZORV_RUNTIME_ONNX_SHAPES_H_

#include <onnx/onnx_pb.h>

namespace zorv::runtime {

// Sets `*copy` to the opset, IR version, functions and main graph of
// `model` with shapes inferred. Inference needs the types and the small
// constants only: an initialiser over 4 KiB is copied with its name, type
// and dimensions alone, so large weights are never copied. Returns false
// when inference threw; `*copy` then holds what it had found.
bool infer_shapes_on_copy(const onnx::ModelProto& model,
                          onnx::ModelProto* copy);

}  // namespace zorv::runtime

#endif  // ZORV_RUNTIME_ONNX_SHAPES_H_
