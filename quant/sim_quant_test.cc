// The quantiser behind the workstation toolkit: build with quantisation
// writes a model file holding the int8 graph and its record; the accuracy
// analysis on the simulator writes its tables beside the model file; the
// refusals fail build with the reason and write no model labelled
// quantised.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/error.h"
#include "common/npy.h"
#include "common/scoped_temp_dir.h"
#include "quant/toolkit_steps.h"
#include "runtime/model_file.h"
#include "runtime/model_strip.h"
#include "runtime/runtime_loader.h"
#include "toolkit/sim/sim_zorv.h"
#include "toolkit/zorv_log_recording.h"

namespace zorv::quant {
namespace {

using ::testing::HasSubstr;
using api::zorv_log::RecordingLogger;

const std::filesystem::path kExample =
    ZORV_SOURCE_DIR "/examples/tiny_classifier";

// Runs the toolkit's steps in the order a user would: config, load_onnx, build, then export and
// analysis in the tests. Messages collect in log_, where the tests look for reasons and notices.
class SimQuantTest : public ::testing::Test {
 protected:
  // config, load_onnx and build with the example's settings; returns
  // build's code.
  int build(const std::string& algorithm, const std::string& dataset) {
    // Each call starts from a new object, so a test can build repeatedly without settings left
    // from the last try. The log is shared and keeps its earlier messages.
    zorv_ = sim::make_sim_zorv_with_log(&log_);
    api::ConfigArgs config;
    config.mean_values = Value(List{Value(List{Value(0.0), Value(0.0),
                                               Value(0.0)})});
    // With a mean of 0 and a deviation of 255, pixels from 0 to 255 reach the model as 0 to 1.
    config.std_values = Value(List{Value(List{Value(255.0), Value(255.0),
                                              Value(255.0)})});
    config.quant_img_RGB2BGR = Value(false);
    config.quantized_dtype = Value("asymmetric_quantized-8");
    config.quantized_algorithm = Value(algorithm);
    config.quantized_method = Value("channel");
    config.target_platform = "qx7200";
    zorv_->config(config);
    zorv_->load_onnx({.model = (kExample / "tiny_classifier.onnx").string(),
                      .inputs = Value(List{Value("input")}),
                      .outputs = Value(List{Value("output")}),
                      .input_size_list = Value(List{Value(List{
                          Value(int64_t{1}), Value(int64_t{3}),
                          Value(int64_t{8}), Value(int64_t{8})})})});
    // Only build's code is returned, so a setting refused at any step has to show up here; the
    // "entropy" case below depends on that.
    return zorv_->build({.do_quantization = Value(true), .dataset = dataset});
  }

