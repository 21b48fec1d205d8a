/*
 * Runs whole conversions against a recording toolkit and compares the report, the recorded calls
 * and the errors that result. convert() writes the given YAML to a temporary folder, fills in the
 * arguments a test left null and calls convert_model(); out_ collects the report and rec_ the
 * toolkit calls with their arguments. Neither is cleared between conversions in one test, so tests
 * reset them or count on entries adding up. exit_status() does the same for conversions that end
 * the process, and DeviceStepTest applies the fixture to the measuring and analysis steps.
 */
#include "api/zorv_convert/convert_model.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/zorv_convert/test_util.h"
#include "common/error.h"
#include "common/scoped_temp_dir.h"
#include "toolkit/zorv_recording.h"

namespace zorv::api::zorv_convert {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const char kRule[] = "=========================================\n";

// A model entry for an ONNX model with one input; `configs` and `extra`
// are spliced in as written.
std::string onnx_config(const std::string& configs =
                            "    channel_mean_value: 0 0 0 255\n",
                        const std::string& extra = "") {
  // `configs` has to bring its own four-space indentation and final newline, because it lands
  // directly below `configs:`.
  return "models:\n"
         "  name: mobilenet\n"
         "  platform: onnx\n"
         "  model_file_path: model/net.onnx\n"
         "  quantize: true\n"
         "  dataset: data/dataset.txt\n"
         "  configs:\n" +
         configs +
         "  subgraphs:\n"
         "    input-size-list:\n"
         "      - 3,224,224\n"
         "    inputs: [data]\n"
         "    outputs: [prob]\n" +
         extra;
}

// `text` with the first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from,
                     const std::string& to) {
  // `from` must occur in `text`: otherwise find() gives npos and replace() throws
  // std::out_of_range.
  return text.replace(text.find(from), from.size(), to);
}

class ConvertModelTest : public ::testing::Test {
 protected:
  // Runs a conversion of `yaml` written to cfg/m.yml; returns its result.
  std::optional<int> convert(const std::string& yaml, ConvertModelArgs args = {}) {
    fs::path cfg = tmp_.write("cfg/m.yml", yaml);
    // Only null arguments are filled in, so a test that needs one missing has to call
    // convert_model() itself.
    if (!args.config_path) args.config_path = cfg.string();
    if (!args.target_platform) args.target_platform = "qx7200";
    if (!args.out_path) args.out_path = (tmp_.path() / "out/nested").string();
    return convert_model(args, test_context(&out_, recording_factory(&rec_)));
  }

  // The status a conversion ended the process with.
  int exit_status(const std::string& yaml, ConvertModelArgs args) {
    try {
      convert(yaml, std::move(args));
    } catch (const ExitCalled& e) {
      return e.status;
    }
    ADD_FAILURE() << "the process was not ended";
    return -1;
  }

  // Output lines after the echoed configuration.
  std::string tail() const {
    std::string all = out_.str();
    // The last rule follows the echoed YAML; `sizeof kRule - 1` leaves out the terminating NUL.
    // Needs a run that got past reading the configuration.
    return all.substr(all.rfind(kRule) + sizeof kRule - 1);
  }

  ScopedTempDir tmp_;
  // Initialized from tmp_, so it has to stay declared after it.
  std::string root_ = tmp_.path().string();
  std::ostringstream out_;
  ZorvRecord rec_;
};

