/*
 * Reads a dataset list whole and refuses a missing or empty one, so a caller such as eval can
 * count on at least one sample.
 */
#include "tools/zorv/dataset_samples.h"

#include "common/error.h"

namespace zorv::tools {

std::vector<NumberedSample> read_samples(const std::filesystem::path& list) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(list, ec)) {
    throw Error(list.string() + ": no such dataset list file");
  }
  std::vector<NumberedSample> samples = read_dataset_samples(list);
  if (samples.empty()) throw Error(list.string() + ": holds no sample");
  return samples;
}

}  // namespace zorv::tools
