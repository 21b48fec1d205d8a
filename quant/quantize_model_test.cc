/*
 * Runs the whole quantisation on small models, with OpenCV standing in for the runtime, and checks
 * both the results and the error texts. A fixture has a Python script write a model, its samples,
 * a dataset list and expected ranges into a temporary directory, then quantises from there. Tests
 * of bad input overwrite the list or add a file before calling, which affects no other test since
 * each gets its own directory. The last test builds its own model with a Python one-liner, as it
 * needs a graph without any operator that can become int8.
 */
#include "quant/quantize_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "common/error.h"
#include "common/npy.h"
#include "common/scoped_temp_dir.h"
#include "quant/opencv_reference.h"
#include "quant/test_env.h"

namespace zorv::quant {
namespace {

using ::testing::HasSubstr;
using testing::ReferenceNet;

// Stores each report in order, so a test can compare the full sequence and not just the final
// count.
class RecordingProgress : public ProgressSink {
 public:
  void update(size_t done, size_t total) override {
    calls.emplace_back(done, total);
  }
  std::vector<std::pair<size_t, size_t>> calls;
};

// The case of testdata/calibration_case.py: a 1x1 convolution, Relu,
// pooling, five samples and numpy's ranges.
class CalibrationCase : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string command = "/usr/bin/python3 " ZORV_SOURCE_DIR
                                "/quant/testdata/calibration_case.py " +
                                tmp_.path().string();
    // A failed script ends the set-up here, and googletest then skips the test body.
    ASSERT_EQ(std::system(command.c_str()), 0);
    source_ = testing::onnx_source(tmp_.path() / "model.onnx", {1, 3, 4, 4},
                                   "output");
    std::ifstream in(tmp_.path() / "expected.json");
    // Maps each tensor name to a pair, its minimum first and its maximum second.
    expected_ = nlohmann::json::parse(in);
  }