TEST_F(ConvertModelTest, SecondGenerationConversionReportsAndDrivesTheToolkit) {
  std::string yaml = onnx_config();
  EXPECT_EQ(convert(yaml), std::nullopt);
  // The default channel_mean_value `0 0 0 255` shows up as three means of 0.0 and three scales of
  // 255.0. The YAML text is echoed between the second and third rule, with one more newline after
  // it.
  EXPECT_EQ(out_.str(),
            std::string(kRule) + "convert_model:\n" +
                "  config_path=" + root_ + "/cfg/m.yml\n" +
                "  config_dir=" + root_ + "/cfg\n" +
                "  out_path=" + root_ + "/out/nested\n" +
                "  target_platform=qx7200\n" + kRule + yaml + "\n" + kRule +
                "mean_values:[0.0, 0.0, 0.0]\n"
                "std_values:[255.0, 255.0, 255.0]\n"
                "quant_img_RGB2BGR: False\n"
                "quantize: True\n"
                "quantized_dtype: asymmetric_quantized-8\n"
                "quantized_algorithm: normal\n"
                "target_platform: qx7200\n"
                "quantized_method: channel\n"
                "optimization_level: 3\n"
                "output zorv path: " + root_ + "/out/nested/mobilenet.zorv\n");
  EXPECT_THAT(rec_.calls,
              ElementsAre("ZORV", "config", "load_onnx", "build", "export_zorv"));
  EXPECT_THAT(rec_.created_verbose, ElementsAre(false));
  const ConfigArgs& c = rec_.config[0];
  EXPECT_EQ(c.target_platform, "qx7200");
  EXPECT_EQ(c.model_pruning, Value(false));
  EXPECT_EQ(c.optimization_level, Value(3));
  const LoadOnnxArgs& load = rec_.load_onnx[0];
  EXPECT_EQ(load.model, root_ + "/cfg/model/net.onnx");
  EXPECT_EQ(load.inputs, Value(List{"data"}));
  EXPECT_EQ(load.outputs, Value(List{"prob"}));
  // The file says `3,224,224`: a size of three numbers gets a 1 in front.
  EXPECT_EQ(load.input_size_list, Value(List{List{1, 3, 224, 224}}));
  EXPECT_EQ(rec_.build[0].do_quantization, Value(true));
  EXPECT_EQ(rec_.build[0].dataset, root_ + "/cfg/data/dataset.txt");
  EXPECT_EQ(rec_.export_zorv[0].export_path, root_ + "/out/nested/mobilenet.zorv");
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "out/nested"));
}

// -1 is judged separately for means and scales. `'128'` is a lone number, so it is the scale of no
// channel at all and both lists stay empty. In the last case mean_values has no std_values beside
// it, so it is ignored and `0.5 1e-05` is used.
TEST_F(ConvertModelTest, MeanAndScaleValues) {
  struct Case {
    std::string configs;
    std::string lines;
  } cases[] = {
      {"    channel_mean_value: -1 -1\n", "mean_values:None\nstd_values:None\n"},
      {"    channel_mean_value: -1 255\n", "mean_values:None\nstd_values:[255.0]\n"},
      {"    channel_mean_value: '128'\n", "mean_values:[]\nstd_values:[]\n"},
      {"    mean_values: [[1, 2]]\n    std_values: [[3, 4]]\n",
       "mean_values:[[1, 2]]\nstd_values:[[3, 4]]\n"},
      {"    mean_values: [[1]]\n    channel_mean_value: 0.5 1e-05\n",
       "mean_values:[0.5]\nstd_values:[1e-05]\n"},
  };
  for (const Case& c : cases) {
    out_.str("");
    convert(onnx_config(c.configs));
    EXPECT_THAT(tail(), ::testing::StartsWith(c.lines)) << c.configs;
  }
}

// `yes` and `T` become true, while `debug` passes through as text, so model_pruning can carry more
// than on and off. The -u8 type name is replaced by its -8 form in both the report and the toolkit
// call.
TEST_F(ConvertModelTest, SettingsPassThroughStr2boolAndDtypeAlias) {
  convert(onnx_config(
      "    channel_mean_value: 0 1\n"
      "    quant_img_RGB2BGR: 'yes'\n"
      "    quantized_dtype: asymmetric_quantized-u8\n"
      "    model_pruning: debug\n"
      "    single_core_mode: 'T'\n"));
  EXPECT_THAT(tail(), HasSubstr("quant_img_RGB2BGR: True\n"
                                "quantize: True\n"
                                "quantized_dtype: asymmetric_quantized-8\n"));
  const ConfigArgs& c = rec_.config[0];
  EXPECT_EQ(c.quant_img_RGB2BGR, Value(true));
  EXPECT_EQ(c.quantized_dtype, Value("asymmetric_quantized-8"));
  EXPECT_EQ(c.model_pruning, Value("debug"));
  EXPECT_EQ(c.single_core_mode, Value(true));
}

// qx2100 maps to toolkit version 1, for which configure() prints its notice and returns before
// config().
TEST_F(ConvertModelTest, FirstGenerationSkipsConfigurationButStillExports) {
  EXPECT_EQ(convert(onnx_config(), {.target_platform = "qx2100"}), std::nullopt);
  EXPECT_EQ(tail(), "Currently not supported for zorv-toolkit1.\n"
                    "output zorv path: " + root_ + "/out/nested/mobilenet.zorv\n");
  EXPECT_THAT(rec_.calls, ElementsAre("ZORV", "load_onnx", "build", "export_zorv"));
  const LoadOnnxArgs& load = rec_.load_onnx[0];
  EXPECT_FALSE(load.inputs.has_value());
  EXPECT_FALSE(load.input_size_list.has_value());
}

