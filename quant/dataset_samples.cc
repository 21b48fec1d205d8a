/*
 * Collects the samples that the shared list reader hands to the callback into one vector; the
 * callback's true keeps the reading going.
 */
#include "quant/dataset_samples.h"

#include <utility>

#include "common/dataset_list.h"

namespace zorv::quant {

std::vector<DatasetSample> read_dataset_samples(
    const std::filesystem::path& list) {
  std::vector<DatasetSample> samples;
  for_each_dataset_sample(list.string(), [&samples](NumberedSample sample) {
    samples.push_back({sample.line, std::move(sample.files)});
    return true;
  });
  return samples;
}

}  // namespace zorv::quant