  // Level and text must match in the same report; the text may be any part of the message.
  bool logged(char level, const std::string& text) const {
    for (const auto& r : log_.reports) {
      if (r.level == level && r.text.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  ScopedTempDir tmp_;
  RecordingLogger log_;
  // Declared after log_, whose address it is given, so it is destroyed first and cannot log to a
  // recorder that is gone.
  std::unique_ptr<api::ZORV> zorv_;
};

TEST_F(SimQuantTest, BuildQuantisesAndTheAnalysisWritesItsTables) {
  ASSERT_EQ(build("mmse", (kExample / "dataset.txt").string()), 0);
  // The name matters: the analysis tables checked below take its stem, so tiny_classifier.zorv
  // leads to tiny_classifier.accuracy.csv and .txt in the same directory.
  const std::filesystem::path file = tmp_.path() / "tiny_classifier.zorv";
  ASSERT_EQ(zorv_->export_zorv({.export_path = file.string()}), 0);
  const auto model = model_file::ModelFile::open(file);
  EXPECT_TRUE(model->header().do_quantization);
  EXPECT_TRUE(model->has_section("quantized_model"));
  EXPECT_EQ(model->header().quantization.at("algorithm"), "mmse");
  // The example's dataset list holds two samples, and the record must count both.
  EXPECT_EQ(model->header().quantization.at("samples"), 2);
  EXPECT_TRUE(logged('i', "no effect on the simulator"));

  // Runs after the export, since the tables are expected beside the exported file.
  EXPECT_EQ(zorv_->accuracy_analysis(
                {.inputs = {(kExample / "sample_1.npy").string()}}),
            0);
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() /
                                      "tiny_classifier.accuracy.csv"));
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() /
                                      "tiny_classifier.accuracy.txt"));
  EXPECT_TRUE(logged('s', "output 'output': cosine"));
  // On a device the analysis still fails honestly.
  EXPECT_NE(zorv_->accuracy_analysis({.inputs = {"x.npy"},
                                      .target = "qx7200",
                                      .device_id = std::nullopt}),
            0);
}

// The lean file holds the int8 graph alone: it runs to the very outputs of
// the file it was made from, and asking it for the float graph says why
// there is none.
TEST_F(SimQuantTest, TheLeanFileRunsToTheSameOutputsAndIsSmaller) {
  ASSERT_EQ(build("normal", (kExample / "dataset.txt").string()), 0);
  const std::filesystem::path full = tmp_.path() / "full.zorv";
  const std::filesystem::path lean = tmp_.path() / "lean.zorv";
  ASSERT_EQ(zorv_->export_zorv({.export_path = full.string()}), 0);
  const auto full_file = model_file::ModelFile::open(full);
  // One entry is expected back, in line with the refusal checked below, which names a single
  // section left out: 'model'.
  EXPECT_EQ(model_file::write_stripped_model_file(*full_file, lean).size(), 1u);
  EXPECT_LT(std::filesystem::file_size(lean), std::filesystem::file_size(full));

  const auto lean_file = model_file::ModelFile::open(lean);
  // The inputs are loaded once, by the lean file's header, and given to both runtimes, so a
  // difference in outputs can only come from the files.
  const std::vector<NdArray> inputs = demo_inputs_loader()(
      {(kExample / "sample_1.npy").string()}, lean_file->header().inputs);
  const auto full_runtime = runtime::load_runtime(*full_file, {});
  const auto lean_runtime = runtime::load_runtime(*lean_file, {});
  // Default options are enough to get the int8 graph from the lean file; no caller has to ask for
  // it.
  EXPECT_TRUE(lean_runtime->quantized());
  const std::vector<NdArray> want = full_runtime->run(inputs);
  const std::vector<NdArray> got = lean_runtime->run(inputs);
  // Stops here on a mismatch, as the loop indexes both lists by the same k.
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    // Equal bytes do not imply equal shapes: {1, 3} and {3} hold the same data.
    EXPECT_EQ(got[k].shape(), want[k].shape());
    // Compared byte for byte, with no tolerance, because stripping must not change the int8 graph
    // at all.
    EXPECT_TRUE(std::ranges::equal(got[k].bytes(), want[k].bytes()));
  }
  // Asking for quantized = false must throw and not fall back to int8, and the message has to tell
  // the user which section is gone and why.
  EXPECT_THAT([&] { runtime::load_runtime(*lean_file, {.quantized = false}); },
              ::testing::ThrowsMessage<Error>(
                  HasSubstr("section 'model' was left out of this lean file "
                            "by zorv strip")));
}

TEST_F(SimQuantTest, AnalysisRefusesAWrongInputCount) {
  ASSERT_EQ(build("normal", (kExample / "dataset.txt").string()), 0);
  ASSERT_EQ(zorv_->export_zorv(
                {.export_path = (tmp_.path() / "m.zorv").string()}),
            0);
  const std::string sample = (kExample / "sample_0.npy").string();
  // One entry of `inputs` stands for one sample, with its files separated by spaces. Two paths in
  // one entry therefore count as two input files for a model that takes one.
  EXPECT_NE(zorv_->accuracy_analysis({.inputs = {sample + " " + sample}}), 0);
  EXPECT_TRUE(logged('e', "2 input file(s) given, the model has 1 input(s)"));
}

// Each refusal fails build with its reason; no model file can follow.
TEST_F(SimQuantTest, RefusalsFailBuildWithTheReason) {
  // A list of blank lines only: the file exists and can be read, yet it names no sample.
  const auto empty = tmp_.write("empty.txt", "\n\n");
  // The shape is 5x5 where the model takes 8x8, so the file is a valid .npy that does not fit the
  // input.
  save_npy(tmp_.path() / "wrong.npy", NdArray(DType::kFloat32, {1, 3, 5, 5}));
  const auto wrong = tmp_.write("wrong.txt", "wrong.npy\n");
  struct Case {
    std::string algorithm;
    std::string dataset;
    std::string reason;
  };
  // Each case has one thing wrong and the rest valid, so the reason found belongs to that fault.
  // The last expects the list's path and the line of the bad entry, wrong.txt:1.
  for (const Case& c : {
           Case{"entropy", (kExample / "dataset.txt").string(), "entropy"},
           Case{"normal", empty.string(), "no sample"},
           Case{"normal", wrong.string(), wrong.string() + ":1"},
       }) {
    SCOPED_TRACE(c.reason);
    // Messages of the previous case would otherwise remain and could satisfy the check for this
    // one.
    log_.reports.clear();
    EXPECT_NE(build(c.algorithm, c.dataset), 0);
    EXPECT_TRUE(logged('e', c.reason));
    // After a failed build the export must fail too, and leave no file behind that could be taken
    // for a quantised model.
    EXPECT_NE(zorv_->export_zorv(
                  {.export_path = (tmp_.path() / "never.zorv").string()}),
              0);
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "never.zorv"));
  }
}

}  // namespace
}  // namespace zorv::quant
