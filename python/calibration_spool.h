// CalibrationSpool: calibration samples from a Python iterable, written as
// .npy files with a dataset list beside them in a fresh folder under the
// system's temporary folder, so that the toolkit calibrates on them exactly
// as on a list file and memory does not grow with the number of samples.
// The folder (which the built model names as its dataset) is removed with
// the spool.
#ifndef ZORV_PYTHON_CALIBRATION_SPOOL_H_
#define ZORV_PYTHON_CALIBRATION_SPOOL_H_

#include <filesystem>

#include <pybind11/pybind11.h>

namespace zorv::python {

class CalibrationSpool {
 public:
  // Iterates `samples`: each is a list or tuple of arrays (one per model
  // input, in the model's own layout, as .npy files hold them) or a single
  // array for a one-input model. Throws zorv::Error naming the sample at
  // fault and zorv::ValueError when the iterable yields nothing; whatever
  // the iterable raises passes through.
  explicit CalibrationSpool(const pybind11::handle& samples);
  CalibrationSpool(const CalibrationSpool&) = delete;
  CalibrationSpool& operator=(const CalibrationSpool&) = delete;
  ~CalibrationSpool();

  // The dataset list, one sample per line.
  const std::filesystem::path& list() const { return list_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path list_;
};

}  // namespace zorv::python

#endif  // ZORV_PYTHON_CALIBRATION_SPOOL_H_
