// The common mistakes in a model configuration, converted as a user would
// convert them: each is a warning on the toolkit's log and a conversion
// that goes on, or a refusal that names the key and the value and fails.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/zorv_convert/convert_model.h"
#include "runtime/model_file.h"
#include "toolkit/sim/sim_test_util.h"
#include "toolkit/sim/sim_zorv.h"
#include "toolkit/zorv_log_recording.h"

namespace zorv::sim {
namespace {

namespace fs = std::filesystem;
using api::zorv_log::RecordingLogger;

// A configuration of the shipped example with `quantize` and the lines of
// `configs` given.
std::string config_yaml(const std::string& quantize,
                        const std::string& configs) {
  // `quantize` is pasted unquoted, so a row decides its YAML type: 1 arrives as a number, 'no'
  // with its quotes as text. The lines of `configs` must bring their own eight spaces of
  // indentation and final newline, or they would not nest under the key.
  return "models:\n"
         "    name: net\n"
         "    platform: onnx\n"
         "    model_file_path: " + example_model().string() + "\n"
         "    quantize: " + quantize + "\n"
         "    configs:\n" + configs;
}

// One row of the table: what is configured, and what the conversion must then log and return.
struct Mistake {
  std::string name;
  std::string target;
  std::string quantize;
  std::string configs;  // the lines under `configs`
  // Compared whole and in order, so an extra or missing report fails the row too.
  std::vector<std::string> reports;  // warnings and errors, "W text"/"E text"
  int status;  // the program's exit status
};

// Each row goes through a full conversion and is judged on three results: the warnings and errors
// logged, the status, and whether a model file was written. Rows that expect only "W" reports, or
// none, succeed; those with an "E" report fail.
TEST(SettingsMistakesTest, EachIsNamedAndOnlyUnusableOnesFail) {
  // Valid values shared by the rows whose mistake lies elsewhere. The first row shows that they
  // cause no report of their own.
  const std::string means = "        mean_values: [[0, 0, 0]]\n"
                            "        std_values: [[255, 255, 255]]\n";
  const Mistake mistakes[] = {
      {"a right configuration", "qx7200", "false", means, {}, 0},
      {"one number for mean and std", "qx7200", "false",
       "        mean_values: 127.5\n        std_values: 58\n",
       {"W config: mean_values 127.5 is one number: it applies to every "
        "channel of every input",
        "W config: std_values 58 is one number: it applies to every channel "
        "of every input"},
       0},
      {"quantize as quoted text", "qx7200", "'no'", means,
       {"E build: do_quantization: configured 'no', which is not a boolean "
        "(true or false)"},
       1},
      {"quantize as a number", "qx7200", "1", means,
       {"E build: do_quantization: configured 1, which is not a boolean "
        "(true or false)"},
       1},
      {"a misspelt key", "qx7200", "false",
       means + "        quantized_dtyp: asymmetric_quantized-8\n"
               "        single_core: true\n",
       {"W config: configs key 'quantized_dtyp' is not read by anything and "
        "is ignored; did you mean 'quantized_dtype'?",
        "W config: configs key 'single_core' is not read by anything and is "
        "ignored; did you mean 'single_core_mode'?"},
       0},
      {"channel_mean_value beside mean and std", "qx7200", "false",
       means + "        channel_mean_value: 1 2 3 4\n",
       {"W config: channel_mean_value is ignored: mean_values and std_values "
        "are given"},
       0},
      {"mean_values without std_values", "qx7200", "false",
       "        mean_values: [[9, 9, 9]]\n"
       "        channel_mean_value: 0 0 0 255\n",
       {"W config: mean_values is ignored without std_values; "
        "channel_mean_value gives both means and scales"},
       0},
      {"an unknown target", "qx9999", "false", means,
       {"W config: target platform 'qx9999' is not one the toolkit knows "
        "['qx7100', 'qx7110', 'qx7120', 'qx7200']; it is kept as given"},
       0},
      {"mean as text", "qx7200", "false",
       "        mean_values: '127.5'\n        std_values: [[1, 1, 1]]\n",
       {"E build: mean_values: configured '127.5', which is not one list of "
        "channel values per input (such as [[0, 0, 0]] for one input of 3 "
        "channels) nor one number for every channel"},
       1},
      {"std nested too deep", "qx7200", "false",
       "        mean_values: [[0, 0, 0]]\n        std_values: [[[1, 1, 1]]]\n",
       {"E build: std_values: configured [[[1, 1, 1]]], which is not one list "
        "of channel values per input (such as [[0, 0, 0]] for one input of 3 "
        "channels) nor one number for every channel"},
       1},
  };
  for (const Mistake& m : mistakes) {
    // A new directory per row, so that a net.zorv written by an earlier row cannot satisfy the
    // existence check of a later one.
    ScopedTempDir dir;
    const std::string yaml =
        dir.write("m.yml", config_yaml(m.quantize, m.configs)).string();
    // Declared before the context because the factory below captures it by reference and hands its
    // address to the toolkit.
    RecordingLogger log;
    std::ostringstream out;
    api::zorv_convert::Context ctx{
        .out = &out,
        .make_zorv = [&](bool) { return make_sim_zorv_with_log(&log); }};
    const std::optional<int> result = api::zorv_convert::convert_model(
        {.config_path = yaml,
         .target_platform = m.target,
         .out_path = (dir.path() / "out").string()},
        ctx);
    std::vector<std::string> reports;
    for (const auto& r : log.reports) {
      // Other levels are left out, so progress messages do not have to be listed in the table.
      if (r.level == 'w' || r.level == 'e') {
        reports.push_back((r.level == 'w' ? "W " : "E ") + r.text);
      }
    }
    EXPECT_EQ(reports, m.reports) << m.name;
    // An empty optional means success and compares unequal to -1, which gives 0; a result of -1
    // gives 1.
    EXPECT_EQ(result == -1 ? 1 : 0, m.status) << m.name;
    // The file is named after the model's `name: net`. A refused configuration must leave no file
    // behind, and one that only draws warnings must still produce it.
    EXPECT_EQ(fs::exists(dir.path() / "out/net.zorv"), m.status == 0) << m.name;
  }
}

// Follows the single-number form, which the table above checks only by its warnings, into the
// header of the written file.
TEST(SettingsMistakesTest, OneNumberIsEveryChannelsMeanOrStd) {
  ScopedTempDir dir;
  const std::string yaml =
      dir.write("m.yml",
                config_yaml("false",
                            "        mean_values: 127.5\n"
                            "        std_values: 58\n"))
          .string();
  RecordingLogger log;
  std::ostringstream out;
  api::zorv_convert::Context ctx{
      .out = &out,
      .make_zorv = [&](bool) { return make_sim_zorv_with_log(&log); }};
  // Success is std::nullopt. The test stops here otherwise, since there would be no converted file
  // to open below.
  ASSERT_EQ(api::zorv_convert::convert_model(
                {.config_path = yaml,
                 .target_platform = "qx7200",
                 .out_path = dir.path().string()},
                ctx),
            std::nullopt);
  // The output path is the directory itself this time, so the file lies directly in it and not
  // under out/.
  const auto file = model_file::ModelFile::open(dir.path() / "net.zorv");
  // One entry, for the example model's one input; asserted because the next lines index it.
  ASSERT_EQ(file->header().preprocess.size(), 1u);
  // The number is stored once, as a list of one, and not repeated for each channel.
  EXPECT_EQ(file->header().preprocess[0].mean, std::vector<double>{127.5});
  EXPECT_EQ(file->header().preprocess[0].std, std::vector<double>{58});
}

}  // namespace
}  // namespace zorv::sim
