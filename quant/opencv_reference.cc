/*
 * Runs ONNX models with OpenCV's dnn module to give tests a reference engine. ReferenceRuntime
 * picks the float or the quantised section of a model file, checks the input and turns it
 * channel-first, then hands it to ReferenceNet. That class copies the array into a cv::Mat, runs
 * the network and copies the results back out. Each run sets the input on the one network it
 * holds, so concurrent calls on an object would interfere.
 */
#include "quant/opencv_reference.h"

#include <opencv2/dnn.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "common/error.h"

namespace zorv::quant::testing {

namespace {

constexpr std::string_view kPrefix = "onnx_node_output_0!";

// Turns an OpenCV layer name into the model's tensor name: "onnx_node_output_0!conv1" becomes
// "conv1". Searching from position 0 matches the prefix at the start only; other names pass
// unchanged.
std::string tensor_name(const std::string& layer) {
  return layer.rfind(kPrefix, 0) == 0 ? layer.substr(kPrefix.size()) : layer;
}

cv::Mat to_mat(const NdArray& a) {
  if (a.dtype() != DType::kFloat32) throw Error("the double takes float32");
  std::vector<int> dims(a.shape().begin(), a.shape().end());
  cv::Mat m(dims, CV_32F);
  std::memcpy(m.data, a.bytes().data(), a.bytes().size());
  return m;
}

// Int8 results stay int8 so that their integers can be compared; any other depth comes back as
// float32. The clone makes the data contiguous, which the single memcpy needs.
NdArray to_array(const cv::Mat& m) {
  std::vector<int64_t> shape;
  for (int d = 0; d < m.dims; ++d) shape.push_back(m.size[d]);
  const DType type = m.depth() == CV_8S ? DType::kInt8 : DType::kFloat32;
  cv::Mat c = m.depth() == CV_8S || m.depth() == CV_32F ? m.clone() : cv::Mat();
  if (c.empty()) m.convertTo(c, CV_32F);
  NdArray a(type, shape);
  std::memcpy(a.bytes().data(), c.data, a.bytes().size());
  return a;
}

}  // namespace

// Keeping the network behind a pointer confines the OpenCV types to this source file.
struct ReferenceNet::Impl {
  cv::dnn::Net net;
};

ReferenceNet::ReferenceNet(const std::string& bytes)
    : impl_(std::make_unique<Impl>()) {
  impl_->net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
}

// Defined here because destroying the unique_ptr needs the complete Impl.
ReferenceNet::~ReferenceNet() = default;

std::vector<NdArray> ReferenceNet::run(const NdArray& input) {
  impl_->net.setInput(to_mat(input));
  std::vector<cv::Mat> outs;
  impl_->net.forward(outs, impl_->net.getUnconnectedOutLayersNames());
  std::vector<NdArray> arrays;
  for (const cv::Mat& m : outs) arrays.push_back(to_array(m));
  return arrays;
}

std::vector<runtime::NamedArray> ReferenceNet::run_all(const NdArray& input) {
  impl_->net.setInput(to_mat(input));
  const std::vector<cv::String> names = impl_->net.getLayerNames();
  std::vector<cv::Mat> outs;
  // Asks for every layer, so outs[i] belongs to names[i]; the loop below depends on that pairing.
  impl_->net.forward(outs, names);
  // OpenCV adds layers of its own: an Identity named after each model
  // output (the tensor is already there under that name) and helpers named
  // "<tensor>/<step>". Neither is a tensor of the model.
  std::set<std::string> seen;
  // Collected before filtering, so a helper is recognised wherever its tensor stands in the list.
  for (const cv::String& name : names) seen.insert(tensor_name(name));
  std::vector<runtime::NamedArray> tensors;
  std::set<std::string> taken;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name = tensor_name(names[i]);
    const size_t slash = name.rfind('/');
    // With "sum" in the list, "sum/step" is a helper and is skipped. A model name such as
    // "/conv1/Conv" stays as long as "/conv1" is not itself a tensor.
    if (slash != std::string::npos && seen.count(name.substr(0, slash))) {
      continue;
    }
    // The first layer with a name wins, which drops the Identity that repeats a model output.
    if (taken.insert(name).second) tensors.emplace_back(name, to_array(outs[i]));
  }
  return tensors;
}

std::vector<std::pair<std::string, std::string>> ReferenceNet::layer_types() {
  std::vector<std::pair<std::string, std::string>> types;
  for (const cv::String& name : impl_->net.getLayerNames()) {
    // The lookup needs OpenCV's full name, while the result carries the tensor name. Helper layers
    // are listed too, unlike in run_all.
    types.emplace_back(tensor_name(name), impl_->net.getLayer(name)->type);
  }
  return types;
}

// Falls back to the float section when the source has no quantised one, even if the options ask
// for it. The class must declare quantized_ before net_, whose initialiser reads it.
ReferenceRuntime::ReferenceRuntime(const model_file::ModelSource& source,
                                   const runtime::OpenOptions& options)
    : header_(source.header()),
      quantized_(options.quantized &&
                 source.has_section(model_file::kQuantizedModelSection)),
      net_(source.section(quantized_ ? model_file::kQuantizedModelSection
                                     : model_file::kModelSection)) {}

NdArray ReferenceRuntime::single(std::span<const NdArray> inputs) const {
  if (inputs.size() != 1 || header_.inputs.size() != 1) {
    throw Error("the double runs models of one input, given " +
                std::to_string(inputs.size()));
  }
  // 4-D arrays come channel-last.
  NdArray input = inputs[0].ndim() == 4 ? inputs[0].transposed({0, 3, 1, 2})
                                        : inputs[0];
  if (input.shape() != header_.inputs[0].shape ||
      input.dtype() != DType::kFloat32) {
    throw Error("input '" + header_.inputs[0].name + "' has the wrong shape "
                "or element type");
  }
  return input;
}

std::vector<NdArray> ReferenceRuntime::run(std::span<const NdArray> inputs) {
  return net_.run(single(inputs));
}

std::vector<runtime::NamedArray> ReferenceRuntime::run_all(
    std::span<const NdArray> inputs) {
  return net_.run_all(single(inputs));
}

// Values from 0 up to 1; the same seed and shape repeat the same array, so tests stay
// reproducible.
NdArray random_array(const std::vector<int64_t>& shape, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(0, 1);
  NdArray a(DType::kFloat32, shape);
  std::vector<float> v(a.size());
  for (float& x : v) x = d(rng);
  std::memcpy(a.bytes().data(), v.data(), a.bytes().size());
  return a;
}

// Shapes are ignored: elements pair up in storage order, and any surplus in the longer array does
// not count.
double cosine(const NdArray& a, const NdArray& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double x = a.real_at(i), y = b.real_at(i);
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  // Two all-zero arrays agree fully, so they score 1 instead of dividing zero by zero.
  if (aa == 0 && bb == 0) return 1;
  return ab / std::sqrt(aa * bb);
}

}  // namespace zorv::quant::testing
