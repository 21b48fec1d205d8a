// Throughput of the converter's hot paths: reading a model configuration,
// a whole in-process conversion against a recording toolkit, and loading a
// network-sized input array.
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "api/zorv_convert/convert_model.h"
#include "api/zorv_convert/yaml_reader.h"
#include "common/npy.h"
#include "common/scoped_temp_dir.h"
#include "toolkit/zorv_recording.h"

namespace {

using zorv::api::zorv_convert::convert_model;
using zorv::api::zorv_convert::parse_yaml;

// Both the parsing and the conversion benchmark use this text, so a change here shifts the timings
// of both. The mean and std values are lists within a list, which gives the parser nesting to work
// on.
const char kConfig[] =
    "models:\n"
    "  name: mobilenet_v2\n"
    "  platform: onnx\n"
    "  model_file_path: ./mobilenet_v2.onnx\n"
    "  quantize: true\n"
    "  dataset: ./dataset.txt\n"
    "  configs:\n"
    "    quantized_dtype: asymmetric_quantized-8\n"
    "    mean_values: [[123.675, 116.28, 103.53]]\n"
    "    std_values: [[58.395, 57.12, 57.375]]\n"
    "    quant_img_RGB2BGR: false\n"
    "    quantized_algorithm: normal\n"
    "    quantized_method: channel\n"
    "    optimization_level: 3\n"
    "  subgraphs:\n"
    "    input-size-list:\n"
    "      - 1,3,224,224\n"
    "    inputs: [input]\n"
    "    outputs: [output]\n";

void BM_ParseModelConfig(benchmark::State& state) {
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping a parse whose result nothing reads.
    benchmark::DoNotOptimize(parse_yaml(kConfig, "model_config.yml"));
  }
}
BENCHMARK(BM_ParseModelConfig);

void BM_ConvertModelInProcess(benchmark::State& state) {
  // The folder and the configuration file are made once, before the timed loop. Every iteration is
  // given the same output path, so later ones run against a folder that earlier ones may have
  // filled.
  zorv::ScopedTempDir tmp;
  std::string config = tmp.write("model_config.yml", kConfig).string();
  std::string out_path = (tmp.path() / "out").string();
  for (auto _ : state) {
    // A fresh record and stream for each iteration keep one conversion's output from piling up in
    // the next; building them counts towards the measured time.
    zorv::api::ZorvRecord record;
    std::ostringstream out;
    zorv::api::zorv_convert::Context ctx{
        .out = &out, .make_zorv = zorv::api::recording_factory(&record)};
    benchmark::DoNotOptimize(convert_model(
        {.config_path = config, .target_platform = "qx7200", .out_path = out_path},
        ctx));
  }
}
BENCHMARK(BM_ConvertModelInProcess);

void BM_ParseNpyImageTensor(benchmark::State& state) {
  // The array holds 1 x 3 x 224 x 224 = 150528 floats, so 602112 bytes of data plus the .npy
  // header, encoded once outside the timed loop.
  std::string bytes =
      zorv::npy_bytes(zorv::NdArray(zorv::DType::kFloat32, {1, 3, 224, 224}));
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorv::parse_npy(bytes, "input.npy"));
  }
  // This makes the report show bytes per second, header included.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseNpyImageTensor);

}  // namespace
