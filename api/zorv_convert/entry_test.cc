/*
 * Tests the command-line entry at two levels. The first test stops after parsing and compares the
 * resulting arguments, field by field, with the expected ones. The fixture tests run the whole
 * entry with a captured output stream and a recording toolkit, so they can check the result, the
 * printed text and which toolkit calls were made. Exits requested through the context arrive as
 * exceptions, which the fixture turns into negative results.
 */
#include "api/zorv_convert/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/zorv_convert/test_util.h"
#include "common/scoped_temp_dir.h"
#include "toolkit/zorv_recording.h"

namespace zorv::api::zorv_convert {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Compared as a whole with the printed text, so a change to the wording or order of the declared
// options must be made here too. The "(default: False)" suffix appears just for -e and -v, the two
// options declared with a default value.
const char kHelp[] =
    "Convert Models\n"
    "Usage: python script.py [OPTIONS]\n"
    "Options:\n"
    "  -i, --input : yml config file path (required)\n"
    "  -o, --output : output dir (required)\n"
    "  -t, --target_platform : target_platform, support "
    "qx7100/qx7110/qx7120/qx7200 (required)\n"
    "  -e, --eval_perf_memory : eval model perf and memory, board debugging "
    "is required, multi adb device use -d, default=false (default: False)\n"
    "  -a, --accuracy_analysis : Usage: -a \"xx1.jpg xx2.jpg\". Simulator "
    "accuracy_analysis, if want to turn on board accuracy_analysis, please "
    "use -d\n"
    "  -v, --verbose : whether to print detailed log information on the "
    "screen, default=false (default: False)\n"
    "  -d, --device_id : Single adb device usage: -d. Multi adb device "
    "usage\xEF\xBC\x9A-d device_id\n";

// The pointers refer to the strings in `tokens`, so that vector must outlive the result and stay
// unchanged while it is used. The program name goes first, where the parser expects argv[0].
std::vector<const char*> argv_of(const std::vector<std::string>& tokens) {
  std::vector<const char*> argv{"zorv_convert"};
  for (const std::string& t : tokens) argv.push_back(t.c_str());
  return argv;
}

// The ten arguments as a map, null standing for std::nullopt.
ConfigMap describe(const ConvertModelArgs& a) {
  auto text = [](const std::optional<std::string>& s) {
    return s ? Value(*s) : Value();
  };
  // Comparing whole maps covers the fields a case does not mention, so an argument that is set by
  // mistake fails the test as well.
  return {{"config_path", text(a.config_path)},
          {"target_platform", text(a.target_platform)},
          {"out_path", text(a.out_path)},
          {"model_name", text(a.model_name)},
          {"eval_perf_memory", a.eval_perf_memory},
          {"accuracy_analysis", a.accuracy_analysis},
          {"verbose", a.verbose},
          {"set_input_size_list_str", a.set_input_size_list_str},
          {"set_configs", a.set_configs},
          {"device_id", a.device_id}};
}

// Each case adds its extra tokens to the same required options and lists just the arguments that
// should differ from null.
TEST(EntryTest, OptionsBecomeConvertModelArguments) {
  const std::vector<std::string> required = {"-i", "m.yml", "-o", "out",
                                             "-t", "qx7200"};
  struct Case {
    std::vector<std::string> extra;  // tokens after the required ones
    ConfigMap set;                   // arguments that are not null
  };
  const Case cases[] = {
      // Absent options arrive as null, not as their help-text defaults.
      {{}, {}},
      {{"-e", "-v"}, {{"eval_perf_memory", true}, {"verbose", true}}},
      {{"-d"}, {{"device_id", true}}},
      {{"-d", "-e"}, {{"device_id", true}, {"eval_perf_memory", true}}},
      {{"-d", "0123abc"}, {{"device_id", "0123abc"}}},
      {{"-a", "xx1.jpg xx2.jpg"}, {{"accuracy_analysis", "xx1.jpg xx2.jpg"}}},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    ArgumentParser parser("Convert Models", test_context(&out));
    declare_zorv_convert_options(parser);
    std::vector<std::string> tokens = required;
    tokens.insert(tokens.end(), c.extra.begin(), c.extra.end());
    std::vector<const char*> argv = argv_of(tokens);

    // The nulls set below replace whatever defaults a fresh ConvertModelArgs holds for these
    // three, because the entry fills them from the parse result.
    ConfigMap want = describe(ConvertModelArgs{});
    want.set("config_path", "m.yml");
    want.set("out_path", "out");
    want.set("target_platform", "qx7200");
    want.set("eval_perf_memory", nullptr);
    want.set("accuracy_analysis", nullptr);
    want.set("verbose", nullptr);
    // Applied last, so that a case's own values win over the nulls above.
    for (const auto& [key, value] : c.set) want.set(key, value);

    EXPECT_EQ(describe(convert_model_args(parser.parse_args(
                  static_cast<int>(argv.size()), argv.data()))),
              want)
        << testing::PrintToString(c.extra);
  }
}

// Keeps the output stream and the toolkit record as members, so a test can inspect them after the
// entry has returned or asked to exit.
class RunTest : public ::testing::Test {
 protected:
  // Runs the entry; returns its result, or the exit status as a negative
  // number minus one (so exit 0 is -1 and exit 1 is -2).
  int run(const std::vector<std::string>& tokens) {
    std::vector<const char*> argv = argv_of(tokens);
    try {
      return run_zorv_convert(static_cast<int>(argv.size()), argv.data(),
                              test_context(&out_, recording_factory(&rec_)));
    } catch (const ExitCalled& e) {
      // The entry itself returns 0 or 1, so a negative result shows that the run ended through the
      // context's exit instead.
      return -1 - e.status;
    }
  }

