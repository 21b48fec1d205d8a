// Test helper: runs ONNX model bytes with OpenCV's dnn module directly, to
// check the int8 graphs before and apart from the runtime library.
#ifndef ZORV_QUANT_OPENCV_REFERENCE_H_
#define ZORV_QUANT_OPENCV_REFERENCE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorv::quant::testing {

struct Tensor {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;  // int8 layer outputs are converted
};

class ReferenceNet {
 public:
  explicit ReferenceNet(const std::string& onnx_bytes);
  ~ReferenceNet();
  ReferenceNet(const ReferenceNet&) = delete;
  ReferenceNet& operator=(const ReferenceNet&) = delete;

  // The model's first output for one float input of `shape`.
  std::vector<float> run(const std::vector<int64_t>& shape,
                         const std::vector<float>& input);
  // Every layer's first output, in layer order, named by the ONNX tensor
  // it computes.
  std::vector<Tensor> run_all(const std::vector<int64_t>& shape,
                              const std::vector<float>& input);
  // OpenCV's layer type of each layer, by tensor name.
  std::vector<std::pair<std::string, std::string>> layer_types();

 private:
  struct Impl;
  Impl* impl_;
};

double cosine(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace zorv::quant::testing

#endif  // ZORV_QUANT_OPENCV_REFERENCE_H_
