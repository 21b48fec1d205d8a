// Fuzzes the dataset-list reader: any bytes, as a list file, give at most
// one sample of absolute paths or fail with zorv::Error, and the working
// folder is the caller's again afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/dataset_list.h"
#include "common/error.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zorv::fuzz::ScratchFile file("dataset.txt");
  const std::string& path = file.write(data, size);
  const std::filesystem::path before = std::filesystem::current_path();
  try {
    std::vector<zorv::Sample> samples = zorv::read_dataset_list(path);
    if (samples.size() > 1) std::abort();
    for (const zorv::Sample& sample : samples) {
      if (sample.empty()) std::abort();
      for (const std::string& name : sample) {
        if (name.empty() || name.front() != '/') std::abort();
      }
    }
  } catch (const zorv::Error&) {
  }
  if (std::filesystem::current_path() != before) std::abort();
  return 0;
}
