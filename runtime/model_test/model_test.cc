// Real models through the runtime: the torchvision architectures that
// export_models.py writes (opsets 11, 13 and 17 as torch.onnx.export
// leaves them), each run on an in-memory model source with no
// preprocessing and every output compared with PyTorch's own: max abs
// error <= 1e-4 x max |reference|. One test per model and opset, named
// <model>_opset<N>; a table of every outcome (error, open and run times, or
// the failure) is printed at the end. Then one model goes the whole way:
// zorv_convert builds a model file from a YAML configuration and
// `zorv run` runs it.
//
// The models come from the folder ZORV_MODEL_CACHE, which CTest fills
// first by running export_models.py.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "common/error.h"
#include "common/input_layout.h"
#include "common/npy.h"
#include "common/scoped_temp_dir.h"
#include "common/whole_file.h"
#include "runtime/model_file.h"
#include "runtime/runtime.h"

namespace zorv::runtime {
namespace {

namespace fs = std::filesystem;

const fs::path kCache = ZORV_MODEL_CACHE;
constexpr double kTolerance = 1e-4;

// `text` on one line, cut to `limit` characters.
std::string one_line(std::string text, size_t limit = 200) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text.size() > limit ? text.substr(0, limit) + "..." : text;
}

// Each export's outcome, printed as one table when the tests end.
std::map<std::string, std::string>& outcomes() {
  static std::map<std::string, std::string> table;
  return table;
}

class OutcomeTable : public ::testing::Environment {
 public:
  void TearDown() override {
    if (outcomes().empty()) return;
    std::cout << "\nmodel and opset                          outcome\n";
    for (const auto& [name, outcome] : outcomes()) {
      std::printf("%-40s %s\n", name.c_str(), outcome.c_str());
    }
  }
};

::testing::Environment* const kOutcomeTable =
    ::testing::AddGlobalTestEnvironment(new OutcomeTable);

// One exported graph of one model.
struct Export {
  std::string model;
  int opset = 0;
  std::vector<model_file::TensorDesc> inputs, outputs;

