// The runtime of the models OpenCV's importers read (Caffe, Darknet,
// TensorFlow): float only.
#include <set>

#include "common/error.h"
#include "common/input_layout.h"
#include "runtime/internal.h"

namespace zorv::runtime::internal {

namespace {

constexpr std::string_view kOutputPrefix = "onnx_node_output_0!";

// Sets OpenCV's thread count to `threads` while it lives, then puts back
// the count it found; a count of 0 or less leaves OpenCV's alone.
class ThreadCount {
 public:
  explicit ThreadCount(int threads)
      : before_(threads > 0 ? cv::getNumThreads() : 0) {
    if (threads > 0) cv::setNumThreads(threads);
  }
  ~ThreadCount() {
    if (before_ > 0) cv::setNumThreads(before_);
  }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  const int before_;  // 0: nothing was set
};

class OpenCvRuntime : public Runtime {
 public:
  OpenCvRuntime(const model_file::ModelSource& source,
                const OpenOptions& options, const std::string& what)
      : header_(source.header()),
        what_(what),
        preprocess_(!options.raw),
        threads_(options.threads),
        net_(read_net(source, what)) {
    for (const model_file::TensorDesc& input : header_.inputs) {
      input_names_.push_back(input.name);
    }
    for (const model_file::TensorDesc& output : header_.outputs) {
      std::optional<std::string> layer = output_layer(net_, output.name);
      if (!layer) {
        throw Error(what_ + ": output '" + output.name +
                    "' is not computed by the network");
      }
      output_layers_.push_back(std::move(*layer));
    }
  }

  const model_file::Header& header() const override { return header_; }
  bool quantized() const override { return false; }

  std::vector<NdArray> run(std::span<const NdArray> inputs) override {
    const std::vector<cv::Mat> outs = forward(inputs, output_layers_);
    std::vector<NdArray> result;
    for (size_t k = 0; k < outs.size(); ++k) {
      result.push_back(as_described(from_blob(outs[k]), header_.outputs[k]));
    }
    return result;
  }

  std::vector<NamedArray> run_all(std::span<const NdArray> inputs) override {
    if (all_layers_.empty()) {
      for (auto& [tensor, layer] : tensor_layers(net_)) {
        all_tensors_.push_back(std::move(tensor));
        all_layers_.push_back(std::move(layer));
      }
    }
    const std::vector<cv::Mat> outs = forward(inputs, all_layers_);
    std::vector<NamedArray> result;
    for (size_t k = 0; k < outs.size(); ++k) {
      result.emplace_back(all_tensors_[k], from_blob(outs[k]));
    }
    return result;
  }

 private:
  std::vector<cv::Mat> forward(std::span<const NdArray> inputs,
                               const std::vector<std::string>& layers) {
    std::vector<cv::Mat> blobs;
    const std::vector<NdArray> arrays =
        convert_inputs(inputs, header_, what_, preprocess_);
    for (size_t k = 0; k < arrays.size(); ++k) {
      // OpenCV's importers take NCHW blobs, a channel-last graph included.
      blobs.push_back(to_blob(header_.inputs[k].layout == kChannelLast
                                  ? arrays[k].transposed({0, 3, 1, 2})
                                  : arrays[k]));
    }
    // OpenCV keeps one thread count for the whole process: this runtime's
    // holds for its runs only, and the count before is restored after.
    const ThreadCount count(threads_);
    try {
      return internal::forward(net_, input_names_, blobs, layers);
    } catch (const cv::Exception& e) {
      throw Error(what_ + " failed to run: " + e.what());
    }
  }

  const model_file::Header header_;
  const std::string what_;
  const bool preprocess_;  // false: inputs come preprocessed (raw)
  const int threads_;      // 0: OpenCV's own count
  cv::dnn::Net net_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_layers_;
  std::vector<std::string> all_tensors_;
  std::vector<std::string> all_layers_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> tensor_layers(
    cv::dnn::Net& net) {
  const std::vector<std::string> layers = net.getLayerNames();
  const std::set<std::string> names(layers.begin(), layers.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& layer : layers) {
    if (!layer.starts_with(kOutputPrefix)) {
      out.emplace_back(layer, layer);
      continue;
    }
    // The importer adds a prefixed copy of some outputs; the plain name,
    // when present, is the tensor itself.
    std::string tensor = layer.substr(kOutputPrefix.size());
    if (names.count(tensor) == 0) out.emplace_back(std::move(tensor), layer);
  }
  return out;
}

std::optional<std::string> output_layer(const cv::dnn::Net& net,
                                        const std::string& name) {
  for (const std::string& layer : {name, std::string(kOutputPrefix) + name}) {
    if (net.getLayerId(layer) >= 0) return layer;
  }
  return std::nullopt;
}

std::vector<cv::Mat> forward(cv::dnn::Net& net,
                             const std::vector<std::string>& input_names,
                             std::span<const cv::Mat> inputs,
                             const std::vector<std::string>& output_layers) {
  for (size_t k = 0; k < inputs.size(); ++k) {
    net.setInput(inputs[k], input_names[k]);
  }
  std::vector<cv::Mat> outs;
  net.forward(outs, output_layers);
  return outs;
}

std::unique_ptr<Runtime> open_opencv_runtime(
    const model_file::ModelSource& source, const OpenOptions& options,
    const std::string& what) {
  return std::make_unique<OpenCvRuntime>(source, options, what);
}

}  // namespace zorv::runtime::internal
