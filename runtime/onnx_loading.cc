// Building OpenCV networks from the sections of a model.
#include <algorithm>
#include <vector>

#include <onnx/onnx_pb.h>

#include "common/error.h"
#include "runtime/internal.h"
#include "runtime/onnx_external_data.h"

namespace zorv::runtime::internal {

std::string merge_external_data(const model_file::ModelSource& source,
                                const std::string& model,
                                const std::string& what) {
  onnx::ModelProto proto;
  if (!proto.ParseFromString(model)) {
    throw Error(what + ": the ONNX model cannot be parsed");
  }
  inline_external_data(proto, source, what);
  return proto.SerializeAsString();
}

cv::dnn::Net read_onnx(std::string_view bytes) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  // Fusion mis-computes InstanceNormalization, which the importer builds as
  // an MVN layer. Asking the built net is cheaper than scanning the model's
  // bytes for the operator name.
  std::vector<cv::String> types;
  net.getLayerTypes(types);
  if (std::find(types.begin(), types.end(), "MVN") != types.end()) {
    net.enableFusion(false);
  }
  return net;
}

cv::dnn::Net read_net(const model_file::ModelSource& source, bool quantized,
                      const std::string& what) {
  const model_file::Header& header = source.header();
  try {
    if (quantized && source.has_section("quantized_model")) {
      return read_onnx(source.section("quantized_model"));
    }
    const std::string& framework = header.framework;
    if (framework == "onnx") {
      std::string model = source.section("model");
      const bool external = std::any_of(
          header.sections.begin(), header.sections.end(),
          [](const model_file::Section& s) {
            return s.name.starts_with("external/");
          });
      if (external) model = merge_external_data(source, model, what);
      try {
        return read_onnx(model);
      } catch (const cv::Exception&) {
        // A model naming external data the file does not hold fails in
        // the importer obscurely; the merge names the missing section.
        if (!external) merge_external_data(source, model, what);
        throw;
      }
    }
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
