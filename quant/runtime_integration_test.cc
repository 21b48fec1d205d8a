// The quantiser with the CPU runtime library itself: calibration through
// Runtime::run_all with the model's preprocessing, the int8 graph run by
// the runtime, and the accuracy analysis of the shipped example.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "common/npy.h"
#include "common/scoped_temp_dir.h"
#include "quant/accuracy_analysis.h"
#include "quant/opencv_reference.h"
#include "quant/quantize_model.h"
#include "quant/test_env.h"
#include "quant/toolkit_steps.h"
#include "runtime/runtime_loader.h"

namespace zorv::quant {
namespace {

using ::testing::HasSubstr;

// Opens the CPU runtime with the options exactly as the quantiser passes them.
RuntimeOpener real_runtime() {
  return [](const model_file::ModelSource& source,
            const runtime::OpenOptions& options) {
    return runtime::load_runtime(source, options);
  };
}

// The null pointer stands where a progress display would go, so these tests run without one.
QuantizeEnv real_env() { return {real_runtime(), demo_inputs_loader(), nullptr}; }

TEST(RuntimeIntegrationTest, CalibrationRangesMatchNumpyAndInt8RunsInTheRuntime) {
  ScopedTempDir tmp;
  // The script fills the temporary directory with what the test reads back: the model, the dataset
  // list, the expected ranges and five samples. Without a zero exit code there is nothing to
  // compare, so the test stops there.
  const std::string command = "/usr/bin/python3 " ZORV_SOURCE_DIR
                              "/quant/testdata/calibration_case.py " +
                              tmp.path().string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  testing::MemorySource source =
      testing::onnx_source(tmp.path() / "model.onnx", {1, 3, 4, 4}, "output");
  source.header_.outputs[0].shape = {1, 2};
  source.header_.outputs[0].layout = "NC";
  const QuantizedModel q =
      quantize_model(source, tmp.path() / "dataset.txt", {}, real_env());
  std::ifstream in(tmp.path() / "expected.json");
  const nlohmann::json expected = nlohmann::json::parse(in);
  std::map<std::string, TensorStatsRecord> seen;
  for (const TensorStatsRecord& s : q.record.calibration) seen[s.name] = s;
  for (const auto& [name, range] : expected.items()) {
    SCOPED_TRACE(name);
    // Must come before the lookups below: operator[] on a missing name would insert a default
    // record and compare its values instead of reporting the gap.
    ASSERT_TRUE(seen.count(name));
    EXPECT_NEAR(seen[name].min, range[0].get<double>(), 1e-5);
    EXPECT_NEAR(seen[name].max, range[1].get<double>(), 1e-5);
  }

  // The int8 graph and the flag go into the source before either runtime is loaded, so both open
  // the same source and differ only in the `quantized` option.
  source.sections_["quantized_model"] = q.int8_model;
  source.header_.do_quantization = true;
  const auto f = runtime::load_runtime(source, {.quantized = false});
  const auto i8 = runtime::load_runtime(source, {.quantized = true});
  // Without this check, a runtime that ran the float graph in both cases would pass the cosine
  // test below trivially.
  ASSERT_TRUE(i8->quantized());
  for (int k = 0; k < 5; ++k) {
    const std::vector<NdArray> x = demo_inputs_loader()(
        {(tmp.path() / ("sample_" + std::to_string(k) + ".npy")).string()},
        source.header_.inputs);
    // Compares the first output only; 0.999 leaves room for the rounding of int8 steps.
    EXPECT_GE(testing::cosine(f->run(x)[0], i8->run(x)[0]), 0.999);
  }
}

// The example's samples are 8x8 RGB images stored as .npy, which the
// runtime scales by 1/255: calibration sees the input as the model does.
TEST(RuntimeIntegrationTest, ExampleIsQuantisedAndAnalysed) {
  ScopedTempDir tmp;
  const std::filesystem::path example = ZORV_SOURCE_DIR "/examples/tiny_classifier";
  testing::MemorySource source = testing::onnx_source(
      example / "tiny_classifier.onnx", {1, 3, 8, 8}, "output");
  source.header_.outputs[0].shape = {1, 3};
  source.header_.outputs[0].layout = "NC";
  source.header_.preprocess = {{{0, 0, 0}, {255, 255, 255}, false}};
  const QuantizedModel q =
      quantize_model(source, example / "dataset.txt", {}, real_env());
  EXPECT_EQ(q.record.samples, 2u);
  // The input has to be the first record, because the range checks below read front().
  ASSERT_EQ(q.record.calibration.front().name, "input");
  // A pixel of 255 becomes 1.0, so the range must lie in [0, 1]. A maximum above 0.9 needs a pixel
  // of at least 230 and rules out scaling twice, which would leave at most 1/255 = 0.004.
  EXPECT_GE(q.record.calibration.front().min, 0.0);
  EXPECT_LE(q.record.calibration.front().max, 1.0);
  EXPECT_GT(q.record.calibration.front().max, 0.9);

  // Section, flag and record together give the in-memory source what a quantised model file
  // carries, ready for the analysis.
  source.sections_["quantized_model"] = q.int8_model;
  source.header_.do_quantization = true;
  source.header_.quantization = record_to_json(q.record);
  const AnalysisResult r = run_accuracy_analysis(
      source, (example / "sample_0.npy").string(), tmp.path() / "tiny",
      {real_runtime(), demo_inputs_loader()});
  std::vector<std::string> names;
  for (const LayerRow& row : r.rows) {
    names.push_back(row.name);
    EXPECT_GE(row.cosine, 0.99) << row.name;
  }
  // Compares the whole list, so a missing, extra or reordered row fails.
  EXPECT_EQ(names, (std::vector<std::string>{"conv", "relu", "pool", "flat",
                                             "logits", "output"}));
  EXPECT_THAT(r.rows.front().note, HasSubstr("after clipping"));
  // The first row is conv. A relu's output cannot be negative, so a minimum below 0 shows that the
  // row reports conv's own float range and not the range after the relu.
  EXPECT_LT(r.rows.front().float_min, 0);
}

}  // namespace
}  // namespace zorv::quant