  std::string test_name() const {
    return model + "_opset" + std::to_string(opset);
  }
  fs::path onnx() const {
    return kCache / (model + ".opset" + std::to_string(opset) + ".onnx");
  }
};

void PrintTo(const Export& e, std::ostream* out) { *out << e.test_name(); }

std::vector<model_file::TensorDesc> descs(const nlohmann::json& list) {
  std::vector<model_file::TensorDesc> out;
  for (const auto& t : list) {
    model_file::TensorDesc d{.name = t.at("name"),
                             .shape = t.at("shape").get<std::vector<int64_t>>()};
    // As the converter decides an ONNX input's layout.
    d.layout = layout_of_rank(d.shape.size(), looks_channel_last(d.shape));
    out.push_back(std::move(d));
  }
  return out;
}

nlohmann::json read_manifest() {
  std::ifstream in(kCache / "manifest.json");
  if (!in) return nullptr;
  return nlohmann::json::parse(in);
}

std::vector<Export> exports() {
  const nlohmann::json manifest = read_manifest();
  std::vector<Export> out;
  if (manifest.is_null()) return out;
  for (const auto& m : manifest.at("models")) {
    for (const auto& [opset, graph] : m.at("opsets").items()) {
      out.push_back({.model = m.at("name"), .opset = std::stoi(opset),
                     .inputs = descs(graph.at("inputs")),
                     .outputs = descs(graph.at("outputs"))});
    }
  }
  return out;
}

// The runtime takes 4-D arrays channel-last and turns those of a
// channel-first model to its layout with the axes (0, 3, 1, 2); an array in
// such a model's layout is handed over with the inverse permutation.
NdArray runtime_form(const NdArray& model_layout, const std::string& layout) {
  return model_layout.ndim() == 4 && layout != kChannelLast
             ? model_layout.transposed({0, 2, 3, 1})
             : model_layout;
}

// "" when `got` matches `want`, otherwise what differs. `ratio` is set to
// the largest absolute error over the largest |reference|.
std::string compare(const NdArray& got, const NdArray& want, double& ratio) {
  if (got.dtype() != want.dtype() || got.shape() != want.shape()) {
    return std::string(dtype_name(got.dtype())) + " " + shape_text(got.shape()) +
           " where PyTorch gives " + std::string(dtype_name(want.dtype())) + " " +
           shape_text(want.shape());
  }
  double largest = 0, error = 0;
  size_t worst = 0;
  for (size_t k = 0; k < want.size(); ++k) {
    const double w = want.real_at(k), g = got.real_at(k);
    largest = std::max(largest, std::fabs(w));
    const double e = std::isnan(g) ? INFINITY : std::fabs(g - w);
    if (e > error) {
      error = e;
      worst = k;
    }
  }
  ratio = largest > 0 ? error / largest : error;
  if (error <= kTolerance * largest) return "";
  std::ostringstream text;
  text << "max abs error " << error << " (" << ratio << " x max |reference| "
       << largest << ") at element " << worst << ": " << got.real_at(worst)
       << " where PyTorch gives " << want.real_at(worst);
  return text.str();
}

NdArray reference_output(const std::string& model, size_t k) {
  return load_npy(kCache / (model + ".output" + std::to_string(k) + ".npy"));
}

// What became of one export: "" or the first thing that went wrong, the
// largest error ratio over its outputs, and the times taken.
struct Outcome {
  std::string failure;
  double error = 0;
  double open_ms = 0, run_ms = 0;
};

double ms_since(bench::Clock::time_point start) {
  return bench::seconds_since(start) * 1e3;
}

Outcome run_export(const Export& e) {
  model_file::Header header{.framework = "onnx"};
  header.inputs = e.inputs;
  header.outputs = e.outputs;
  header.preprocess.resize(e.inputs.size());
  const model_file::MemorySource source(
      header,
      {{"model",
        read_whole_file(e.onnx().string(), "model", size_t{1} << 31)}});
  const NdArray input = runtime_form(load_npy(kCache / (e.model + ".input.npy")),
                                     e.inputs[0].layout);

  Outcome outcome;
  std::unique_ptr<Runtime> runtime;
  std::vector<NdArray> outputs;
  // Two threads: the suite runs other tests beside this one.
  bench::Clock::time_point start = bench::Clock::now();
  try {
    runtime = open_runtime(source, {.quantized = false, .threads = 2});
    outcome.open_ms = ms_since(start);
  } catch (const std::exception& error) {
    outcome.failure = std::string("open: ") + error.what();
    return outcome;
  }
  start = bench::Clock::now();
  try {
    outputs = runtime->run({&input, 1});
    outcome.run_ms = ms_since(start);
  } catch (const std::exception& error) {
    outcome.failure = std::string("run: ") + error.what();
    return outcome;
  }
  if (outputs.size() != e.outputs.size()) {
    outcome.failure = std::to_string(outputs.size()) +
                      " outputs where the model has " +
                      std::to_string(e.outputs.size());
    return outcome;
  }
  for (size_t k = 0; k < outputs.size() && outcome.failure.empty(); ++k) {
    double ratio = 0;
    const std::string failure =
        compare(outputs[k], reference_output(e.model, k), ratio);
    outcome.error = std::max(outcome.error, ratio);
    if (!failure.empty()) {
      outcome.failure = "output " + std::to_string(k) + " '" +
                        e.outputs[k].name + "': " + failure;
    }
  }
  return outcome;
}

class TorchvisionModel : public ::testing::TestWithParam<Export> {};

TEST_P(TorchvisionModel, MatchesPyTorch) {
  const Export& e = GetParam();
  const Outcome result = run_export(e);
  std::string& outcome = outcomes()[e.test_name()];
  if (result.failure.empty()) {
    std::ostringstream text;
    text << "ok: error " << result.error << " x max |reference|, open "
         << result.open_ms << " ms, run " << result.run_ms << " ms";
    outcome = text.str();
  } else {
    outcome = "FAILED: " + one_line(result.failure);
    ADD_FAILURE() << e.test_name() << ": " << result.failure;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exported, TorchvisionModel, ::testing::ValuesIn(exports()),
    [](const ::testing::TestParamInfo<Export>& info) {
      return info.param.test_name();
    });

// Without the manifest the suite above is empty: that must not pass.
TEST(ModelCache, HoldsTheExportedModels) {
  const nlohmann::json manifest = read_manifest();
  ASSERT_FALSE(manifest.is_null())
      << "no " << (kCache / "manifest.json")
      << ": run /usr/bin/python3 runtime/model_test/export_models.py "
      << kCache.parent_path();
  EXPECT_FALSE(exports().empty());
}

// Runs `command` with its output in `log`; its exit status, and the log's
// text in `text`.
int run_logged(const std::string& command, const fs::path& log,
               std::string& text) {
  const int status = std::system((command + " >" + log.string() + " 2>&1").c_str());
  text = read_whole_file(log.string(), "log", size_t{1} << 24);
  return status;
}

// The whole chain on one model: a YAML configuration, zorv_convert, then
// `zorv run` on the input as a channel-first .npy file; "" when its output
// matches PyTorch's, otherwise what went wrong.
std::string convert_and_run(const std::string& model) {
  const nlohmann::json manifest = read_manifest();
  const auto& models = manifest.at("models");
  const auto entry = std::find_if(models.begin(), models.end(),
                                  [&](const auto& m) { return m.at("name") == model; });
  if (entry == models.end()) return "no " + model + " in the manifest";
  const nlohmann::json& graph = entry->at("opsets").at("13");
  const std::string input_name = graph.at("inputs")[0].at("name");
  const std::string output_name = graph.at("outputs")[0].at("name");
  ScopedTempDir dir;
  dir.write("model_config.yml",
            "models:\n"
            "    name: " + model + "\n"
            "    platform: onnx\n"
            "    model_file_path: " + (kCache / (model + ".opset13.onnx")).string() + "\n"
            "    quantize: false\n"
            "    configs:\n"
            "        mean_values: [[0, 0, 0]]\n"
            "        std_values: [[1, 1, 1]]\n"
            "    subgraphs:\n"
            "        input-size-list:\n"
            "            - 1,3,224,224\n"
            "        inputs:\n"
            "            - '" + input_name + "'\n"
            "        outputs:\n"
            "            - '" + output_name + "'\n");
  const fs::path out = dir.path() / "out";
  std::string log;
  if (run_logged(std::string(ZORV_CONVERT_PROGRAM) + " -i " +
                     (dir.path() / "model_config.yml").string() + " -o " +
                     out.string() + " -t qx7200",
                 dir.path() / "convert.log", log) != 0) {
    return "zorv_convert: " + log;
  }
  const fs::path zorv_file = out / (model + ".zorv");
  const fs::path results = dir.path() / "results";
  if (run_logged(std::string(ZORV_PROGRAM) + " run " + zorv_file.string() + " " +
                     (kCache / (model + ".input.npy")).string() + " -o " +
                     results.string(),
                 dir.path() / "run.log", log) != 0) {
    return "zorv run: " + log;
  }
  double ratio = 0;
  const std::string failure = compare(load_npy(results / (output_name + ".npy")),
                                      reference_output(model, 0), ratio);
  return failure.empty() ? "" : "zorv run's output: " + failure;
}

TEST(ModelChain, ConvertedModelRunsInZorv) {
  EXPECT_EQ(convert_and_run("mobilenet_v2"), "");
}

// The channel-last net ([1, 96, 96, 3]) converted with a mean and std of
// three channels, then run by `zorv run` on a .npy file in its own layout
// and on an image of another size.
TEST(ModelChain, ChannelLastModelConvertsAndRunsArraysAndImages) {
  const std::string model = "channel_last_net";
  ScopedTempDir dir;
  dir.write("model_config.yml",
            "models:\n"
            "    name: " + model + "\n"
            "    platform: onnx\n"
            "    model_file_path: " + (kCache / (model + ".opset13.onnx")).string() + "\n"
            "    quantize: false\n"
            "    configs:\n"
            "        mean_values: [[10, 20, 30]]\n"
            "        std_values: [[2, 4, 8]]\n");
  const fs::path out = dir.path() / "out";
  std::string log;
  ASSERT_EQ(run_logged(std::string(ZORV_CONVERT_PROGRAM) + " -i " +
                           (dir.path() / "model_config.yml").string() + " -o " +
                           out.string() + " -t qx7200",
                       dir.path() / "convert.log", log),
            0)
      << log;
  const fs::path zorv_file = out / (model + ".zorv");
  const std::string zorv = std::string(ZORV_PROGRAM) + " ";
  ASSERT_EQ(run_logged(zorv + "inspect " + zorv_file.string(),
                       dir.path() / "inspect.log", log),
            0)
      << log;
  EXPECT_NE(log.find("[1, 96, 96, 3] NHWC"), std::string::npos) << log;

  // The reference input, un-normalised: the model sees it again after
  // (x - mean) / std.
  const NdArray x = load_npy(kCache / (model + ".input.npy"));
  ASSERT_EQ(x.shape(), (std::vector<int64_t>{1, 96, 96, 3}));
  NdArray pixels(DType::kFloat32, x.shape());
  for (size_t k = 0; k < x.size(); ++k) {
    const int c = static_cast<int>(k % 3);
    const float v = static_cast<float>(x.real_at(k) * (2 << c) + 10 * (c + 1));
    std::memcpy(pixels.bytes().data() + k * sizeof v, &v, sizeof v);
  }
  save_npy(dir.path() / "pixels.npy", pixels);
  ASSERT_EQ(run_logged(zorv + "run " + zorv_file.string() + " " +
                           (dir.path() / "pixels.npy").string() + " -o " +
                           (dir.path() / "npy").string(),
                       dir.path() / "run.log", log),
            0)
      << log;
  double ratio = 0;
  const fs::path npy_out = *fs::directory_iterator(dir.path() / "npy");
  EXPECT_EQ(compare(load_npy(npy_out), reference_output(model, 0), ratio), "");

  // A uniform 40 x 30 image, resized to 96 x 96, gives what the same
  // uniform pixels give as an array.
  const uint8_t rgb[3] = {200, 100, 50};
  std::string ppm = "P6\n40 30\n255\n";
  for (int p = 0; p < 40 * 30; ++p) ppm.append(reinterpret_cast<const char*>(rgb), 3);
  const fs::path image = dir.write("uniform.ppm", ppm);
  NdArray uniform(DType::kFloat32, {1, 96, 96, 3});
  for (size_t k = 0; k < uniform.size(); ++k) {
    const float v = rgb[k % 3];
    std::memcpy(uniform.bytes().data() + k * sizeof v, &v, sizeof v);
  }
  save_npy(dir.path() / "uniform.npy", uniform);
  for (const char* input : {"uniform.ppm", "uniform.npy"}) {
    ASSERT_EQ(run_logged(zorv + "run " + zorv_file.string() + " " +
                             (dir.path() / input).string() + " -o " +
                             (dir.path() / input).string() + ".out",
                         dir.path() / "run.log", log),
              0)
        << input << ": " << log;
  }
  const fs::path from_image = *fs::directory_iterator(dir.path() / "uniform.ppm.out");
  const fs::path from_array = *fs::directory_iterator(dir.path() / "uniform.npy.out");
  EXPECT_EQ(compare(load_npy(from_image), load_npy(from_array), ratio), "");
}

}  // namespace
}  // namespace zorv::runtime
