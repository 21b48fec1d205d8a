// The configuration checked against the model at build: each mismatch is
// a logged error naming the key, the configured value and the model's
// value, and build fails.
#include "toolkit/sim/config_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/model_file.h"
#include "toolkit/sim/sim_test_util.h"
#include "toolkit/sim/sim_zorv.h"
#include "toolkit/zorv_log_recording.h"

namespace zorv::sim {
namespace {

using api::zorv_log::RecordingLogger;

// One row of the table below: the arguments of load and config, and the texts of the errors that
// must be logged. The list is compared in full and in order, so a row with two mismatches needs
// both messages, in the order build logs them.
struct Case {
  std::string name;
  api::LoadOnnxArgs load;
  api::ConfigArgs config;
  std::vector<std::string> errors;  // empty: build succeeds
};

// The example's input is "input" [1, 3, 8, 8], its output "output" [1, 3].
api::LoadOnnxArgs load(Value inputs, Value outputs, Value sizes) {
  // Only the selection varies between rows. A null Value leaves that part unselected, so the
  // graph's own inputs or outputs apply.
  return {.model = example_model().string(),
          .inputs = inputs,
          .outputs = outputs,
          .input_size_list = sizes};
}

// The outer list has one entry per input and the inner list is that input's shape, so this is the
// matching size for the example's single input.
const Value kSize = List{List{1, 3, 8, 8}};

// Each row runs config, load and build on a fresh toolkit and log, so no finding carries over to
// the next row. Loading has to succeed even for names the graph lacks; the mismatches come out at
// build.
TEST(ConfigChecksTest, MismatchesAreLoggedAndFailTheBuild) {
  // After the first three rows, each row breaks the configuration in one area and leaves the rest
  // matching or null. In the mean and std row both lists are wrong: [0, 0, 0, 0] has 4 values, and
  // the flat list [255.0] counts as the first input's list with 1, against 3 channels, which gives
  // two errors.
  const Case cases[] = {
      {"matching configuration", load(List{"input"}, List{"output"}, kSize),
       {.mean_values = List{List{0, 0, 0}}, .std_values = List{List{1, 1, 1}},
        .quantized_dtype = "asymmetric_quantized-8",
        .quantized_algorithm = "mmse", .quantized_method = "layer"},
       {}},
      {"selection of an inner tensor", load(List{"input"}, List{"relu"}, kSize),
       {}, {}},
      {"nothing selected", {.model = example_model().string()}, {}, {}},
      {"unknown names", load(List{"image"}, List{"prob", "output"}, kSize), {},
       {"build: inputs: configured 'image', which is not a tensor of the "
        "model; the model's inputs are ['input']",
        "build: outputs: configured 'prob', which is not a tensor of the "
        "model; the model's outputs are ['output']"}},
      {"wrong rank", load(List{"input"}, List{"output"}, List{List{3, 8, 8}}),
       {},
       {"build: input-size-list of input 'input': configured [3, 8, 8] (rank "
        "3), the model's shape is [1, 3, 8, 8] (rank 4)"}},
      {"wrong static dimension",
       load(List{"input"}, List{"output"}, List{List{1, 3, 16, 16}}), {},
       {"build: input-size-list of input 'input': configured [1, 3, 16, 16] "
        "(rank 4), the model's shape is [1, 3, 8, 8] (rank 4)"}},
      {"one size too many",
       load(Value(), Value(), List{List{1, 3, 8, 8}, List{1, 3, 8, 8}}), {},
       {"build: input-size-list: configured [[1, 3, 8, 8], [1, 3, 8, 8]] (2 "
        "sizes), the model has 1 input ['input']"}},
      {"mean and std counts", load(List{"input"}, List{"output"}, kSize),
       {.mean_values = List{List{0, 0, 0, 0}}, .std_values = List{255.0}},
       {"build: mean_values of input 'input': configured [0, 0, 0, 0] (4 "
        "values), the model's input has 3 channels (shape [1, 3, 8, 8], NCHW)",
        "build: std_values of input 'input': configured [255.0] (1 value), "
        "the model's input has 3 channels (shape [1, 3, 8, 8], NCHW)"}},
      {"means for two inputs", load(Value(), Value(), Value()),
       {.mean_values = List{List{0, 0, 0}, List{0, 0, 0}}},
       {"build: mean_values: configured [[0, 0, 0], [0, 0, 0]] (2 inputs), "
        "the model has 1 input ['input']"}},
      {"quantisation settings", load(Value(), Value(), Value()),
       {.quantized_dtype = "asymmetric_quantized-16",
        .quantized_algorithm = "histogram_magic", .quantized_method = 3},
       {"build: quantized_dtype: configured 'asymmetric_quantized-16', the "
        "toolkit implements ['asymmetric_quantized-8']",
        "build: quantized_algorithm: configured 'histogram_magic', the toolkit "
        "implements ['normal', 'mmse', 'kl_divergence']",
        "build: quantized_method: configured 3, the toolkit implements "
        "['channel', 'layer']"}},
      {"weight range", load(Value(), Value(), Value()),
       {.configs = {{"quantized_weight_range", Value("64")}}},
       {"build: quantized_weight_range: configured '64', the toolkit "
        "implements 127 or 64"}},
  };
  for (const Case& c : cases) {
    RecordingLogger log;
    auto zorv = make_sim_zorv_with_log(&log);
    zorv->config(c.config);
    ASSERT_EQ(zorv->load_onnx(c.load), 0) << c.name;
    // Quantisation is off, yet the rows with refused quantisation settings still expect
    // kSimFailed: those settings are checked even for a float build.
    EXPECT_EQ(zorv->build({.do_quantization = false}),
              c.errors.empty() ? 0 : kSimFailed)
        << c.name;
    std::vector<std::string> errors;
    // Only errors are collected, so reports of other levels do not affect a row's result.
    for (const auto& r : log.reports) {
      if (r.level == 'e') errors.push_back(r.text);
    }
    EXPECT_EQ(errors, c.errors) << c.name;
  }
}

// A channel-last input ([1, 8, 8, 3]) takes one mean and std per channel
// of its last axis, and the model file records its layout.
TEST(ConfigChecksTest, ChannelLastInputsCountChannelsOnTheLastAxis) {
  ScopedTempDir dir;
  const std::string model =
      write_model(dir, "nhwc.onnx", channel_last_model()).string();
  {
    RecordingLogger log;
    auto zorv = make_sim_zorv_with_log(&log);
    // Four values are set against the last axis, which holds 3. Taking axis 1 as the channels
    // would report 8 instead.
    zorv->config({.mean_values = List{List{0, 0, 0, 0}}});
    ASSERT_EQ(zorv->load_onnx({.model = model}), 0);
    EXPECT_EQ(zorv->build({.do_quantization = false}), kSimFailed);
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // logged.
    ASSERT_FALSE(log.reports.empty());
    EXPECT_EQ(log.reports.back().text,
              "build: mean_values of input 'x': configured [0, 0, 0, 0] (4 "
              "values), the model's input has 3 channels (shape [1, 8, 8, 3], "
              "NHWC)");
  }
  RecordingLogger log;
  auto zorv = make_sim_zorv_with_log(&log);
  // Three values fit the 3 channels of [1, 8, 8, 3], so the same model file now builds and can be
  // exported.
  zorv->config({.mean_values = List{List{10, 20, 30}},
                .std_values = List{List{2, 4, 8}}});
  ASSERT_EQ(zorv->load_onnx({.model = model}), 0);
  ASSERT_EQ(zorv->build({.do_quantization = false}), 0);
  const auto out = dir.path() / "nhwc.zorv";
  ASSERT_EQ(zorv->export_zorv({.export_path = out.string()}), 0);
  // The layout is read back from the exported file, so the check covers what was written to disk.
  const auto file = model_file::ModelFile::open(out);
  ASSERT_EQ(file->header().inputs.size(), 1u);
  EXPECT_EQ(file->header().inputs[0].layout, "NHWC");
}

}  // namespace
}  // namespace zorv::sim