  ScopedTempDir tmp_;
  std::ostringstream out_;
  ZorvRecord rec_;
};

TEST_F(RunTest, CommandLineErrorsEndBeforeAnyConversion) {
  struct Case {
    std::vector<std::string> tokens;
    std::string line;  // written before the help text; "" for none
    int status;
  };
  // An empty command line counts as a help request and exits with 0. The long name "--input" is
  // rejected as a token, although the parse result uses it as a key.
  const Case cases[] = {
      {{}, "", 0},
      {{"-h"}, "", 0},
      {{"--input", "m.yml", "-o", "out", "-t", "qx7200"},
       "Error: Unknown argument '--input'", 1},
      {{"-i", "m.yml", "-o", "out"},
       "Error: Missing required argument '-t'", 1},
  };
  for (const Case& c : cases) {
    // The stream is shared by the cases, so it is emptied to let the exact comparison below see
    // one run's text.
    out_.str("");
    EXPECT_EQ(run(c.tokens), -1 - c.status);
    EXPECT_EQ(out_.str(), c.line.empty() ? kHelp : c.line + "\n" + kHelp);
  }
  // The record is not cleared between cases, so one check after the loop covers them all.
  EXPECT_THAT(rec_.calls, ElementsAre());
}

TEST_F(RunTest, ValuesReachTheConversion) {
  std::string cfg = tmp_.write("m.yml",
                               "models:\n"
                               "  name: net\n"
                               "  platform: onnx\n"
                               "  model_file_path: net.onnx\n"
                               "  quantize: false\n"
                               "  configs:\n"
                               "    channel_mean_value: 0 0 0 255\n")
                        .string();
  // The directory is not created here; the export phase has to make it.
  std::string out_dir = (tmp_.path() / "out").string();

  EXPECT_EQ(run({"-i", cfg, "-o", out_dir, "-t", "qx7200", "-v"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("  config_path=" + cfg + "\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  out_path=" + out_dir + "\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  target_platform=qx7200\n"));
  // A single element means the toolkit was created once, and its value shows that -v reached it.
  EXPECT_THAT(rec_.created_verbose, ElementsAre(true));
}

TEST_F(RunTest, ReturnsOneWhenTheConversionFails) {
  std::string missing = (tmp_.path() / "none.yml").string();
  // A result of 1 is the conversion's -1 after mapping; an exit with status 1 would have given -2.
  EXPECT_EQ(run({"-i", missing, "-o", "out", "-t", "qx7200"}), 1);
  EXPECT_EQ(out_.str(), "model config " + missing + " not exist!\n");
}

}  // namespace
}  // namespace zorv::api::zorv_convert
