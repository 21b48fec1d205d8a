// The PyTorch import against loading alone: import_torchscript (load,
// freeze, map to ONNX, serialise) and torch::jit::load on the same
// TorchScript file, interleaved over rounds on one thread, medians and
// their ratio printed.
//
//   build/bench/torch_import_bench [model.pt] [rounds]
//
// The default file is resnet18 as trace_models.py writes it into the
// build's model cache (the Release model test fills it); it is imported
// for 1x3x224x224.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <torch/csrc/jit/serialization/import.h>
#include <ATen/Parallel.h>

#include "bench/bench_util.h"
#include "importers/torch_import.h"

int main(int argc, char** argv) {
  using zorv::bench::Clock;
  const std::string path =
      argc > 1 ? argv[1]
               : ZORV_BINARY_DIR "/model_cache/torchscript/current/resnet18.pt";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  at::set_num_threads(1);
  std::vector<double> load, import;
  size_t bytes = 0;
  try {
    for (int r = 0; r < rounds; ++r) {
      Clock::time_point start = Clock::now();
      torch::jit::Module m = torch::jit::load(path);
      load.push_back(zorv::bench::seconds_since(start) * 1e3);
      start = Clock::now();
      bytes = zorv::importers::import_torchscript(path, {{1, 3, 224, 224}})
                  .size();
      import.push_back(zorv::bench::seconds_since(start) * 1e3);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "torch_import_bench: %s\n", e.what());
    return 1;
  }
  const double l = zorv::bench::median(load), i = zorv::bench::median(import);
  std::printf("%s, %d rounds, 1 thread\n", path.c_str(), rounds);
  std::printf("torch::jit::load    %8.1f ms\n", l);
  std::printf("import_torchscript  %8.1f ms  (ONNX model of %zu bytes)\n", i,
              bytes);
  std::printf("ratio import / load %8.2f  (target <= 2)\n", i / l);
  return 0;
}
