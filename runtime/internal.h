// Pieces of the runtime library shared by its two back ends (the engine for
// ONNX models and int8 graphs; OpenCV dnn for the Caffe, Darknet and
// TensorFlow importers) and reached directly by its tests.
#ifndef ZORV_RUNTIME_INTERNAL_H_
#define ZORV_RUNTIME_INTERNAL_H_

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>
#include <opencv2/dnn.hpp>

#include "common/nd_array.h"
#include "runtime/model_file.h"
#include "runtime/runtime.h"

namespace zorv::runtime::internal {

// "model file '<path>'" for a model file, else "the <framework> model".
std::string describe(const model_file::ModelSource& source);

// The ONNX model of `source` that runs: "quantized_model" when `quantized`
// (and present), else "model" with the tensors it keeps in external files
// filled in from the "external/<location>" sections. The section is parsed
// as it is read, never held whole. Throws Error naming `what` when it
// cannot be parsed, a section is absent, too short or corrupt, or
// "quantized_model" holds no quantised operator.
std::unique_ptr<onnx::ModelProto> read_onnx_model(
    const model_file::ModelSource& source, bool quantized,
    const std::string& what);

// The float model of `source` for a trial run (OpenOptions::trial), read
// as read_onnx_model reads it, every section through to its end and with
// the same errors, but without its weights: an initialiser whose raw data
// is over kKeptRawData bytes is left without data, its size recorded in
// `skipped` by name, and one in an external file stays there, its section
// read through and its range checked but none of it kept.
std::unique_ptr<onnx::ModelProto> read_onnx_model_skimmed(
    const model_file::ModelSource& source, const std::string& what,
    std::map<std::string, uint64_t>* skipped);

// The runtime of an ONNX model or int8 graph, on the engine.
std::unique_ptr<Runtime> open_engine_runtime(
    const model_file::ModelSource& source, const OpenOptions& options,
    const std::string& what);

// The runtime of a Caffe, Darknet or TensorFlow model, on OpenCV dnn.
std::unique_ptr<Runtime> open_opencv_runtime(
    const model_file::ModelSource& source, const OpenOptions& options,
    const std::string& what);

// An OpenCV network of the float model of `source`'s framework (Caffe,
// Darknet, TensorFlow). Throws Error naming `what` when it cannot be loaded.
cv::dnn::Net read_net(const model_file::ModelSource& source,
                      const std::string& what);

// An array in the model's layout as a float32 blob, and back.
cv::Mat to_blob(const NdArray& array);
NdArray from_blob(const cv::Mat& blob);

// The tensor names of the network's layers in graph order, as the model
// names them, with the layer each is read from.
std::vector<std::pair<std::string, std::string>> tensor_layers(
    cv::dnn::Net& net);

// The layer holding the model's output `name`: the layer of that name or
// the importer's prefixed copy of it; nothing when the net has none.
std::optional<std::string> output_layer(const cv::dnn::Net& net,
                                        const std::string& name);

// Runs `net` on model-layout `inputs` named `input_names` and returns the
// outputs of `output_layers` as OpenCV computed them.
std::vector<cv::Mat> forward(cv::dnn::Net& net,
                             const std::vector<std::string>& input_names,
                             std::span<const cv::Mat> inputs,
                             const std::vector<std::string>& output_layers);

// `array` in the input convention turned into the model-layout float32
// array of input `desc`, with `pre` applied. Throws Error naming the input
// and both shapes when it does not fit.
NdArray convert_input(const NdArray& array, const model_file::TensorDesc& desc,
                      const model_file::Preprocess& pre);

// The model-layout inputs of one run: `inputs` in the input convention,
// checked against `header` and converted, with its preprocessing when
// `preprocess`. Throws Error naming `what` on a wrong count, or when the
// model describes no output.
std::vector<NdArray> convert_inputs(std::span<const NdArray> inputs,
                                    const model_file::Header& header,
                                    const std::string& what, bool preprocess);

// An output as the model describes it: its element type, and its shape
// when the model fixes every dimension and the element counts agree.
NdArray as_described(NdArray array, const model_file::TensorDesc& desc);

}  // namespace zorv::runtime::internal

#endif  // ZORV_RUNTIME_INTERNAL_H_
