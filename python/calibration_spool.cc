/*
 * Writes samples to disk as it draws them from the iterable, so just one sample's arrays are held
 * at a time. The list text is gathered along the way and written last, once every file it names
 * exists. The folder belongs to the object, and list() is valid only during its lifetime.
 */
#include "python/calibration_spool.h"

#include <stdlib.h>

#include <string>
#include <system_error>
#include <vector>

#include <pybind11/numpy.h>

#include "common/error.h"
#include "common/npy.h"
#include "common/replacement_file.h"
#include "python/arrays.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace zorv::python {

CalibrationSpool::CalibrationSpool(const py::handle& samples) {
  std::string folder =
      (fs::temp_directory_path() / "zorv_calibration_XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    throw fs::filesystem_error("cannot make a calibration folder", folder,
                               std::error_code(errno, std::generic_category()));
  }
  folder_ = folder;
  list_ = folder_ / "dataset.txt";
  try {
    std::string lines;
    size_t index = 0;
    for (const py::handle& sample : py::iter(samples)) {
      const std::string what = "dataset sample " + std::to_string(index);
      std::vector<NdArray> arrays;
      // A list always means several inputs: [1, 2, 3] becomes three arrays without dimensions, not
      // one of length 3.
      if (py::isinstance<py::list>(sample) ||
          py::isinstance<py::tuple>(sample)) {
        arrays = to_nd_arrays(sample, what);
      } else {
        arrays.push_back(to_nd_array(sample, what));
      }
      if (arrays.empty()) throw Error(what + ": holds no array");
      std::string line;
      for (size_t i = 0; i < arrays.size(); ++i) {
        const fs::path file = folder_ / ("sample_" + std::to_string(index) +
                                         "_" + std::to_string(i) + ".npy");
        save_npy(file, arrays[i]);
        line += (i == 0 ? "" : " ") + file.string();
      }
      lines += line + "\n";
      ++index;
    }
    if (index == 0) throw ValueError("dataset: the iterable gave no sample");
    ReplacementFile file(list_, "the dataset list");
    file.write(lines);
    file.commit(ReplacementFile::Sync::kNo);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the folder is removed here. The
    // error code keeps a failed removal from replacing the original exception.
    std::error_code ec;
    fs::remove_all(folder_, ec);
    throw;
  }
}

CalibrationSpool::~CalibrationSpool() {
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

}  // namespace zorv::python
