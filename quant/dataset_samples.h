// Every sample of a dataset list file, for calibration: one sample per
// line, its input files separated by spaces (runs of spaces count as one, a
// tab stays inside a name), blank lines skipped, relative names taken in the
// list file's own folder.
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
// zorv::FormatError naming the file and line for a line that is not UTF-8.
std::vector<DatasetSample> read_dataset_samples(
    const std::filesystem::path& list);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_DATASET_SAMPLES_H_
