// Reading what a conversion starts from: the model configuration at 1 KB
// and at 20 MB (a `models` mapping grown by extra keys, as large generated
// configurations are), and dataset lists of 100 000 and 1 000 000 lines.
// Equal bytes_per_second (or ns_per_line) at both sizes means linear time;
// bench/config_memory.py measures the peak memory of whole runs.
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "api/zorv_convert/model_config.h"
#include "common/dataset_list.h"
#include "common/scoped_temp_dir.h"

namespace {

// The example's model entry followed by extra keys of about 100 bytes a
// line until the text holds `size` bytes.
std::string config_of_size(size_t size) {
  std::string text =
      "models:\n"
      "  name: tiny_classifier\n"
      "  platform: onnx\n"
      "  model_file_path: ./tiny_classifier.onnx\n"
      "  quantize: true\n"
      "  dataset: ./dataset.txt\n"
      "  configs:\n"
      "    quantized_dtype: asymmetric_quantized-8\n"
      "    mean_values: [[0, 0, 0]]\n"
      "    std_values: [[255, 255, 255]]\n"
      "  subgraphs:\n"
      "    input-size-list: [\"1,3,8,8\"]\n"
      "    inputs: [input]\n"
      "    outputs: [output]\n";
  const std::string value(80, 'v');
  for (size_t i = 0; text.size() < size; ++i) {
    std::string key = std::to_string(i);
    text += "  extra_" + std::string(7 - std::min<size_t>(7, key.size()), '0') + key + ": " +
            value + "\n";
  }
  return text;
}

void BM_ParseModelConfigFile(benchmark::State& state) {
  zorv::ScopedTempDir tmp;
  std::string text = config_of_size(static_cast<size_t>(state.range(0)));
  std::string path = tmp.write("model_config.yml", text).string();
  for (auto _ : state) {
    std::ostringstream echo;
    benchmark::DoNotOptimize(zorv::api::zorv_convert::parse_model_config(path, echo));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseModelConfigFile)->Arg(1 << 10)->Arg(20 << 20)->Unit(benchmark::kMillisecond);

// A list whose sample comes after `lines` - 1 blank lines, and one whose
// single line names `lines` files: both are read whole.
void BM_ReadDatasetList(benchmark::State& state, bool one_line) {
  zorv::ScopedTempDir tmp;
  const size_t lines = static_cast<size_t>(state.range(0));
  std::string text;
  if (one_line) {
    for (size_t i = 0; i < lines; ++i) text += "in_" + std::to_string(i % 1000) + ".npy ";
    text += "\n";
  } else {
    text.assign(lines - 1, '\n');
    text += "a.npy b.npy\n";
  }
  std::string path = tmp.write("dataset.txt", text).string();
  for (auto _ : state) benchmark::DoNotOptimize(zorv::read_dataset_list(path));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["ns_per_line"] = benchmark::Counter(
      static_cast<double>(state.iterations() * lines),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_ReadDatasetList, blank_lines, false)
    ->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadDatasetList, names_on_one_line, true)
    ->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
