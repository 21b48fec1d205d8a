// Calibration: runs the float model over every sample of the dataset and
// gathers the statistics of every tensor it computes, read in the runtime's
// own buffers. Samples run side by side on the runtime's threads, one
// sample per thread, while the next samples load; each sample's statistics
// join the table in sample order, so that the table is the same for any
// number of threads. Memory does not grow with the number of samples: a few
// samples per thread are in flight, and each tensor's statistics have a
// fixed size.
#ifndef ZORV_QUANT_CALIBRATION_H_
#define ZORV_QUANT_CALIBRATION_H_

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "common/dataset_list.h"
#include "common/nd_array.h"
#include "quant/progress.h"
#include "quant/tensor_stats.h"
#include "runtime/runtime.h"

namespace zorv::quant {

// Statistics by tensor name, in the order the tensors were first seen.
class CalibrationTable {
 public:
  explicit CalibrationTable(bool histograms) : histograms_(histograms) {}

  // Adds the values of a float32 array; arrays of other element types
  // (shapes, indices) are left out.
  void add(const std::string& name, const NdArray& array);
  // Merges the statistics of the next sample of tensor `name`.
  void merge(const std::string& name, const TensorStats& sample);
  const TensorStats* find(const std::string& name) const;
  const std::vector<std::string>& order() const { return order_; }
  size_t samples = 0;

 private:
  bool histograms_;
  std::vector<std::string> order_;
  std::map<std::string, TensorStats> stats_;
};

// Loads the input arrays of one sample, in the runtime's input convention.
using SampleLoader =
    std::function<std::vector<NdArray>(const std::vector<std::string>& files)>;

// The float model with an Identity after each model input, so that a run
// reports the input as the model sees it (preprocessed, in its own layout).
// `aliases` maps each Identity's output to the input's name.
struct CalibrationModel {
  onnx::ModelProto model;
  std::map<std::string, std::string> aliases;
};
CalibrationModel calibration_model(const onnx::ModelProto& model);

// Runs `runtime` (the float calibration model) over `samples` of the list
// `list`, up to runtime.visit_concurrency() at a time, adding every tensor
// of each run to the table (a tensor named in `aliases` under its alias).
// `load` may be called from several threads at once. Throws zorv::Error
// naming the list, the line and its files of the first sample that cannot
// be loaded or that the runtime refuses (wrong count, shape or element
// type).
CalibrationTable calibrate(runtime::Runtime& runtime,
                           const std::filesystem::path& list,
                           const std::vector<NumberedSample>& samples,
                           const SampleLoader& load,
                           const std::map<std::string, std::string>& aliases,
                           bool histograms, ProgressSink* progress);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_CALIBRATION_H_
