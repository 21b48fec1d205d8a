// Pieces of the runtime library that its tests and the operator
// conformance test reach directly: building an OpenCV network from model
// bytes, and moving arrays in the model's own layout in and out of it.
#ifndef ZORV_RUNTIME_INTERNAL_H_
#define ZORV_RUNTIME_INTERNAL_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/dnn.hpp>

#include "common/nd_array.h"
#include "runtime/model_file.h"
#include "runtime/runtime.h"

namespace zorv::runtime::internal {

// The ONNX model `model` with the tensors it keeps in external files filled
// in from the "external/<location>" sections of `source`. Throws Error
// naming `what` and the location when a section is absent or too short.
std::string merge_external_data(const model_file::ModelSource& source,
                                const std::string& model,
                                const std::string& what);

// An OpenCV network from ONNX bytes (external data already merged). Layer
// fusion is turned off for graphs holding InstanceNormalization, which it
// computes wrongly.
cv::dnn::Net read_onnx(std::string_view bytes);

// The network of `source`: the int8 graph when `quantized` (and it exists),
// else the float model of the header's framework. Throws Error naming
// `what` when it cannot be loaded.
cv::dnn::Net read_net(const model_file::ModelSource& source, bool quantized,
                      const std::string& what);

// An array in the model's layout as a float32 blob, and back.
cv::Mat to_blob(const NdArray& array);
NdArray from_blob(const cv::Mat& blob);

// The tensor names of the network's layers in graph order, as the model
// names them, with the layer each is read from.
std::vector<std::pair<std::string, std::string>> tensor_layers(
    cv::dnn::Net& net);

// The layer holding the model's output `name`: on an int8 net (`quantized`)
// the dequantising layer that gives it as float, else the layer of that
// name or the importer's prefixed copy of it; nothing when the net has none.
std::optional<std::string> output_layer(const cv::dnn::Net& net,
                                        const std::string& name,
                                        bool quantized);

// Runs `net` on model-layout `inputs` named `input_names` and returns the
// outputs of `output_layers` as OpenCV computed them.
std::vector<cv::Mat> forward(cv::dnn::Net& net,
                             const std::vector<std::string>& input_names,
                             std::span<const cv::Mat> inputs,
                             const std::vector<std::string>& output_layers);

// `array` in the input convention turned into the model-layout float32 blob
// of input `desc`, with `pre` applied. Throws Error naming the input and
// both shapes when it does not fit.
cv::Mat convert_input(const NdArray& array, const model_file::TensorDesc& desc,
                      const model_file::Preprocess& pre);

}  // namespace zorv::runtime::internal

#endif  // ZORV_RUNTIME_INTERNAL_H_