// Build and export failures share one message, so only the code tells them apart: 3 comes from
// build, -2 from export.
TEST_F(ConvertModelTest, DetectedFailuresPrintTheirLineAndReturnMinusOne) {
  struct Case {
    std::string yaml;
    int build_code, export_code;
    std::string last_line;
  } cases[] = {
      {"models:\n", 0, 0, "Error: has not valid model config in " + root_ + "/cfg/m.yml\n"},
      {"models:\n  platform: onnx\n  configs: {}\n", 0, 0,
       "error\xEF\xBC\x81\xEF\xBC\x81\xEF\xBC\x81 Please provide the model name\n"},
      {onnx_config(), 3, 0, "zorv build fail 3\n"},
      {onnx_config(), 0, -2, "zorv build fail -2\n"},
  };
  for (const Case& c : cases) {
    out_.str("");
    rec_ = ZorvRecord{.build_code = c.build_code, .export_code = c.export_code};
    EXPECT_EQ(convert(c.yaml), -1);
    EXPECT_TRUE(out_.str().ends_with(c.last_line)) << out_.str();
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "out/nested/mobilenet.zorv"));

  rec_ = ZorvRecord{};
  auto ctx = test_context(&out_, recording_factory(&rec_));
  out_.str("");
  // convert() would supply the missing out_path, so convert_model() is called directly.
  EXPECT_EQ(convert_model({.config_path = "m.yml", .target_platform = "qx7200"}, ctx), -1);
  EXPECT_EQ(out_.str(), "parameter error\n");
  out_.str("");
  EXPECT_EQ(convert_model({.config_path = root_ + "/nope.yml",
                           .target_platform = "qx7200", .out_path = "o"}, ctx),
            -1);
  EXPECT_EQ(out_.str(), "model config " + root_ + "/nope.yml not exist!\n");
  EXPECT_TRUE(rec_.calls.empty());
}

// `0  255` has two spaces, and the empty piece between them is what the message quotes.
TEST_F(ConvertModelTest, ConfigurationErrorsNameWhatIsWrong) {
  struct Case {
    std::string yaml;
    std::string message;
    // Whether config() had already been called when the error came; only the bad input size, read
    // while loading, is found that late.
    bool configured = false;
  } cases[] = {
      {"models:\n  name: m\n  platform: onnx\n", "missing key 'configs' in 'models'"},
      {onnx_config("    channel_mean_value: 0  255\n"),
       "'' in channel_mean_value '0  255' is not a number"},
      {onnx_config("    channel_mean_value: 0 1\n    model_pruning: maybe\n"),
       "Boolean value expected."},
      {"models:\n  name: m\n  platform: onnx\n  quantize: false\n  configs: {}\n",
       "missing key 'channel_mean_value' in 'configs'"},
      {"models:\n  name: m\n  platform: onnx\n  configs:\n    channel_mean_value: 0 1\n",
       "missing key 'quantize' in 'models'"},
      {replaced(onnx_config(), "3,224,224", "3,x,224"),
       "'x' in input size '3,x,224' is not an integer", true},
      {"- models\n", "expected mapping, found list"},
  };
  for (const Case& c : cases) {
    rec_ = ZorvRecord{};
    try {
      convert(c.yaml);
      ADD_FAILURE() << "no error for " << c.yaml;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    EXPECT_EQ(rec_.config.size(), c.configured ? 1u : 0u) << c.message;
    EXPECT_TRUE(rec_.build.empty());
  }
}

TEST_F(ConvertModelTest, PathsResolveInsideTheConfigurationFolder) {
  tmp_.write("model_config.yml",
             "models:\n  name: n\n  platform: tflite\n  quantize: false\n"
             "  pt_file_path: /abs/net.tflite\n  model_file_path: x.tflite\n"
             "  configs:\n    channel_mean_value: 0 1\n");
  // An empty config_path means model_config.yml in the working folder, so the test has to move
  // there.
  ScopedWorkingFolder cwd(tmp_.path());
  // Read back from the system, as it may spell the temporary folder differently, for instance when
  // a symbolic link is on the way.
  std::string here = fs::current_path().string();
  EXPECT_EQ(convert_model({.config_path = "", .target_platform = "qx7200",
                           .out_path = "a/b", .model_name = "net.zorv.zorv"},
                          test_context(&out_, recording_factory(&rec_))),
            std::nullopt);
  EXPECT_THAT(out_.str(), HasSubstr("  config_path=\n  config_dir=" + here + "\n"));
  // pt_file_path wins over model_file_path, and an absolute path is used as it stands.
  EXPECT_EQ(rec_.load_tflite[0].model, "/abs/net.tflite");
  EXPECT_EQ(rec_.build[0].dataset, std::nullopt);
  // net.zorv.zorv loses one extension and gets one back; the relative out_path stays relative.
  EXPECT_EQ(rec_.export_zorv[0].export_path, "a/b/net.zorv.zorv");
  EXPECT_TRUE(fs::is_directory("a/b"));
}

// The extension is matched with its dot and in lower case: `m.ZORV` and `zorv` do not carry it and
// gain one.
TEST_F(ConvertModelTest, ModelNameLosesOneExactExtension) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {{"mobilenet.zorv", "mobilenet.zorv"}, {"mobilenet", "mobilenet.zorv"},
               {"m.ZORV", "m.ZORV.zorv"}, {"zorv", "zorv.zorv"}};
  for (const Case& c : cases) {
    rec_ = ZorvRecord{};
    convert(onnx_config(), {.model_name = c.name});
    EXPECT_EQ(rec_.export_zorv.at(0).export_path, root_ + "/out/nested/" + c.file);
  }
}