  QuantizedModel quantize(const QuantizeSettings& settings = {},
                          ProgressSink* progress = nullptr) {
    return quantize_model(source_, list(), settings,
                          testing::reference_env(progress));
  }
  std::filesystem::path list() const { return tmp_.path() / "dataset.txt"; }
  // Returns the message so that tests can compare the whole text. The fixed string for success
  // matches no expected message, so a setting that is wrongly accepted fails the comparison.
  std::string error_of(const QuantizeSettings& settings) {
    try {
      quantize(settings);
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  }

  ScopedTempDir tmp_;
  testing::MemorySource source_;
  nlohmann::json expected_;
};

TEST_F(CalibrationCase, RangesAreNumpysMinAndMaxOverEverySample) {
  RecordingProgress progress;
  const QuantizedModel q = quantize({}, &progress);
  EXPECT_EQ(q.record.samples, 5u);
  // Keyed by name because the expected file is walked in its own order, not in the record's graph
  // order.
  std::map<std::string, TensorStatsRecord> seen;
  for (const TensorStatsRecord& s : q.record.calibration) seen[s.name] = s;
  for (const auto& [name, range] : expected_.items()) {
    SCOPED_TRACE(name);
    // Stops the test here, since indexing the map with an absent name would add an empty record
    // and compare zeros.
    ASSERT_TRUE(seen.count(name));
    // The tolerance allows for the rounding of float32 arithmetic, which may differ between numpy
    // and OpenCV.
    EXPECT_NEAR(seen[name].min, range[0].get<double>(), 1e-5);
    EXPECT_NEAR(seen[name].max, range[1].get<double>(), 1e-5);
  }
  // Statistics add up over samples: five samples of two channels with 4 x 4 = 16 positions each
  // make 160 values.
  EXPECT_EQ(seen["conv"].count, 5u * 2 * 16);
  // Calibration reports 0 done before the first sample and then once after each, which gives six
  // calls for five samples.
  EXPECT_EQ(progress.calls,
            (std::vector<std::pair<size_t, size_t>>{
                {0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
  // The input's record is the model's view of it, under its own name.
  EXPECT_EQ(q.record.tensors.front().name, "input");
  EXPECT_EQ(q.record.versions.at("onnx"), "1.12.0");
}

TEST_F(CalibrationCase, Int8GraphMeetsTheCosineTargetOnTheSamples) {
  // Two methods and three algorithms give six models, each compared with the float model on all
  // five samples.
  for (const char* method : {"channel", "layer"}) {
    for (const char* algorithm : {"normal", "mmse", "kl_divergence"}) {
      SCOPED_TRACE(std::string(method) + " " + algorithm);
      const QuantizedModel q =
          quantize({.algorithm = algorithm, .method = method});
      // Both nets are loaded once per combination and reused for the five samples.
      ReferenceNet f(source_.section("model"));
      ReferenceNet i8(q.int8_model);
      for (int k = 0; k < 5; ++k) {
        const NdArray x = load_npy(tmp_.path() /
                                   ("sample_" + std::to_string(k) + ".npy"));
        // A cosine compares direction only, so an error that scaled the whole output evenly would
        // not show here.
        EXPECT_GE(testing::cosine(f.run(x)[0], i8.run(x)[0]), 0.999);
      }
    }
  }
}

TEST_F(CalibrationCase, RefusesSettingsItDoesNotImplement) {
  EXPECT_EQ(error_of({.algorithm = "entropy"}),
            "quantized_algorithm 'entropy' is not implemented; use one of: "
            "normal, mmse, kl_divergence");
  EXPECT_EQ(error_of({.method = "group"}),
            "quantized_method 'group' is not implemented; use one of: "
            "channel, layer");
  EXPECT_EQ(error_of({.dtype = "dynamic_fixed_point-i8"}),
            "quantized_dtype 'dynamic_fixed_point-i8' is not implemented; use "
            "one of: asymmetric_quantized-8");
  // 100 lies within the 1 to 127 that a stored record may hold, yet the quantiser accepts only the
  // two listed values.
  EXPECT_EQ(error_of({.weight_range = 100}),
            "quantized_weight_range '100' is not implemented; use one of: "
            "127, 64");
}

TEST_F(CalibrationCase, RefusesAnEmptyDataset) {
  // One empty line and one of spaces: neither counts as a sample, so the list exists but names
  // nothing.
  std::ofstream(list()) << "\n   \n";
  EXPECT_EQ(error_of({}), "the dataset list " + list().string() +
                              " names no sample; calibration needs at least "
                              "one");
}

// A sample that cannot be read, or that does not fit the input, names the
// list's line and the file.
TEST_F(CalibrationCase, BadSamplesNameTheLineAndTheFile) {
  const std::filesystem::path bad = tmp_.path() / "bad.npy";
  struct Case {
    std::string content;  // of bad.npy; empty: the file is missing
    std::string reason;
  };
  // The model's input is 4 x 4 in height and width, so this 5 x 5 array is a valid file that fails
  // only on its shape.
  const NdArray wrong_shape(DType::kFloat32, {1, 3, 5, 5});
  for (const Case& c :
       {Case{"\x93NUMPY trunc", "bad.npy"}, Case{"", "bad.npy"},
        Case{npy_bytes(wrong_shape), "does not fit"}}) {
    // Clears the file of the case before, so that the case with empty content really finds none.
    std::filesystem::remove(bad);
    if (!c.content.empty()) std::ofstream(bad, std::ios::binary) << c.content;
    std::ofstream(list()) << "sample_0.npy\n\nbad.npy\n";
    const std::string error = error_of({});
    EXPECT_THAT(error, HasSubstr(list().string() + ":3 (" + bad.string() +
                                 "): "));
    EXPECT_THAT(error, HasSubstr(c.reason));
  }
}

TEST(CalibrationTest, RefusesAModelWithoutAnInt8Operator) {
  ScopedTempDir tmp;
  // Writes a model whose only node is a Softmax, with the output path passed as the script's first
  // argument.
  const std::string command =
      "/usr/bin/python3 -c \"import onnx, sys\nfrom onnx import helper, "
      "TensorProto as T\ng = helper.make_graph([helper.make_node('Softmax', "
      "['input'], ['output'], axis=1)], 'g', "
      "[helper.make_tensor_value_info('input', T.FLOAT, [1, 4])], "
      "[helper.make_tensor_value_info('output', T.FLOAT, [1, 4])])\n"
      "m = helper.make_model(g, opset_imports=[helper.make_opsetid('', 13)])\n"
      "m.ir_version = 7\nonnx.save(m, sys.argv[1])\" " +
      (tmp.path() / "softmax.onnx").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  // A valid sample of the right shape lets calibration succeed, so the refusal has to come from
  // writing the int8 graph.
  save_npy(tmp.path() / "x.npy", testing::random_array({1, 4}, 1));
  std::ofstream(tmp.path() / "list.txt") << "x.npy\n";
  const testing::MemorySource source =
      testing::onnx_source(tmp.path() / "softmax.onnx", {1, 4}, "output");
  try {
    quantize_model(source, tmp.path() / "list.txt", {},
                   testing::reference_env(nullptr));
    // Reached only if no error was thrown.
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("no operator of the model has an int8 "
                                    "form (operators: Softmax)"));
  }
}

}  // namespace
}  // namespace zorv::quant
