#include "quant/opencv_reference.h"

#include <opencv2/dnn.hpp>

#include <cmath>

namespace zorv::quant::testing {

namespace {

constexpr std::string_view kPrefix = "onnx_node_output_0!";

std::string tensor_name(const std::string& layer) {
  return layer.rfind(kPrefix, 0) == 0 ? layer.substr(kPrefix.size()) : layer;
}

cv::Mat blob(const std::vector<int64_t>& shape,
             const std::vector<float>& input) {
  std::vector<int> dims(shape.begin(), shape.end());
  return cv::Mat(dims, CV_32F, const_cast<float*>(input.data())).clone();
}

std::vector<float> floats(const cv::Mat& m) {
  cv::Mat f;
  m.convertTo(f, CV_32F);
  f = f.reshape(1, 1);
  return std::vector<float>(f.begin<float>(), f.end<float>());
}

}  // namespace

struct ReferenceNet::Impl {
  cv::dnn::Net net;
};

ReferenceNet::ReferenceNet(const std::string& bytes) : impl_(new Impl) {
  impl_->net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
}

ReferenceNet::~ReferenceNet() { delete impl_; }

std::vector<float> ReferenceNet::run(const std::vector<int64_t>& shape,
                                     const std::vector<float>& input) {
  impl_->net.setInput(blob(shape, input));
  return floats(impl_->net.forward());
}

std::vector<Tensor> ReferenceNet::run_all(const std::vector<int64_t>& shape,
                                          const std::vector<float>& input) {
  impl_->net.setInput(blob(shape, input));
  const std::vector<cv::String> names = impl_->net.getLayerNames();
  std::vector<cv::Mat> outs;
  impl_->net.forward(outs, names);
  std::vector<Tensor> tensors;
  for (size_t i = 0; i < names.size(); ++i) {
    Tensor t;
    t.name = tensor_name(names[i]);
    for (int d = 0; d < outs[i].dims; ++d) t.shape.push_back(outs[i].size[d]);
    t.values = floats(outs[i]);
    tensors.push_back(std::move(t));
  }
  return tensors;
}

std::vector<std::pair<std::string, std::string>> ReferenceNet::layer_types() {
  std::vector<std::pair<std::string, std::string>> types;
  for (const cv::String& name : impl_->net.getLayerNames()) {
    types.emplace_back(tensor_name(name), impl_->net.getLayer(name)->type);
  }
  return types;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    ab += double{a[i]} * b[i];
    aa += double{a[i]} * a[i];
    bb += double{b[i]} * b[i];
  }
  if (aa == 0 && bb == 0) return 1;
  return ab / std::sqrt(aa * bb);
}

}  // namespace zorv::quant::testing
