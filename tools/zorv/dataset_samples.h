// The samples of a dataset list, read whole for the commands that run
// every sample (run --list, eval).
#ifndef ZORV_TOOLS_ZORV_DATASET_SAMPLES_H_
#define ZORV_TOOLS_ZORV_DATASET_SAMPLES_H_

#include <filesystem>
#include <vector>

#include "common/dataset_list.h"

namespace zorv::tools {

// The samples of the dataset list file `list`, each with its line. Throws
// zorv::Error naming the file when it is missing or holds no sample, and
// the dataset list's reading errors.
std::vector<NumberedSample> read_samples(const std::filesystem::path& list);

}  // namespace zorv::tools

#endif  // ZORV_TOOLS_ZORV_DATASET_SAMPLES_H_
