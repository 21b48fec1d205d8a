// Test helpers: OpenCV's dnn module run directly on ONNX bytes, and a
// runtime double over it, to check the int8 graphs and the quantiser's
// steps apart from the runtime library. The double takes float32 inputs,
// 4-D ones channel-last as the runtime does, and applies no preprocessing.
#ifndef ZORV_QUANT_OPENCV_REFERENCE_H_
#define ZORV_QUANT_OPENCV_REFERENCE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/nd_array.h"
#include "runtime/model_file.h"
#include "runtime/runtime.h"

namespace zorv::quant::testing {

class ReferenceNet {
 public:
  explicit ReferenceNet(const std::string& onnx_bytes);
  ~ReferenceNet();
  ReferenceNet(const ReferenceNet&) = delete;
  ReferenceNet& operator=(const ReferenceNet&) = delete;

  // The model's outputs for its single input.
  std::vector<NdArray> run(const NdArray& input);
  // Every layer's first output, in layer order, named by the ONNX tensor
  // it computes; int8 layers give int8 arrays.
  std::vector<runtime::NamedArray> run_all(const NdArray& input);
  // OpenCV's layer type of each layer, by tensor name.
  std::vector<std::pair<std::string, std::string>> layer_types();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using model_file::MemorySource;

// A runtime over ReferenceNet for single-input models: the "model"
// section, or "quantized_model" when asked for and present.
class ReferenceRuntime : public runtime::Runtime {
 public:
  ReferenceRuntime(const model_file::ModelSource& source,
                   const runtime::OpenOptions& options);
  const model_file::Header& header() const override { return header_; }
  bool quantized() const override { return quantized_; }
  std::vector<NdArray> run(std::span<const NdArray> inputs) override;
  std::vector<runtime::NamedArray> run_all(
      std::span<const NdArray> inputs) override;

 private:
  NdArray single(std::span<const NdArray> inputs) const;

  model_file::Header header_;
  bool quantized_;
  ReferenceNet net_;
};

// The float32 array of `shape` filled with uniform values in [0, 1).
NdArray random_array(const std::vector<int64_t>& shape, unsigned seed);

double cosine(const NdArray& a, const NdArray& b);

}  // namespace zorv::quant::testing

#endif  // ZORV_QUANT_OPENCV_REFERENCE_H_
