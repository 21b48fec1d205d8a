// Reading the networks of a model's sections.
#include <algorithm>

#include "common/error.h"
#include "runtime/internal.h"
#include "runtime/onnx_external_data.h"

namespace zorv::runtime::internal {

std::shared_ptr<const onnx::ModelProto> read_onnx_model(
    const model_file::ModelSource& source, bool quantized,
    const std::string& what) {
  const bool int8 = quantized && source.has_section("quantized_model");
  auto proto = std::make_shared<onnx::ModelProto>();
  if (!proto->ParseFromString(
          source.section(int8 ? "quantized_model" : "model"))) {
    throw Error(what + ": the ONNX model cannot be parsed");
  }
  if (!int8) inline_external_data(*proto, source, what);
  return proto;
}

cv::dnn::Net read_net(const model_file::ModelSource& source,
                      const std::string& what) {
  const model_file::Header& header = source.header();
  try {
    const std::string& framework = header.framework;
    if (framework == "caffe") {
      const std::string proto = source.section("model");
      const std::string blobs =
          source.has_section("blobs") ? source.section("blobs") : "";
      return cv::dnn::readNetFromCaffe(proto.data(), proto.size(),
                                       blobs.empty() ? nullptr : blobs.data(),
                                       blobs.size());
    }
    if (framework == "darknet") {
      const std::string cfg = source.section("model");
      const std::string weights =
          source.has_section("weight") ? source.section("weight") : "";
      return cv::dnn::readNetFromDarknet(
          cfg.data(), cfg.size(), weights.empty() ? nullptr : weights.data(),
          weights.size());
    }
    if (framework == "tensorflow") {
      const std::string pb = source.section("model");
      return cv::dnn::readNetFromTensorflow(pb.data(), pb.size());
    }
  } catch (const cv::Exception& e) {
    throw Error(what + " cannot be loaded: " + e.what());
  }
  throw Error(what + ": the runtime cannot run framework '" +
              header.framework + "'");
}

}  // namespace zorv::runtime::internal
