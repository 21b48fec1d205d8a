// The torchvision architectures traced by trace_models.py, imported from
// TorchScript: each runs on the engine and matches PyTorch's own output
// within 1e-4 relative; two go the whole way through zorv_convert with
// int8 quantisation and `zorv run`, where the int8 outputs keep a cosine
// of at least 0.99 against the float model's on held-out inputs.
//
// The models come from the folder ZORV_TORCH_CACHE, which CTest fills
// first by running trace_models.py.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <onnx/onnx_pb.h>

#include "common/npy.h"
#include "common/scoped_temp_dir.h"
#include "common/whole_file.h"
#include "engine/onnx_import.h"
#include "engine/session.h"
#include "importers/reference_check.h"
#include "importers/torch_loader.h"

namespace zorv::importers {
namespace {

namespace fs = std::filesystem;

const fs::path kCache = ZORV_TORCH_CACHE;

nlohmann::json manifest() {
  std::ifstream in(kCache / "manifest.json");
  return nlohmann::json::parse(in);
}

std::vector<std::string> model_names() {
  std::vector<std::string> names;
  if (!fs::exists(kCache / "manifest.json")) return {"no_traced_models"};
  const nlohmann::json models = manifest().at("models");
  for (const auto& m : models) names.push_back(m.at("name"));
  return names;
}

class TracedModel : public ::testing::TestWithParam<std::string> {};

TEST_P(TracedModel, MatchesPyTorch) {
  const std::string name = GetParam();
  const NdArray input = load_npy(kCache / (name + ".input.npy"));
  auto model = std::make_shared<onnx::ModelProto>();
  ASSERT_TRUE(model->ParseFromString(
      load_and_import_torchscript(kCache / (name + ".pt"), {input.shape()})));
  engine::Session session(engine::import_onnx(model), {.threads = 2});
  const engine::Tensor view = engine::view_of(input);
  const std::vector<NdArray> got = session.run({&view, 1});
  for (size_t k = 0; k < got.size(); ++k) {
    const fs::path want =
        kCache / (name + ".output" + std::to_string(k) + ".npy");
    ASSERT_TRUE(fs::exists(want)) << "output " << k;
    EXPECT_LE(relative_difference(got[k], load_npy(want)), kImportTolerance)
        << "output " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Torchvision, TracedModel, ::testing::ValuesIn(model_names()),
    [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Runs `command` with its output in `log`; its exit status, and the log's
// text in `text`.
int run_logged(const std::string& command, const fs::path& log,
               std::string& text) {
  const int status =
      std::system((command + " > '" + log.string() + "' 2>&1").c_str());
  text = read_whole_file(log.string(), "log", size_t{1} << 24);
  return status;
}

double cosine(const NdArray& a, const NdArray& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a.real_at(i), y = b.real_at(i);
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return ab / std::sqrt(aa * bb);
}

// zorv_convert with int8 quantisation, then `zorv run` of the int8 and the
// float graph on each held-out input; the smallest cosine between them.
double int8_cosine(const std::string& name, const std::vector<int64_t>& shape,
                   std::string& failure) {
  ScopedTempDir dir;
  std::string sizes;
  for (int64_t d : shape) sizes += (sizes.empty() ? "" : ",") + std::to_string(d);
  dir.write("model_config.yml",
            "models:\n"
            "    name: " + name + "\n"
            "    platform: pytorch\n"
            "    model_file_path: " + (kCache / (name + ".pt")).string() + "\n"
            "    quantize: true\n"
            "    dataset: " + (kCache / (name + ".dataset.txt")).string() + "\n"
            "    configs:\n"
            "        mean_values: [[0, 0, 0]]\n"
            "        std_values: [[1, 1, 1]]\n"
            "    subgraphs:\n"
            "        input-size-list:\n"
            "            - " + sizes + "\n");
  const fs::path out = dir.path() / "out";
  std::string log;
  if (run_logged(std::string(ZORV_CONVERT_PROGRAM) + " -v -i " +
                     (dir.path() / "model_config.yml").string() + " -o " +
                     out.string() + " -t qx7200",
                 dir.path() / "convert.log", log) != 0) {
    failure = "zorv_convert: " + log;
    return 0;
  }
  if (log.find("matches PyTorch's own forward") == std::string::npos) {
    failure = "no reference check in the log: " + log;
    return 0;
  }
  double worst = 1;
  for (int k = 0; fs::exists(kCache / (name + ".heldout" + std::to_string(k) + ".npy")); ++k) {
    const fs::path input = kCache / (name + ".heldout" + std::to_string(k) + ".npy");
    std::vector<NdArray> results;
    for (const char* form : {"", " --float"}) {
      const fs::path folder = dir.path() / (*form ? "float" : "int8");
      if (run_logged(std::string(ZORV_PROGRAM) + " run" + form + " " +
                         (out / (name + ".zorv")).string() + " " +
                         input.string() + " -o " + folder.string(),
                     dir.path() / "run.log", log) != 0) {
        failure = "zorv run" + std::string(form) + ": " + log;
        return 0;
      }
      results.push_back(load_npy(folder / "output.npy"));
    }
    worst = std::min(worst, cosine(results[0], results[1]));
  }
  return worst;
}

TEST(TracedModelInt8, KeepsTheFloatOutputs) {
  const nlohmann::json models = manifest().at("models");
  for (const auto& m : models) {
    if (m.at("int8_shape").is_null()) continue;
    const std::string name = m.at("name");
    std::string failure;
    const double c = int8_cosine(name, m.at("int8_shape"), failure);
    EXPECT_EQ(failure, "") << name;
    EXPECT_GE(c, 0.99) << name;
    std::cout << name << ": int8 against float, smallest cosine " << c << "\n";
  }
}

}  // namespace
}  // namespace zorv::importers
