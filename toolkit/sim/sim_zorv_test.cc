#include "toolkit/sim/sim_zorv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>

#include "toolkit/sim/sim_test_util.h"
#include "toolkit/zorv_log_recording.h"

namespace zorv::sim {
namespace {

namespace fs = std::filesystem;
using api::zorv_log::RecordingLogger;

class SimZorvTest : public ::testing::Test {
 protected:
  SimZorvTest() : zorv_(make_sim_zorv_with_log(&log_)) {
    model_ = dir_.write("in/net.onnx", kTinyOnnx).string();
    dir_.write("in/a.npy", "a");
    dataset_ = dir_.write("in/dataset.txt", "a.npy\n").string();
  }

  // The text of the last report, which must be an error.
  std::string last_error() const {
    if (log_.reports.empty() || log_.reports.back().level != 'e') return "";
    return log_.reports.back().text;
  }

  // Loads the good ONNX model and builds it without quantisation.
  void build_good() {
    ASSERT_EQ(zorv_->load_onnx({.model = model_}), 0);
    ASSERT_EQ(zorv_->build({.do_quantization = false}), 0);
  }

  ScopedTempDir dir_;
  RecordingLogger log_;
  std::unique_ptr<api::ZORV> zorv_;
  std::string model_;
  std::string dataset_;
};

TEST_F(SimZorvTest, ConvertsAnOnnxModelEndToEnd) {
  EXPECT_EQ(zorv_->config({.mean_values = List{List{0, 0, 0}},
                           .quantized_dtype = "asymmetric_quantized-8",
                           .target_platform = "qx7200"}),
            0);
  EXPECT_EQ(zorv_->load_onnx({.model = model_,
                              .inputs = List{"input"},
                              .outputs = List{"output"},
                              .input_size_list = List{List{1, 3, 8, 8}}}),
            0);
  EXPECT_EQ(zorv_->build({.do_quantization = true, .dataset = dataset_}), 0);
  const fs::path out = dir_.path() / "out" / "net.zorv";
  fs::create_directory(out.parent_path());
  EXPECT_EQ(zorv_->export_zorv({.export_path = out.string()}), 0);

  auto c = read_container(file_bytes(out));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->header,
            "{\"target\": \"qx7200\", \"framework\": \"onnx\", "
            "\"do_quantization\": true, \"settings\": {\"mean_values\": "
            "[[0, 0, 0]], \"std_values\": null, \"quant_img_RGB2BGR\": null, "
            "\"quantized_dtype\": \"asymmetric_quantized-8\", "
            "\"quantized_algorithm\": null, \"target_platform\": \"qx7200\", "
            "\"quantized_method\": null, \"optimization_level\": null, "
            "\"model_pruning\": null, \"quantize_weight\": null, "
            "\"single_core_mode\": null}, \"input_size_list\": [[1, 3, 8, 8]], "
            "\"inputs\": [\"input\"], \"outputs\": [\"output\"], \"sources\": "
            "[{\"role\": \"model\", \"name\": \"net.onnx\", \"size\": 4}]}");
  EXPECT_EQ(c->payloads, std::vector<std::string>{kTinyOnnx});
  for (const auto& report : log_.reports) EXPECT_EQ(report.level, 'i');
}

TEST_F(SimZorvTest, UnconfiguredModelHasNoTargetOrSettings) {
  build_good();
  const fs::path out = dir_.path() / "net.zorv";
  ASSERT_EQ(zorv_->export_zorv({.export_path = out.string()}), 0);
  auto c = read_container(file_bytes(out));
  ASSERT_TRUE(c);
  EXPECT_THAT(c->header,
              ::testing::StartsWith("{\"target\": null, \"framework\": "
                                    "\"onnx\", \"do_quantization\": false, "
                                    "\"settings\": null, "));
}

TEST_F(SimZorvTest, BuildFailsWithoutAUsableModelOrDataset) {
  const std::string in = (dir_.path() / "in").string();
  dir_.write("in/text.onnx", "not a model");
  dir_.write("in/bad_list.txt", "a.npy b.npy\n");
  struct Case {
    std::string name;
    std::function<void(api::ZORV&)> load;
    api::BuildArgs build;
    std::string err;
  };
  const Case cases[] = {
      {"nothing loaded",
       [](api::ZORV&) {},
       {.do_quantization = false},
       "build: no model was loaded"},
      {"missing model",
       [&](api::ZORV& z) { z.load_tflite({.model = in + "/net.tflite"}); },
       {.do_quantization = false},
       "build: no usable model was loaded: model file '" + in +
           "/net.tflite' does not exist"},
      {"second caffe file missing",
       [&](api::ZORV& z) {
         z.load_caffe({.model = model_, .blobs = in + "/w.caffemodel"});
       },
       {.do_quantization = false},
       "build: no usable model was loaded: model file '" + in +
           "/w.caffemodel' does not exist"},
      {"not onnx",
       [&](api::ZORV& z) { z.load_onnx({.model = in + "/text.onnx"}); },
       {.do_quantization = false},
       "build: no usable model was loaded: '" + in +
           "/text.onnx' is not an ONNX model: unknown wire type 6 at byte 0"},
      {"no model path",
       [](api::ZORV& z) { z.load_pytorch({.model = ""}); },
       {.do_quantization = false},
       "build: no usable model was loaded: no model file was given"},
      {"quantize without dataset",
       [&](api::ZORV& z) { z.load_onnx({.model = model_}); },
       {.do_quantization = true},
       "build: quantization needs a dataset list, none given"},
      {"quantize with missing dataset",
       [&](api::ZORV& z) { z.load_onnx({.model = model_}); },
       {.do_quantization = true, .dataset = in + "/none.txt"},
       "build: quantization needs a readable dataset list: dataset list '" +
           in + "/none.txt' does not exist"},
      {"quantize with a sample file missing",
       [&](api::ZORV& z) { z.load_onnx({.model = model_}); },
       {.do_quantization = true, .dataset = in + "/bad_list.txt"},
       "build: quantization needs a readable dataset list: dataset list '" +
           in + "/bad_list.txt' names '" + in +
           "/b.npy', which does not exist"},
  };
  for (const Case& c : cases) {
    log_.reports.clear();
    auto zorv = make_sim_zorv_with_log(&log_);
    c.load(*zorv);
    EXPECT_EQ(zorv->build(c.build), kSimFailed) << c.name;
    EXPECT_EQ(last_error(), c.err) << c.name;
    EXPECT_EQ(zorv->export_zorv({.export_path = in + "/out.zorv"}), kSimFailed)
        << c.name;
    EXPECT_FALSE(fs::exists(in + "/out.zorv")) << c.name;
  }
}

TEST_F(SimZorvTest, ExportNeedsTheLastBuildToHaveSucceeded) {
  const std::string out = (dir_.path() / "net.zorv").string();
  EXPECT_EQ(zorv_->export_zorv({.export_path = out}), kSimFailed);
  EXPECT_EQ(last_error(),
            "export_zorv: no built model (build did not succeed)");
  build_good();
  EXPECT_EQ(zorv_->build({.do_quantization = true}), kSimFailed);
  EXPECT_EQ(zorv_->export_zorv({.export_path = out}), kSimFailed);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(SimZorvTest, ExportToAnUnwritablePlaceFails) {
  build_good();
  const std::string out = (dir_.path() / "no" / "net.zorv").string();
  EXPECT_EQ(zorv_->export_zorv({.export_path = out}), kSimFailed);
  EXPECT_EQ(last_error(), "export_zorv: cannot write '" + out +
                              "': No such file or directory");
}

TEST_F(SimZorvTest, NoDeviceCanBeReached) {
  build_good();
  struct Case {
    std::string name;
    std::function<int(api::ZORV&)> call;
    std::string err;
  };
  const Case cases[] = {
      {"runtime for a target",
       [](api::ZORV& z) { return z.init_runtime({.target = "qx7200"}); },
       "init_runtime: no device can be reached from this machine "
       "(target 'qx7200')"},
      {"runtime for a serial",
       [](api::ZORV& z) {
         return z.init_runtime({.target = "qx7200", .device_id = "ab12"});
       },
       "init_runtime: no device can be reached from this machine "
       "(target 'qx7200', device 'ab12')"},
      {"eval_perf without runtime", [](api::ZORV& z) { return z.eval_perf(); },
       "eval_perf: no runtime was initialised"},
      {"eval_memory on the simulator",
       [](api::ZORV& z) {
         EXPECT_EQ(z.init_runtime({.eval_mem = true}), 0);
         return z.eval_memory();
       },
       "eval_memory: memory use can only be measured on a device, and no "
       "device can be reached from this machine"},
      {"analysis on a device",
       [](api::ZORV& z) {
         return z.accuracy_analysis(
             {.inputs = {"a.npy"}, .target = "qx7200", .device_id = {{}}});
       },
       "accuracy_analysis: no device can be reached from this machine "
       "(target 'qx7200')"},
      {"analysis on the simulator",
       [](api::ZORV& z) { return z.accuracy_analysis({.inputs = {"a.npy"}}); },
       "accuracy_analysis: the stand-in toolkit cannot run the model on the "
       "simulator, so no accuracy can be measured"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(*zorv_), kSimFailed) << c.name;
    EXPECT_EQ(last_error(), c.err) << c.name;
  }
}

TEST(SimZorvDefaultTest, LogsToStandardErrorOnly) {
  for (bool verbose : {false, true}) {
    std::ostringstream out, err;
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    auto* old_err = std::cerr.rdbuf(err.rdbuf());
    auto zorv = make_sim_zorv(verbose);
    zorv->config({.target_platform = "qx7200"});
    zorv->build({.do_quantization = false});
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), std::string(verbose ? "I config: settings kept for "
                                               "target 'qx7200'\n"
                                             : "") +
                             "E build: no model was loaded\n");
  }
}

}  // namespace
}  // namespace zorv::sim
