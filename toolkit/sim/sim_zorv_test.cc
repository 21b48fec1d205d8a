/*
 * Drives the toolkit object through load, build, export, runtime start and analysis, and checks
 * both the return codes and the reported text. The fixture shares a temporary directory, a good
 * ONNX model, a one-sample dataset list and a recording log among its tests. Calls build on one
 * another: build needs a load that worked, and export needs the last build to have succeeded.
 * Results are judged by opening the written file again with ModelFile, and failures by kSimFailed
 * together with the last error in the log.
 */
#include "toolkit/sim/sim_zorv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>

#include "common/byte_size.h"
#include "common/npy.h"
#include "runtime/model_file.h"
#include "toolkit/sim/sim_test_util.h"
#include "toolkit/zorv_log_recording.h"

namespace zorv::sim {
namespace {

namespace fs = std::filesystem;
using api::zorv_log::RecordingLogger;

// Fixture holding one toolkit object that reports into log_. The constructor writes the files
// under in/ but loads nothing, so each test picks its own sequence of calls.
class SimZorvTest : public ::testing::Test {
 protected:
  SimZorvTest() : zorv_(make_sim_zorv_with_log(&log_)) {
    model_ = dir_.write("in/net.onnx", file_bytes(example_model())).string();
    save_npy(dir_.path() / "in/a.npy", NdArray(DType::kFloat32, {1, 3, 8, 8}));
    // The list names its sample by bare file name, which is looked up beside the list itself, here
    // in/a.npy.
    dataset_ = dir_.write("in/dataset.txt", "a.npy\n").string();
  }

  // The text of the last report, which must be an error.
  std::string last_error() const {
    // An empty string stands for "the last report is no error", so a comparison with an expected
    // message fails instead of matching a stale error further back.
    if (log_.reports.empty() || log_.reports.back().level != 'e') return "";
    return log_.reports.back().text;
  }

  // Loads ext/net.onnx, a MatMul whose weight lies in ext/<location>,
  // written with `weights`; returns load_onnx's code.
  int load_with_external_weight(const std::string& location,
                                 const std::string& weights) {
    // The model is written with a reference to its weight only. The bytes go into a separate file
    // next, and both have to be in place before load_onnx runs.
    const std::string model =
        write_model(dir_, "ext/net.onnx",
                    with_external_w(matmul_model(), location))
            .string();
    dir_.write("ext/" + location, weights);
    return zorv_->load_onnx({.model = model});
  }

  // Loads the good ONNX model and builds it without quantisation.
  void build_good() {
    // ASSERT returns from this helper alone, not from the calling test, which then goes on after a
    // failure.
    ASSERT_EQ(zorv_->load_onnx({.model = model_}), 0);
    ASSERT_EQ(zorv_->build({.do_quantization = false}), 0);
  }