// Names and paths from outside must not choose another file than the one
// meant: the system cuts names at a NUL byte, and a model name is joined to
// the output folder. Each is refused before the toolkit object is made or
// anything is loaded.
TEST_F(ConvertModelTest, HostileNamesAndPathsAreRefused) {
  // The length is given because construction from the bare literal would stop at the NUL and yield
  // `vic`.
  const std::string nul("vic\0tim", 7);
  // In the YAML cases `\0` stands inside double quotes, where YAML reads it as a NUL byte, so the
  // bad name arrives through the file instead of an argument.
  struct Case {
    std::string yaml;
    ConvertModelArgs args;
    std::string message;
  } cases[] = {
      {onnx_config(), {.model_name = "../../x"},
       "model name '../../x' from 'model_name' leads out of the output folder"},
      {onnx_config(), {.model_name = "a/../../x"}, "leads out of the output folder"},
      {onnx_config(), {.model_name = "/tmp/x"},
       "model name '/tmp/x' from 'model_name' is an absolute path"},
      {onnx_config(), {.model_name = nul},
       "'model_name' holds a NUL byte: 'vic\\x00tim'"},
      {replaced(onnx_config(), "name: mobilenet", "name: ../x"), {},
       "model name '../x' from 'name' leads out of the output folder"},
      {replaced(onnx_config(), "name: mobilenet", "name: \"vic\\0tim\""), {},
       "'name' holds a NUL byte"},
      {replaced(onnx_config(), "data/dataset.txt", "\"data\\0x.txt\""), {},
       "'dataset' holds a NUL byte: 'data\\x00x.txt'"},
      {replaced(onnx_config(), "model/net.onnx", "\"net\\0.onnx\""), {},
       "'model_file_path' holds a NUL byte"},
      {onnx_config(), {.out_path = "out" + nul}, "'out_path' holds a NUL byte"},
      {onnx_config(), {.target_platform = "qx\xff"},
       "target_platform 'qx\\xff' is not valid UTF-8 text"},
  };
  for (const Case& c : cases) {
    rec_ = ZorvRecord{};
    try {
      convert(c.yaml, c.args);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    EXPECT_TRUE(rec_.build.empty()) << c.message;
    EXPECT_TRUE(rec_.export_zorv.empty()) << c.message;
  }
  // Cut at the NUL, this path would name cfg/m.ymlvic, which does not exist. The error therefore
  // has to come before the existence check, which would only return -1.
  EXPECT_THROW(convert(onnx_config(), {.config_path = root_ + "/cfg/m.yml" + nul}),
               ValueError);
}

TEST_F(ConvertModelTest, PlainAndSubfolderNamesStayInTheOutputFolder) {
  // Dots alone do not make a name leave the folder: `a..b` and `..net` have no path component that
  // is exactly `..`. Names are joined as written, so `./net` keeps its `./`.
  for (const char* name : {"net", "v2/net", "./net", "a..b", "..net"}) {
    rec_ = ZorvRecord{};
    convert(onnx_config(), {.model_name = name});
    EXPECT_EQ(rec_.export_zorv.at(0).export_path,
              root_ + "/out/nested/" + name + ".zorv");
  }
}

TEST_F(ConvertModelTest, FrameworkTableChoosesTheLoad) {
  std::string common = "  quantize: false\n  configs:\n    channel_mean_value: 0 1\n";
  convert("models:\n  name: n\n  platform: caffe\n  prototxt_file_path: a.prototxt\n"
          "  caffemodel_file_path: /w/b.caffemodel\n" + common);
  EXPECT_EQ(rec_.load_caffe.at(0).model, root_ + "/cfg/a.prototxt");
  EXPECT_EQ(rec_.load_caffe.at(0).blobs, "/w/b.caffemodel");
  convert("models:\n  name: n\n  platform: darknet\n  darknet_cfg_path: ../y.cfg\n"
          "  darknet_weights_path: y.weights\n" + common);
  // The `..` is kept as written: unlike a model name, an input path may leave its folder.
  EXPECT_EQ(rec_.load_darknet.at(0).model, root_ + "/cfg/../y.cfg");
  convert("models:\n  name: n\n  platform: tensorflow\n  model_file_path: g.pb\n"
          "  subgraphs:\n    input_size_list: ['224,224']\n    inputs: [x]\n"
          "    outputs: [y]\n" + common);
  // Two numbers are taken as they are, with no 1 in front. The key is spelled input_size_list here
  // and input-size-list in onnx_config(), and both are read.
  EXPECT_EQ(rec_.load_tensorflow.at(0).input_size_list, Value(List{List{224, 224}}));
  EXPECT_EQ(rec_.load_tensorflow.at(0).inputs, Value(List{"x"}));
  convert("models:\n  name: n\n  platform: pytorch\n" + common,
          {.set_input_size_list_str = List{"1,3,8,8"}});
  // With no path key in the file the model is passed as empty text. The file has no `subgraphs`
  // either, and the sizes given as an argument do not reach the load.
  EXPECT_EQ(rec_.load_pytorch.at(0).model, "");
  EXPECT_TRUE(rec_.load_pytorch.at(0).input_size_list.is_null());
  out_.str("");
  // Platform names are case-sensitive. An unknown one only prints a line, and the conversion still
  // goes on to the export.
  convert("models:\n  name: n\n  platform: Tensorflow\n" + common);
  EXPECT_THAT(tail(), HasSubstr("\nplatform Tensorflow not support!\n"));
  EXPECT_EQ(rec_.calls.back(), "export_zorv");
}

TEST_F(ConvertModelTest, PassedInputSizesWinAndEmptyListIsNull) {
  // Spaces around numbers are dropped and `3,2,2` gets a 1 in front, so both texts end as [1, 3,
  // 2, 2].
  convert(onnx_config(), {.set_input_size_list_str = List{"1, 3 ,2,2", "3,2,2"}});
  EXPECT_EQ(*rec_.load_onnx.at(0).input_size_list,
            Value(List{List{1, 3, 2, 2}, List{1, 3, 2, 2}}));
  // An empty list still replaces the file's 3,224,224: the load receives null, not the file's
  // sizes.
  convert(onnx_config(), {.set_input_size_list_str = List{}});
  EXPECT_TRUE(rec_.load_onnx.at(1).input_size_list->is_null());
  // Turns the file's own list into `input-size-list: []`, with the same outcome.
  convert(replaced(onnx_config(), "\n      - 3,224,224", " []"));
  EXPECT_TRUE(rec_.load_onnx.at(2).input_size_list->is_null());
}

class DeviceStepTest : public ConvertModelTest {};

TEST_F(DeviceStepTest, EvaluationThenAnalysisShareTheDeviceChoice) {
  // The first step that reads the device turns true into null. In the first case the runtime steps
  // do so, which leaves the analysis without target or device; in the third the analysis reads it
  // first, so it gets the target and a null device.
  struct Case {
    Value eval, device;
    std::optional<std::string> runtime_device;
    std::optional<std::string> target;
    // The outer optional says whether a device was passed, the inner one whether it is a serial or
    // null.
    std::optional<std::optional<std::string>> analysis_device;
  } cases[] = {
      {true, true, std::nullopt, std::nullopt, std::nullopt},
      {true, "SER1", "SER1", "qx7200", std::optional<std::string>("SER1")},
      {false, true, std::nullopt, "qx7200", std::optional<std::string>()},
      {Value(), Value(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    rec_ = ZorvRecord{};
    EXPECT_EQ(convert(onnx_config(), {.eval_perf_memory = c.eval,
                                      .accuracy_analysis = "a.jpg b.jpg",
                                      .device_id = c.device}),
              std::nullopt);
    if (c.eval == Value(true)) {
      ASSERT_EQ(rec_.init_runtime.size(), 2u);
      // Performance and memory each initialize the runtime anew; only the second asks for
      // eval_mem.
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(rec_.init_runtime[k].target, "qx7200");
        EXPECT_FALSE(rec_.init_runtime[k].perf_debug);
        EXPECT_EQ(rec_.init_runtime[k].eval_mem, k == 1);
        EXPECT_EQ(rec_.init_runtime[k].device_id, c.runtime_device);
      }
      EXPECT_THAT(std::vector<std::string>(rec_.calls.end() - 5, rec_.calls.end()),
                  ElementsAre("init_runtime", "eval_perf", "init_runtime",
                              "eval_memory", "accuracy_analysis"));
    } else {
      EXPECT_TRUE(rec_.init_runtime.empty());
    }
    const AccuracyAnalysisArgs& a = rec_.accuracy_analysis.at(0);
    // The text is passed as one entry; it is not split at the space.
    EXPECT_THAT(a.inputs, ElementsAre("a.jpg b.jpg"));
    EXPECT_EQ(a.target, c.target);
    EXPECT_EQ(a.device_id, c.analysis_device);
  }
}

// A device_id of the wrong kind is an error of the step that reads it: a
// conversion without device steps never meets it.
TEST_F(DeviceStepTest, WrongKindOfDeviceIsAnErrorOnlyAtTheStepThatReadsIt) {
  EXPECT_EQ(convert(onnx_config(), {.device_id = 5}), std::nullopt);
  EXPECT_EQ(rec_.export_zorv.size(), 1u);

  rec_ = ZorvRecord{};
  try {
    convert(onnx_config(), {.eval_perf_memory = true, .device_id = List{}});
    ADD_FAILURE();
  } catch (const TypeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("'device_id': expected a serial, true or "
                                    "null, found list []"));
  }
  // Export comes before the device steps, so it has been done by the time the wrong kind is
  // noticed.
  EXPECT_EQ(rec_.export_zorv.size(), 1u);
  EXPECT_TRUE(rec_.init_runtime.empty());
}

TEST_F(DeviceStepTest, AnalysisWithoutDatasetIsSkippedWithAnErrorLine) {
  std::string yaml = replaced(onnx_config(), "  dataset: data/dataset.txt\n", "");
  EXPECT_EQ(convert(yaml, {.accuracy_analysis = "a.jpg", .device_id = "S"}),
            std::nullopt);
  EXPECT_THAT(tail(), ::testing::EndsWith(
      ".zorv\nerror: If accuracy_analysis is turned on, the dataset parameters and "
      "content in the yml file must be filled in, otherwise accuracy_analysis "
      "will not take effect.\n"));
  EXPECT_TRUE(rec_.accuracy_analysis.empty());
}

TEST_F(DeviceStepTest, FailedStepEndsTheProcessWithItsCode) {
  // The first runtime start belongs to the performance step, so its failure must keep eval_perf
  // from being called.
  rec_.init_runtime_codes = {1};
  EXPECT_EQ(exit_status(onnx_config(), {.eval_perf_memory = true}), 1);
  EXPECT_TRUE(out_.str().ends_with("Init runtime failed.\n"));
  EXPECT_EQ(std::count(rec_.calls.begin(), rec_.calls.end(), "eval_perf"), 0);

  // The performance step succeeds and the memory step's start fails with -1, whose low eight bits
  // are 255.
  rec_ = ZorvRecord{.init_runtime_codes = {0, -1}};
  EXPECT_EQ(exit_status(onnx_config(), {.eval_perf_memory = true}), 255);
  EXPECT_EQ(rec_.calls.back(), "init_runtime");

  rec_ = ZorvRecord{.accuracy_analysis_code = 7};
  out_.str("");
  EXPECT_EQ(exit_status(onnx_config(), {.accuracy_analysis = "x.npy"}), 7);
  EXPECT_TRUE(out_.str().ends_with("accuracy_analysis failed.\n"));

  // A failure code whose low eight bits are zero must not end as success.
  rec_ = ZorvRecord{.accuracy_analysis_code = 256};
  EXPECT_EQ(exit_status(onnx_config(), {.accuracy_analysis = "x.npy"}), 1);
}

}  // namespace
}  // namespace zorv::api::zorv_convert
