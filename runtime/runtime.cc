#include "runtime/runtime.h"

#include <cmath>
#include <set>

#include "common/error.h"
#include "runtime/internal.h"

namespace zorv::runtime {

namespace internal {

namespace {
constexpr std::string_view kOutputPrefix = "onnx_node_output_0!";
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
                                        const std::string& name,
                                        bool quantized) {
  std::vector<std::string> candidates;
  if (quantized) candidates.push_back("dequantize/" + name);
  candidates.push_back(name);
  candidates.push_back(std::string(kOutputPrefix) + name);
  for (const std::string& layer : candidates) {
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

}  // namespace internal

namespace {

std::string describe(const model_file::ModelSource& source) {
  if (const auto* file = dynamic_cast<const model_file::ModelFile*>(&source)) {
    return "model file '" + file->path().string() + "'";
  }
  return "the " + source.header().framework + " model";
}

template <typename T>
void narrow(const NdArray& in, NdArray& out) {
  T* dst = reinterpret_cast<T*>(out.bytes().data());
  for (size_t k = 0; k < in.size(); ++k) {
    dst[k] = static_cast<T>(std::llround(in.real_at(k)));
  }
}

// An output as the model describes it: its element type, and its shape
// when the model fixes every dimension and the element counts agree.
NdArray as_described(NdArray array, const model_file::TensorDesc& desc) {
  std::vector<int64_t> shape = array.shape();
  int64_t count = 1;
  bool fixed = true;
  for (int64_t d : desc.shape) {
    fixed = fixed && d >= 0;
    count *= d;
  }
  if (fixed && static_cast<size_t>(count) == array.size()) shape = desc.shape;
  if (desc.dtype == array.dtype() && shape == array.shape()) return array;
  NdArray out(desc.dtype, shape);
  switch (desc.dtype) {
    case DType::kInt8: narrow<int8_t>(array, out); break;
    case DType::kInt16: narrow<int16_t>(array, out); break;
    case DType::kInt32: narrow<int32_t>(array, out); break;
    case DType::kInt64: narrow<int64_t>(array, out); break;
    case DType::kUInt8: narrow<uint8_t>(array, out); break;
    case DType::kUInt16: narrow<uint16_t>(array, out); break;
    case DType::kUInt32: narrow<uint32_t>(array, out); break;
    case DType::kUInt64: narrow<uint64_t>(array, out); break;
    case DType::kBool: narrow<uint8_t>(array, out); break;
    case DType::kFloat32: {
      float* dst = reinterpret_cast<float*>(out.bytes().data());
      for (size_t k = 0; k < array.size(); ++k) {
        dst[k] = static_cast<float>(array.real_at(k));
      }
      break;
    }
    case DType::kFloat64: {
      double* dst = reinterpret_cast<double*>(out.bytes().data());
      for (size_t k = 0; k < array.size(); ++k) dst[k] = array.real_at(k);
      break;
    }
    default:
      throw Error("output '" + desc.name + "' has element type " +
                  std::string(dtype_name(desc.dtype)) +
                  ", which the runtime cannot produce");
  }
  return out;
}

class CpuRuntime : public Runtime {
 public:
  CpuRuntime(const model_file::ModelSource& source, const OpenOptions& options)
      : header_(source.header()),
        what_(describe(source)),
        quantized_(options.quantized && source.has_section("quantized_model")),
        net_(internal::read_net(source, quantized_, what_)) {
    if (options.threads > 0) cv::setNumThreads(options.threads);
    for (const model_file::TensorDesc& input : header_.inputs) {
      input_names_.push_back(input.name);
    }
    for (const model_file::TensorDesc& output : header_.outputs) {
      output_layers_.push_back(output_layer(output.name));
    }
    if (header_.preprocess.size() != header_.inputs.size() &&
        !header_.preprocess.empty()) {
      throw Error(what_ + ": " + std::to_string(header_.preprocess.size()) +
                  " preprocessing entries for " +
                  std::to_string(header_.inputs.size()) + " inputs");
    }
  }

  const model_file::Header& header() const override { return header_; }
  bool quantized() const override { return quantized_; }

  std::vector<NdArray> run(std::span<const NdArray> inputs) override {
    const std::vector<cv::Mat> outs = forward(inputs, output_layers_);
    std::vector<NdArray> result;
    for (size_t k = 0; k < outs.size(); ++k) {
      result.push_back(
          as_described(internal::from_blob(outs[k]), header_.outputs[k]));
    }
    return result;
  }

  std::vector<NamedArray> run_all(std::span<const NdArray> inputs) override {
    if (all_layers_.empty()) {
      for (auto& [tensor, layer] : internal::tensor_layers(net_)) {
        all_tensors_.push_back(std::move(tensor));
        all_layers_.push_back(std::move(layer));
      }
    }
    const std::vector<cv::Mat> outs = forward(inputs, all_layers_);
    std::vector<NamedArray> result;
    for (size_t k = 0; k < outs.size(); ++k) {
      result.emplace_back(all_tensors_[k], internal::from_blob(outs[k]));
    }
    return result;
  }

 private:
  // The layer holding output `name`.
  std::string output_layer(const std::string& name) {
    std::optional<std::string> layer =
        internal::output_layer(net_, name, quantized_);
    if (!layer) {
      throw Error(what_ + ": output '" + name +
                  "' is not computed by the network");
    }
    return std::move(*layer);
  }

  std::vector<cv::Mat> forward(std::span<const NdArray> inputs,
                               const std::vector<std::string>& layers) {
    if (inputs.size() != header_.inputs.size()) {
      throw Error(what_ + ": " + std::to_string(inputs.size()) +
                  " inputs given, the model takes " +
                  std::to_string(header_.inputs.size()));
    }
    static const model_file::Preprocess kNone;
    std::vector<cv::Mat> blobs;
    for (size_t k = 0; k < inputs.size(); ++k) {
      blobs.push_back(internal::convert_input(
          inputs[k], header_.inputs[k],
          header_.preprocess.empty() ? kNone : header_.preprocess[k]));
    }
    try {
      return internal::forward(net_, input_names_, blobs, layers);
    } catch (const cv::Exception& e) {
      throw Error(what_ + " failed to run: " + e.what());
    }
  }

  const model_file::Header header_;
  const std::string what_;
  const bool quantized_;
  cv::dnn::Net net_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_layers_;
  std::vector<std::string> all_tensors_;
  std::vector<std::string> all_layers_;
};

}  // namespace

std::unique_ptr<Runtime> open_runtime(const model_file::ModelSource& source,
                                      const OpenOptions& options) {
  return std::make_unique<CpuRuntime>(source, options);
}

}  // namespace zorv::runtime

extern "C" zorv::runtime::Runtime* zorv_runtime_open(
    const zorv::model_file::ModelSource* source,
    const zorv::runtime::OpenOptions* options, std::string* error) {
  try {
    return zorv::runtime::open_runtime(*source, *options).release();
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}
