// Replays fuzz inputs through a target's entry point without libFuzzer:
// each argument is a file, or a folder whose files are replayed in name
// order. A fault crashes the program, as it would under the fuzzer.
#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/whole_file.h"
#include "fuzz/fuzz_target.h"

namespace {

namespace fs = std::filesystem;

void replay(const fs::path& file) {
  std::string bytes;
  try {
    bytes = zorv::read_whole_file(file.string(), "fuzz input", size_t{1} << 30);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    std::exit(2);
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      for (const fs::directory_entry& e : fs::directory_iterator(arg)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else if (fs::is_regular_file(arg)) {
      files.push_back(arg);
    } else {
      std::cerr << "no such input: " << arg.string() << '\n';
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) replay(file);
  std::cout << "replayed " << files.size() << " inputs\n";
  return 0;
}
