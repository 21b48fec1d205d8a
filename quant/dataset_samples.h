// Every sample of a dataset list file, for calibration, read by the same
// rules as the first sample the demo generator takes (common/dataset_list.h).
#ifndef ZORV_QUANT_DATASET_SAMPLES_H_
#define ZORV_QUANT_DATASET_SAMPLES_H_

#include <filesystem>
#include <string>
#include <vector>

namespace zorv::quant {

struct DatasetSample {
  size_t line = 0;                 // 1-based line of the list file
  std::vector<std::string> files;  // absolute when the list's path is
};

// Reads the list. Throws filesystem_error when it cannot be read, and
// zorv::FormatError naming the file and line for a line that is not UTF-8
// or holds a NUL byte.
std::vector<DatasetSample> read_dataset_samples(
    const std::filesystem::path& list);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_DATASET_SAMPLES_H_
