// Test tool of the end-to-end check: opens a model file, runs each sample
// through the CPU runtime and saves the outputs.
//
//   run_model_file [--float] MODEL.zorv OUT_DIR SAMPLE.npy...
//
// Each SAMPLE is the single input of one run, in the runtime's input
// convention; its first output is saved as OUT_DIR/<sample file name>.
// The int8 graph runs when the file holds one, the float graph with
// --float.
// Exits 1 with the error on standard error when anything fails.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/npy.h"
#include "runtime/model_file.h"
#include "runtime/runtime_loader.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const bool float_graph = argc > 1 && std::string(argv[1]) == "--float";
  if (float_graph) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::cerr << "usage: run_model_file [--float] MODEL.zorv OUT_DIR "
                 "SAMPLE.npy...\n";
    return 1;
  }
  try {
    auto file = zorv::model_file::ModelFile::open(argv[1]);
    auto runtime =
        zorv::runtime::load_runtime(*file, {.quantized = !float_graph});
    for (int k = 3; k < argc; ++k) {
      const std::vector<zorv::NdArray> inputs = {zorv::load_npy(argv[k])};
      const std::vector<zorv::NdArray> outputs = runtime->run(inputs);
      zorv::save_npy(fs::path(argv[2]) / fs::path(argv[k]).filename(),
                     outputs.at(0));
    }
  } catch (const std::exception& e) {
    std::cerr << "run_model_file: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