  ScopedTempDir dir_;
  // Must stay above zorv_: the constructor passes its address to the factory, and members are
  // destroyed in reverse order, so the log outlives the object that writes to it.
  RecordingLogger log_;
  std::unique_ptr<api::ZORV> zorv_;
  std::string model_;
  std::string dataset_;
};

TEST_F(SimZorvTest, ConvertsAnOnnxModelEndToEnd) {
  // Sets options that come back in three places of the header: the target, the settings and the
  // preprocessing of the input.
  EXPECT_EQ(zorv_->config({.mean_values = List{List{0, 0, 0}},
                           .std_values = List{List{255, 255, 255}},
                           .quant_img_RGB2BGR = true,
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
  // The directory is made by hand because an export into a directory that does not exist fails, as
  // ExportToAnUnwritablePlaceFails shows.
  fs::create_directory(out.parent_path());
  EXPECT_EQ(zorv_->export_zorv({.export_path = out.string()}), 0);

  auto file = model_file::ModelFile::open(out);
  const model_file::Header& h = file->header();
  EXPECT_EQ(h.framework, "onnx");
  EXPECT_EQ(h.target, "qx7200");
  // Quantised over the one sample: the file holds the int8 graph.
  EXPECT_TRUE(h.do_quantization);
  EXPECT_TRUE(file->has_section("quantized_model"));
  EXPECT_EQ(h.quantization["samples"], 1);
  EXPECT_EQ(h.settings["quantized_dtype"], "asymmetric_quantized-8");
  // An option that config was not given reads as null in the settings.
  EXPECT_EQ(h.settings["optimization_level"], nullptr);
  EXPECT_EQ(h.dataset, dataset_);
  ASSERT_EQ(h.preprocess.size(), 1u);
  EXPECT_EQ(h.preprocess[0].mean, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(h.preprocess[0].std, (std::vector<double>{255, 255, 255}));
  // quant_img_RGB2BGR is stored with the input's preprocessing, under the name reverse_channel.
  EXPECT_TRUE(h.preprocess[0].reverse_channel);
  ASSERT_EQ(h.inputs.size(), 1u);
  EXPECT_EQ(h.inputs[0].name, "input");
  EXPECT_EQ(h.inputs[0].dtype, DType::kFloat32);
  EXPECT_EQ(h.inputs[0].shape, (std::vector<int64_t>{1, 3, 8, 8}));
  EXPECT_EQ(h.inputs[0].layout, "NCHW");
  ASSERT_EQ(h.outputs.size(), 1u);
  EXPECT_EQ(h.outputs[0].name, "output");
  EXPECT_EQ(h.outputs[0].shape, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(h.outputs[0].layout, "NC");
  EXPECT_EQ(h.versions["onnx"], "1.12.0");
  // The source model is carried byte for byte, also when the file holds a quantised graph beside
  // it.
  EXPECT_EQ(file->section("model"), file_bytes(model_));
  // No warning, no error.
  for (const auto& report : log_.reports) {
    // Levels 'i' and 's' are the information and summary lines. The report's text is printed on
    // failure, which shows what was complained about.
    EXPECT_TRUE(report.level == 'i' || report.level == 's') << report.text;
  }
  EXPECT_THAT(log_.reports,
              ::testing::Contains(api::zorv_log::RecordingLogger::Report{
                  'i', "export_zorv: wrote '" + out.string() + "'"}));
}

TEST_F(SimZorvTest, ExternalDataTravelsInTheModelFile) {
  // 64 bytes make 16 floats of 4 bytes, which for an input of {1, 4} is a 4 x 4 weight.
  const std::string weights(64, '\x01');
  ASSERT_EQ(load_with_external_weight("w/w.bin", weights), 0);
  ASSERT_EQ(zorv_->build({.do_quantization = false}), 0);
  const fs::path out = dir_.path() / "net.zorv";
  ASSERT_EQ(zorv_->export_zorv({.export_path = out.string()}), 0);
  // With the sources gone, whatever is read below can only come from the model file.
  fs::remove_all(dir_.path() / "ext");
  auto file = model_file::ModelFile::open(out);
  // The section is named "external/" followed by the location as the model writes it, subdirectory
  // included.
  EXPECT_EQ(file->section("external/w/w.bin"), weights);
  EXPECT_EQ(file->header().inputs[0].shape, (std::vector<int64_t>{1, 4}));
}

TEST_F(SimZorvTest, OnlyTheBytesTheTensorsUseAreCarried) {
  const std::string used(64, '\x01');
  // The "8" is the offset of the weight in w.bin, exactly the length of the text written in front
  // of it.
  write_model(dir_, "ext/net.onnx", with_external_w(matmul_model(), "w.bin", "8"));
  dir_.write("ext/w.bin", "secret!!" + used + "more secrets");
  ASSERT_EQ(zorv_->load_onnx({.model = (dir_.path() / "ext/net.onnx").string()}), 0);
  ASSERT_EQ(zorv_->build({.do_quantization = false}), 0);
  const fs::path out = dir_.path() / "net.zorv";
  ASSERT_EQ(zorv_->export_zorv({.export_path = out.string()}), 0);
  // The section ends with the last byte used, so the text behind the weight is dropped. The 8
  // bytes in front become zeros instead of being cut, which keeps the offset of 8 in the unchanged
  // model correct: 8 + 64 = 72 bytes in all.
  EXPECT_EQ(model_file::ModelFile::open(out)->section("external/w.bin"),
            std::string(8, '\0') + used);
}

TEST_F(SimZorvTest, BuildingTheLoadedModelAgainGivesTheSameModelFile) {
  const std::string weights(64, '\x01');
  ASSERT_EQ(load_with_external_weight("w/w.bin", weights), 0);
  std::vector<std::string> headers;
  // One load serves both rounds. Inputs or external data that piled up from build to build would
  // show as a second input or a different header.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(zorv_->build({.do_quantization = false}), 0);
    const fs::path out = dir_.path() / ("net" + std::to_string(round) + ".zorv");
    ASSERT_EQ(zorv_->export_zorv({.export_path = out.string()}), 0);
    auto file = model_file::ModelFile::open(out);
    EXPECT_EQ(file->section("external/w/w.bin"), weights);
    ASSERT_EQ(file->header().inputs.size(), 1u);
    // The whole header is compared as text, so a difference in any field counts. The two files
    // have different names, hence the header must not depend on the export path.
    headers.push_back(model_file::header_to_json(file->header()).dump());
  }
  EXPECT_EQ(headers[1], headers[0]);
}

// Build drops the loaded graph when done (a graph of many nodes is large),
// so a later build loads the model file again.
TEST_F(SimZorvTest, ALaterBuildLoadsTheModelFileAgain) {
  build_good();
  // The load and the first build have already succeeded, so the failure below has to come from
  // build reading the file a second time.
  fs::remove(model_);
  EXPECT_EQ(zorv_->build({.do_quantization = false}), kSimFailed);
  EXPECT_THAT(last_error(), ::testing::StartsWith("build: ONNX model '" +
                                                  model_ + "' cannot be read"));
}

TEST_F(SimZorvTest, TheRuntimeReadsExternalDataBeforeExport) {
  // The value of the weight does not matter here, only that its bytes can be found.
  ASSERT_EQ(load_with_external_weight("w.bin", std::string(64, '\0')), 0);
  ASSERT_EQ(zorv_->build({.do_quantization = false}), 0);
  // No model file has been written at this point, so the runtime has to start from what load and
  // build left.
  EXPECT_EQ(zorv_->init_runtime({}), 0) << last_error();
}

TEST_F(SimZorvTest, QuantisesAModelWithExternalData) {
  // Every weight 1.0f: each int8 weight is then 127.
  std::string weights;
  // The length 4 is needed: the literal begins with a zero byte, and without a length the string
  // would end there and be empty. The bytes are 1.0f in little-endian order.
  for (int k = 0; k < 16; ++k) weights += std::string("\x00\x00\x80\x3f", 4);
  ASSERT_EQ(load_with_external_weight("w.bin", weights), 0);
  NdArray sample(DType::kFloat32, {1, 4});
  // The sample lies beside its list in ext/, with the shape {1, 4} that the model takes.
  save_npy(dir_.path() / "ext/s.npy", sample);
  const std::string dataset = dir_.write("ext/dataset.txt", "s.npy\n").string();
  ASSERT_EQ(zorv_->build({.do_quantization = true, .dataset = dataset}), 0)
      << last_error();
  const fs::path out = dir_.path() / "net.zorv";
  ASSERT_EQ(zorv_->export_zorv({.export_path = out.string()}), 0);
  onnx::ModelProto int8;
  // Parsing the section as a ModelProto shows that the quantised graph is itself an ONNX model.
  ASSERT_TRUE(int8.ParseFromString(
      model_file::ModelFile::open(out)->section("quantized_model")));
  const auto& inits = int8.graph().initializer();
  const auto w = std::find_if(inits.begin(), inits.end(), [](const auto& t) {
    return t.name() == "y_weight_quantized";
  });
  // Has to stop the test, because the iterator is dereferenced next.
  ASSERT_NE(w, inits.end());
  // The largest magnitude, 1.0, maps to 127, so the scale is 1/127 and each weight becomes 1.0 *
  // 127 = 127, or 0x7f. There are 16 weights of one byte each.
  EXPECT_EQ(w->raw_data(), std::string(16, '\x7f'));
}

TEST_F(SimZorvTest, OtherFrameworksGoThroughTheRuntimesImporters) {
  // A darknet network of one 1x1 convolution: the weights file holds its
  // header (version 0.2.0, images seen) then 2 biases and 6 weights.
  const std::string cfg = dir_.write("dn/net.cfg",
                                     "[net]\nwidth=8\nheight=8\nchannels=3\n\n"
                                     "[convolutional]\nfilters=2\nsize=1\n"
                                     "stride=1\npad=0\nactivation=linear\n")
                              .string();
  // The header takes 20 bytes: three 4-byte version numbers and an 8-byte image count. Behind it
  // come 8 floats, 2 biases and 3 channels x 2 filters = 6 weights, so the file has 20 + 32 = 52
  // bytes.
  std::string weights(20 + 8 * 4, '\0');
  // Byte 4 is the low byte of the second version number, which makes the version 0.2.0.
  weights[4] = 2;
  const std::string weight = dir_.write("dn/net.weights", weights).string();
  // Load and build both accept the network. The missing input description only shows when the
  // export tries the file out.
  ASSERT_EQ(zorv_->load_darknet({.model = cfg, .weight = weight}), 0);
  ASSERT_EQ(zorv_->build({.do_quantization = false}), 0);
  const fs::path out = dir_.path() / "dn.zorv";
  // Nothing names the network's input, so no run could be given one: the
  // model file is not kept.
  EXPECT_EQ(zorv_->export_zorv({.export_path = out.string()}), kSimFailed);
  EXPECT_EQ(last_error(),
            "export_zorv: '" + out.string() +
                "' removed, the runtime cannot run it: the darknet model has "
                "no described input, so nothing can be given to it: the toolkit "
                "does not read the inputs of darknet models yet");
  // The failed export must also take away the file it had already written.
  EXPECT_FALSE(fs::exists(out));

  // Text that is no valid prototxt is turned down by the load itself, and the message names the
  // prototxt, not the blobs.
  const std::string prototxt =
      dir_.write("cf/net.prototxt", "layer { not caffe").string();
  const std::string blobs = dir_.write("cf/net.caffemodel", "x").string();
  EXPECT_EQ(zorv_->load_caffe({.model = prototxt, .blobs = blobs}), kSimFailed);
  EXPECT_THAT(last_error(), ::testing::StartsWith("load_caffe: '" + prototxt + "': "));
}

TEST_F(SimZorvTest, UnconfiguredModelHasNoTargetOrSettings) {
  build_good();
  const fs::path out = dir_.path() / "net.zorv";
  ASSERT_EQ(zorv_->export_zorv({.export_path = out.string()}), 0);
  auto file = model_file::ModelFile::open(out);
  // What was never configured is recorded as null, with no default put in its place.
  EXPECT_EQ(file->header().target, nullptr);
  EXPECT_EQ(file->header().settings, nullptr);
  EXPECT_EQ(file->header().dataset, nullptr);
  // The input still gets its preprocessing entry although config was never called.
  EXPECT_EQ(file->header().preprocess.size(), 1u);
}

TEST_F(SimZorvTest, BuildFailsWithoutAUsableModelOrDataset) {
  const std::string in = (dir_.path() / "in").string();
  // The files below each fail in one particular way. The fixture's in/net.onnx and in/a.npy are
  // the good counterparts, so a case fails for its own reason only.
  dir_.write("in/text.onnx", "not a model");
  const std::string prototxt = dir_.write("in/net.prototxt", "name: \"n\"\n").string();
  // The length is spelled out because of the zero bytes inside. "TFL3" at byte 4 is the identifier
  // of a tflite file, so the file is recognised as tflite and refused for that.
  const std::string tflite = dir_.write("in/real.tflite", std::string("\x1c\0\0\0TFL3", 8)).string();
  // One sample of two files, of which only a.npy exists.
  dir_.write("in/bad_list.txt", "a.npy b.npy\n");
  dir_.write("in/late_bad_list.txt", "a.npy\n\xff.npy\n");
  onnx::ModelProto opset_99 = matmul_model();
  // Only the version number is changed. The model still loads, and it is build that refuses the
  // opset, hence its message lacks the "no usable model was loaded" part.
  opset_99.mutable_opset_import(0)->set_version(99);
  const std::string future = write_model(dir_, "in/future.onnx", opset_99).string();
  // One way to fail: load prepares a new object, build holds the arguments, and err is the exact
  // text that build must report.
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
         // The prototxt exists, so the message has to be about the second file.
         z.load_caffe({.model = prototxt, .blobs = in + "/w.caffemodel"});
       },
       {.do_quantization = false},
       "build: no usable model was loaded: model file '" + in +
           "/w.caffemodel' does not exist"},
      {"not onnx",
       [&](api::ZORV& z) { z.load_onnx({.model = in + "/text.onnx"}); },
       {.do_quantization = false},
       "build: no usable model was loaded: ONNX model '" + in +
           "/text.onnx' cannot be parsed: it is not a valid ONNX protobuf"},
      {"onnx declared as tflite",
       [&](api::ZORV& z) { z.load_tflite({.model = model_}); },
       {.do_quantization = false},
       "build: no usable model was loaded: '" + model_ +
           "' is declared as tflite but holds an ONNX model"},
      {"tflite",
       [&](api::ZORV& z) { z.load_tflite({.model = tflite}); },
       {.do_quantization = false},
       "build: no usable model was loaded: the simulator toolkit cannot "
       "load tflite models ('" + tflite + "')"},
      {"pytorch without input sizes",
       [&](api::ZORV& z) { z.load_pytorch({.model = prototxt}); },
       {.do_quantization = false},
       "build: no usable model was loaded: '" + prototxt +
           "': a TorchScript file does not record its input sizes; give "
           "input-size-list (one list of dimensions per input)"},
      {"no model path",
       [](api::ZORV& z) { z.load_pytorch({.model = ""}); },
       {.do_quantization = false},
       "build: no usable model was loaded: no model file was given"},
      {"opset 99",
       [&](api::ZORV& z) { z.load_onnx({.model = future}); },
       {.do_quantization = false},
       "build: the model imports opset 99 of 'ai.onnx', which the engine "
       "does not know (it knows opsets 1 to 17)"},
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
      // The list is read whole before anything is built from it.
      {"quantize with a later line that cannot be read",
       [&](api::ZORV& z) { z.load_onnx({.model = model_}); },
       {.do_quantization = true, .dataset = in + "/late_bad_list.txt"},
       "build: quantization needs a readable dataset list: dataset list '" +
           in + "/late_bad_list.txt' cannot be read: " + in +
           "/late_bad_list.txt:2: the line is not valid UTF-8 text"},
  };
  for (const Case& c : cases) {
    log_.reports.clear();
    // Each case gets its own object, so no load or build carries over. It reports into the
    // fixture's log, which is what last_error reads.
    auto zorv = make_sim_zorv_with_log(&log_);
    // The code returned by the load is not looked at: a failed load is remembered, and build
    // repeats its reason.
    c.load(*zorv);
    EXPECT_EQ(zorv->build(c.build), kSimFailed) << c.name;
    EXPECT_EQ(last_error(), c.err) << c.name;
    // After a failed build the export has to fail too, without leaving a file.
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
  // Quantisation without a dataset fails, and this failure also cancels the good build before it:
  // the export below must not fall back on the earlier result.
  EXPECT_EQ(zorv_->build({.do_quantization = true}), kSimFailed);
  EXPECT_EQ(zorv_->export_zorv({.export_path = out}), kSimFailed);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(SimZorvTest, ExportToAnUnwritablePlaceFails) {
  build_good();
  // The directory "no" is never created, so the file cannot be opened for writing.
  const std::string out = (dir_.path() / "no" / "net.zorv").string();
  EXPECT_EQ(zorv_->export_zorv({.export_path = out}), kSimFailed);
  EXPECT_THAT(last_error(), ::testing::StartsWith("export_zorv: "));
  EXPECT_THAT(last_error(), ::testing::HasSubstr(out));
}

TEST_F(SimZorvTest, NoDeviceCanBeReached) {
  // With a built model in place, the refusals below cannot be blamed on a missing one.
  build_good();
  // The call returns the code to check, and err is the exact error expected with it.
  struct Case {
    std::string name;
    std::function<int(api::ZORV&)> call;
    std::string err;
  };
  // The cases share one object, so their order matters. The refused init_runtime calls must leave
  // no runtime, since eval_perf expects none, and eval_memory starts one only afterwards. The last
  // case relies on nothing having been exported so far.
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
         // Asking for memory measurement does not stop the CPU runtime from starting; only
         // eval_memory itself refuses.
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
      {"analysis on the simulator before any model file",
       [](api::ZORV& z) { return z.accuracy_analysis({.inputs = {"a.npy"}}); },
       "accuracy_analysis: no model file was written; the tables go beside "
       "it"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(*zorv_), kSimFailed) << c.name;
    EXPECT_EQ(last_error(), c.err) << c.name;
  }
}

// A conversion ends with its summary as summary lines, whatever the
// verbosity: operators, the time of each step (one second each on this
// clock), the file and its sections. Calibration and the analysis show
// their progress a tenth at a time.
TEST(SimZorvSummaryTest, EveryConversionEndsWithItsSummary) {
  const fs::path example = example_model().parent_path();
  // What each kind of build must show: the summary lines ahead of the file line, the sections in
  // file order, and how the progress text begins.
  const struct {
    bool quantize;
    std::vector<std::string> first_lines;
    std::vector<std::string> sections;
    std::string progress_start;
  } cases[] = {
      {false,
       {"conversion: 6 operators kept in float (built without quantisation)",
        "conversion: time: load 1.00 s, build 1.00 s, export 1.00 s"},
       {"model"},
       ""},
      {true,
       {"conversion: 3 operators run in int8, 2 kept in float (Flatten, "
        "Softmax); calibrated on 2 samples",
        "conversion: time: load 1.00 s, build 3.00 s (quantisation 1.00 s), "
        "export 1.00 s"},
       {"model", "quantized_model"},
       "calibration: 50% (1/2 samples), about "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quantize ? "int8" : "float");
    ScopedTempDir dir;
    RecordingLogger log;
    std::ostringstream progress;
    // The clock, the progress stream and the log are all used by zorv through references or
    // pointers, so they are declared ahead of it.
    double clock = 0;
    // Each reading moves the clock on by one second, so a step timed by a reading at either end
    // takes 1.00 s. In the int8 build the two readings around quantisation fall between those of
    // build, which gives 3 s for build and 1 s for quantisation.
    auto zorv = make_sim_zorv_with_log(
        &log, {.progress = &progress, .now = [&] { return clock += 1; }});
    zorv->config({.mean_values = List{List{0, 0, 0}},
                  .std_values = List{List{255, 255, 255}},
                  .target_platform = "qx7200"});
    ASSERT_EQ(zorv->load_onnx({.model = example_model().string()}), 0);
    // Both cases pass the dataset, but only the quantised build calibrates on it.
    ASSERT_EQ(zorv->build({.do_quantization = c.quantize,
                           .dataset = (example / "dataset.txt").string()}),
              0);
    const fs::path out = dir.path() / "net.zorv";
    ASSERT_EQ(zorv->export_zorv({.export_path = out.string()}), 0);

    std::vector<std::string> lines;
    for (const auto& r : log.reports) {
      if (r.level == 's') lines.push_back(r.text);
    }
    std::vector<std::string> expected = c.first_lines;
    const auto file = model_file::ModelFile::open(out);
    // Starts as the size of the whole file and loses each section in the loop, leaving the
    // header's share. A file of 1000 bytes with sections of 700 and 200 would leave 100.
    uint64_t header = fs::file_size(out);
    std::string sections;
    std::vector<std::string> names;
    for (const auto& section : file->header().sections) {
      header -= section.size;
      names.push_back(section.name);
      sections += ", " + section.name + " " + byte_size_text(section.size);
    }
    EXPECT_EQ(names, c.sections);
    expected.push_back("conversion: wrote '" + out.string() + "', " +
                       byte_size_text(fs::file_size(out)) + ": header " +
                       byte_size_text(header) + sections);
    // Exact equality of the lists also rules out extra summary lines and a different order.
    EXPECT_EQ(lines, expected);
    EXPECT_THAT(progress.str(), ::testing::StartsWith(c.progress_start));
    // The float case expects a start of "", which any text satisfies, so this is the check that a
    // float build shows no progress at all.
    if (!c.quantize) {
      EXPECT_EQ(progress.str(), "");
      continue;
    }
    // The leading line break shows that each progress step gets a line of its own.
    EXPECT_THAT(progress.str(),
                ::testing::HasSubstr("\ncalibration: 100% (2/2 samples) in "));
    // Progress and log are emptied so that the checks below see the analysis alone.
    progress.str("");
    log.reports.clear();
    // Possible only after the export, because the analysis puts its tables beside the written
    // file. One input counts as two model runs, hence the steps of 50% and 100%.
    ASSERT_EQ(zorv->accuracy_analysis(
                  {.inputs = {(example / "sample_0.npy").string()}}),
              0);
    EXPECT_THAT(progress.str(),
                ::testing::MatchesRegex(
                    "accuracy analysis: 50% \\(1/2 model runs\\), about [0-9]+ "
                    "s left\n"
                    "accuracy analysis: 100% \\(2/2 model runs\\) in [0-9.]+ "
                    "s\n"));
    lines.clear();
    for (const auto& r : log.reports) {
      if (r.level == 's') lines.push_back(r.text);
    }
    // Stops the test before lines[1] and lines[2] are read from a list that is too short.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(lines[1], ::testing::StartsWith("output 'output': cosine "));
    EXPECT_THAT(lines[2], ::testing::StartsWith("lowest SQNR: '"));
  }
}

TEST(SimZorvDefaultTest, LogsToStandardErrorOnly) {
  for (bool verbose : {false, true}) {
    std::ostringstream out, err;
    // rdbuf returns the buffer it replaces. The streams are redirected before the object is made,
    // so output from its construction is caught as well.
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    auto* old_err = std::cerr.rdbuf(err.rdbuf());
    auto zorv = make_sim_zorv(verbose);
    zorv->config({.target_platform = "qx7200"});
    // Nothing was loaded, so this produces one error line, which must appear with and without
    // verbose.
    zorv->build({.do_quantization = false});
    // The real buffers go back before the checks, so that gtest can print, and before out and err
    // are destroyed at the end of the round, which would leave the global streams pointing at dead
    // buffers.
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    EXPECT_EQ(out.str(), "");
    // Verbose adds the information line of config; the error line is the same in both modes.
    EXPECT_EQ(err.str(), std::string(verbose ? "I config: settings kept for "
                                               "target 'qx7200'\n"
                                             : "") +
                             "E build: no model was loaded\n");
  }
}

}  // namespace
}  // namespace zorv::sim
