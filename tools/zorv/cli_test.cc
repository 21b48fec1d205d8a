// The program's command line end to end in the process, with doubles for
// model files, runtimes, the demo generator and the clock.
#include "tools/zorv/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/npy.h"
#include "common/scoped_temp_dir.h"

namespace zorv::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sections: the names `header` lists, with the bytes `sections` holds.
class FakeSource : public model_file::ModelSource {
 public:
  // Takes both by value, so each source keeps a snapshot of the test's header and sections as they
  // stood when it was opened.
  FakeSource(model_file::Header header,
             std::map<std::string, std::string, std::less<>> sections)
      : header_(std::move(header)), sections_(std::move(sections)) {}
  const model_file::Header& header() const override { return header_; }
  // The header and the map are independent: a name the header lists is found here only if the test
  // also filled the map, so a test that reads section contents must set both.
  std::string section(std::string_view name) const override {
    const auto it = sections_.find(name);
    if (it == sections_.end()) throw Error("no section " + std::string(name));
    return it->second;
  }
  bool has_section(std::string_view name) const override {
    return sections_.find(name) != sections_.end();
  }

 private:
  model_file::Header header_;
  // The transparent comparator std::less<> lets find() take a string_view directly, without
  // building a std::string for each lookup.
  std::map<std::string, std::string, std::less<>> sections_;
};

// Returns `outputs` for every run and records what it was given.
class FakeRuntime : public runtime::Runtime {
 public:
  // Stores a reference to `header` and the bare pointer `runs`, so the source that owns the header
  // and the fixture's vector must both outlive this runtime.
  FakeRuntime(const model_file::Header& header, std::vector<NdArray> outputs,
              bool quantized, std::vector<std::vector<NdArray>>* runs)
      : header_(header), outputs_(std::move(outputs)), quantized_(quantized),
        runs_(runs) {}
  const model_file::Header& header() const override { return header_; }
  bool quantized() const override { return quantized_; }
  // Adds one entry per call, so runs[r][i] is input i of run r, warm-up runs included. The inputs
  // have no effect on the result, which lets a test fix the outputs beforehand.
  std::vector<NdArray> run(std::span<const NdArray> inputs) override {
    runs_->emplace_back(inputs.begin(), inputs.end());
    return outputs_;
  }
  // Records nothing and gives no arrays, so a command that relied on run_all() would leave `runs`
  // empty.
  std::vector<runtime::NamedArray> run_all(std::span<const NdArray>) override {
    return {};
  }

 private:
  const model_file::Header& header_;
  std::vector<NdArray> outputs_;
  bool quantized_;
  std::vector<std::vector<NdArray>>* runs_;
};

// A float model with one image input and three class scores. Mean 0 and std 255 map pixels 0 to
// 255 onto 0 to 1; the tests of the normalisation warning and of the random bench inputs depend on
// these two numbers.
model_file::Header classifier_header() {
  model_file::Header h;
  h.framework = "onnx";
  h.target = "qx7200";
  h.settings = {{"quantized_dtype", "asymmetric_quantized-8"}, {"optimization_level", 3}};
  h.dataset = "/data/dataset.txt";
  h.preprocess = {{.mean = {0, 0, 0}, .std = {255, 255, 255}}};
  h.inputs = {{.name = "input", .shape = {1, 3, 8, 8}, .layout = "NCHW"}};
  h.outputs = {{.name = "prob", .shape = {1, 3}, .layout = "NC"}};
  return h;
}

// Counts newline characters, so a last line without its newline is not counted. A result of 1 for
// an error text therefore also shows that the message ends its line.
long lines(const std::string& text) {
  return std::count(text.begin(), text.end(), '\n');
}

class ZorvCliTest : public ::testing::Test {
 protected:
  // Wires every outside effect to a double. The lambdas capture `this` and read header, sections
  // and outputs when they are called, so a test can change those members at any point before it
  // calls zorv().
  ZorvCliTest() {
    model = tmp.write("m.zorv", "model bytes");
    env.out = &out;
    env.err = &err;
    env.open_model = [this](const std::filesystem::path& path) {
      // Recorded before the path is checked, so `opened` also holds attempts that fail. An empty
      // `opened` thus proves that no model file was even tried.
      opened.push_back(path.string());
      if (path != model) throw Error(path.string() + ": not a model file");
      return std::make_unique<FakeSource>(header, sections);
    };
    // The runtime reports itself quantised only if the model is quantised and the options ask for
    // it, so the same model can serve as both its int8 and its float graph.
    env.open_runtime = [this](const model_file::ModelSource& source,
                              const runtime::OpenOptions& options) {
      runtime_options.push_back(options);
      return std::make_unique<FakeRuntime>(
          source.header(), outputs, header.do_quantization && options.quantized,
          &runs);
    };
    // The file's contents are not read: any name but broken.jpg gives an array of the requested
    // height and width with 3 channels. That is why the few bytes written to cat.jpg are enough.
    env.load_image = [](const std::filesystem::path& path, int h, int w) {
      if (path.filename() == "broken.jpg") {
        throw Error(path.string() + ": cannot be decoded as an image");
      }
      return NdArray(DType::kUInt8, {h, w, 3});
    };
    // Logs the model path and the whole configuration as one string, so a test can check both at
    // once. The folder has to be made here because the demo command afterwards puts the model file
    // into it.
    env.gen_demo = [this](const std::filesystem::path& m, const ConfigMap& cfg) {
      demo_calls.push_back(m.string() + " " + text_form(Value(cfg)));
      std::filesystem::create_directories(
          std::filesystem::path(cfg.at("path").as_text()) / "zorv_deploy_demo");
    };
    env.export_onnx = [this](const std::filesystem::path& m,
                             const std::filesystem::path& o,
                             const std::string& format,
                             const std::string& activations) {
      export_calls.push_back(m.string() + " " + o.string() + " " + format +
                             " " + activations);
      return std::string("int8 graph");
    };
    // Each reading moves the time on by 1 ms and nothing else does, so a measured duration is the
    // number of readings between its two ends. One more or one fewer call of now() in the bench
    // code changes the expected figures.
    env.now = [this] { return clock += 0.001; };
    // Has the shape of the model's input in its own NCHW layout, so it is a valid input for any
    // test that leaves the header's shape alone.
    save_npy(tmp.path() / "in.npy", NdArray(DType::kFloat32, {1, 3, 8, 8}));
    tmp.write("cat.jpg", "jpeg bytes");
    tmp.write("broken.jpg", "not an image");
  }

  // Runs the program as main() would and returns its exit status. The program name must be
  // inserted before the pointers are collected, since inserting can move the strings. The pointers
  // stay valid because `args` lives until the call returns. Output piles up in `out` and `err`
  // over several calls unless the test clears them.
  int zorv(std::vector<std::string> args) {
    args.insert(args.begin(), "zorv");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return zorv_main(static_cast<int>(argv.size()), argv.data(), env);
  }

  std::string path(const std::string& relative) const {
    return (tmp.path() / relative).string();
  }

  // Declared first, so it exists before the members that follow and is destroyed after them.
  ScopedTempDir tmp;
  std::filesystem::path model;
  model_file::Header header = classifier_header();
  std::map<std::string, std::string, std::less<>> sections;
  // What every fake run returns. Tests save the same array as a reference to get a comparison that
  // passes, or a changed copy to get one that fails.
  std::vector<NdArray> outputs = {NdArray::from<float>({1, 3}, {0.1f, 0.2f, 0.7f})};
  std::ostringstream out, err;
  Env env;
  std::vector<std::string> opened;
  std::vector<runtime::OpenOptions> runtime_options;
  std::vector<std::vector<NdArray>> runs;
  std::vector<std::string> demo_calls;
  std::vector<std::string> export_calls;
  double clock = 0;
};

// Checks the whole text, so any change of wording, order or number format shows up here. Settings
// and tensors are expected in alphabetical order, whatever order the header gives them in.
TEST_F(ZorvCliTest, InspectPrintsTheHeader) {
  header.do_quantization = true;
  // Covers both forms a tensor's figures can take: an entry with a name in the "tensors" list, and
  // a key of its own such as "extra", which has no zero point and must print without one. The
  // float_nodes list is shown apart, as "kept float".
  header.quantization = {
      {"tensors", {{{"name", "input"}, {"scale", 0.0039}, {"zero_point", 0}}}},
      {"float_nodes", {"score_head", "/layer4/Conv"}},
      {"extra", {{"scale", 0.5}}}};
  // The `sections` map stays empty here, so the printed sizes can only come from the header: 1234
  // becomes 1.2 kB, while 567 stays in bytes.
  header.sections = {{.name = "model", .size = 1234},
                     {.name = "quantized_model", .size = 567}};
  EXPECT_EQ(zorv({"inspect", model.string()}), 0);
  EXPECT_EQ(out.str(),
            "model file: " + model.string() + "\n"
            "framework: onnx\n"
            "target: qx7200\n"
            "quantized: yes\n"
            "dataset: /data/dataset.txt\n"
            "settings:\n"
            "  optimization_level: 3\n"
            "  quantized_dtype: asymmetric_quantized-8\n"
            "inputs:\n"
            "  input: float32 [1, 3, 8, 8] NCHW, mean [0.0,0.0,0.0], std "
            "[255.0,255.0,255.0], RGB to BGR no\n"
            "outputs:\n"
            "  prob: float32 [1, 3] NC\n"
            "sections:\n"
            "  model: 1.2 kB\n"
            "  quantized_model: 567 bytes\n"
            "kept float: score_head /layer4/Conv\n"
            "quantization:\n"
            "  extra: scale 0.5\n"
            "  input: scale 0.0039 zero_point 0\n");
  EXPECT_EQ(err.str(), "");
  // Inspecting must work from the header alone, without loading a graph.
  EXPECT_TRUE(runtime_options.empty());
}

TEST_F(ZorvCliTest, InspectJsonIsOneObject) {
  EXPECT_EQ(zorv({"inspect", model.string(), "--json"}), 0);
  // parse() throws on trailing text, so this also fails if anything besides the one object is
  // printed.
  const nlohmann::json j = nlohmann::json::parse(out.str());
  EXPECT_EQ(j["framework"], "onnx");
  EXPECT_EQ(j["quantized"], false);
  EXPECT_EQ(j["inputs"][0]["shape"], nlohmann::json({1, 3, 8, 8}));
  EXPECT_EQ(j["inputs"][0]["std"], nlohmann::json({255.0, 255.0, 255.0}));
  EXPECT_EQ(j["outputs"][0]["name"], "prob");
  EXPECT_EQ(j["outputs"][0]["dtype"], "float32");
}

// The reference is the very array the fake runtime returns, which gives cosine 1 and error 0. One
// call covers the output file, the comparison text and the JSON report.
TEST_F(ZorvCliTest, RunWritesOutputsAndPassesTheComparison) {
  std::filesystem::create_directories(tmp.path() / "golden");
  save_npy(tmp.path() / "golden" / "prob.npy", outputs[0]);
  EXPECT_EQ(zorv({"run", model.string(), path("in.npy"), "-o", path("out"),
                  "--compare", path("golden"), "--json", path("report.json"),
                  "--header"}),
            0)
      << err.str();
  EXPECT_EQ(load_npy(tmp.path() / "out" / "prob.npy"), outputs[0]);
  ASSERT_EQ(runs.size(), 1u);
  // The file holds [1, 3, 8, 8], but the runtime receives the channels last: the command
  // transposes an NCHW input before it runs the model.
  EXPECT_EQ(runs[0][0].shape(), (std::vector<int64_t>{1, 8, 8, 3}));
  // No tolerance was given on the command line, so this also fixes the default values.
  EXPECT_THAT(out.str(), HasSubstr("compare with " + path("golden") +
                                   " (rtol 0.001, atol 1e-05)\n"
                                   "prob: cosine 1.000000, max abs error 0, "
                                   "allclose yes: PASS\nall outputs match\n"));
  std::ifstream report(tmp.path() / "report.json");
  const nlohmann::json j = nlohmann::json::parse(report);
  EXPECT_EQ(j["comparison"]["passed"], true);
  EXPECT_EQ(j["outputs"][0]["file"], path("out/prob.npy"));
  EXPECT_EQ(j["model"], model.string());
  EXPECT_EQ(j["header"]["framework"], "onnx");

  // Without --header the report names the model file only.
  EXPECT_EQ(zorv({"run", model.string(), path("in.npy"), "-o", path("out"),
                  "--json", path("small.json")}),
            0);
  std::ifstream small(tmp.path() / "small.json");
  EXPECT_FALSE(nlohmann::json::parse(small).contains("header"));
}

TEST_F(ZorvCliTest, RunListRunsEverySampleIntoItsOwnFolder) {
  save_npy(tmp.path() / "b.npy", NdArray(DType::kFloat32, {1, 3, 8, 8}));
  tmp.write("list.txt", "in.npy\n\ncat.jpg\nb.npy\n");
  std::filesystem::create_directories(tmp.path() / "golden" / "1");
  save_npy(tmp.path() / "golden" / "1" / "prob.npy", outputs[0]);
  EXPECT_EQ(zorv({"run", model.string(), "--list", path("list.txt"), "-o",
                  path("out"), "--json", path("report.json")}),
            0)
      << err.str();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runtime_options.size(), 1u);  // one runtime for every sample
  // An image arrives as height, width and channels without a batch axis, unlike the array from an
  // .npy file.
  EXPECT_EQ(runs[1][0].shape(), (std::vector<int64_t>{8, 8, 3}));
  for (const char* k : {"0", "1", "2"}) {
    EXPECT_EQ(load_npy(tmp.path() / "out" / k / "prob.npy"), outputs[0]);
  }
  EXPECT_THAT(out.str(), HasSubstr("sample 1 (" + path("list.txt") + ":3)\n"));
  std::ifstream report(tmp.path() / "report.json");
  const nlohmann::json j = nlohmann::json::parse(report);
  ASSERT_EQ(j["samples"].size(), 3u);
  EXPECT_EQ(j["samples"][2]["line"], 4);
  EXPECT_EQ(j["samples"][2]["outputs"][0]["file"], path("out/2/prob.npy"));

  // A sample that fails names its line.
  tmp.write("list.txt", "in.npy\ngone.jpg\n");
  // The message must carry both the list's line and the image's full path, since either alone
  // would leave the user searching.
  EXPECT_EQ(zorv({"run", model.string(), "--list", path("list.txt"), "-o",
                  path("out")}),
            1);
  EXPECT_THAT(err.str(), HasSubstr("zorv: error: " + path("list.txt") + ":2: " +
                                   path("gone.jpg") + ": no such image file"));
}

TEST_F(ZorvCliTest, RunWarnsAboutInputsNormalisedAlreadyUnlessRaw) {
  // The model divides by 255; values within a few units of 0 look
  // normalised already.
  NdArray normalised = NdArray::from<float>({1, 3, 1, 1}, {-2.1f, 0.3f, 1.7f});
  // One pixel is enough for the check and keeps the input to three values that can be read at a
  // glance. The largest distance from 0 is 2.1, inside the limit of 5.
  header.inputs[0].shape = {1, 3, 1, 1};
  save_npy(tmp.path() / "norm.npy", normalised);
  EXPECT_EQ(zorv({"run", model.string(), path("norm.npy"), "-o", path("out")}), 0);
  EXPECT_EQ(err.str(), "zorv: warning: " + path("norm.npy") +
                           ": input 'input': every value lies within 5 of 0 "
                           "while the model divides by std 255: it looks "
                           "normalised already and would be normalised again; "
                           "give --raw if it is\n");
  // --raw must do two things: silence the warning and reach the runtime, so that no preprocessing
  // is applied. back() is the most recent of the runtimes opened so far.
  EXPECT_FALSE(runtime_options.back().raw);
  err.str("");
  EXPECT_EQ(zorv({"run", model.string(), path("norm.npy"), "-o", path("out"),
                  "--raw"}),
            0);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(runtime_options.back().raw);
  // Pixel values draw no warning.
  save_npy(tmp.path() / "pixels.npy",
           NdArray::from<float>({1, 3, 1, 1}, {12, 200, 3}));
  // The 3 lies within 5 of 0, but 12 and 200 do not; the warning needs every value to be that
  // small.
  EXPECT_EQ(zorv({"run", model.string(), path("pixels.npy"), "-o", path("out")}), 0);
  EXPECT_EQ(err.str(), "");
}

// The last score is 0.7 against a reference of 0.6. The defaults allow 0.00001 + 0.001 * 0.6 =
// 0.00061, far less than the error of 0.1. With --atol 0.2 the limit is 0.2006 and the same
// outputs pass.
TEST_F(ZorvCliTest, RunFailsOnAComparisonThatFails) {
  std::filesystem::create_directories(tmp.path() / "golden");
  save_npy(tmp.path() / "golden" / "prob.npy",
           NdArray::from<float>({1, 3}, {0.1f, 0.2f, 0.6f}));
  EXPECT_EQ(zorv({"run", model.string(), path("in.npy"), "-o", path("out"),
                  "--compare", path("golden")}),
            1);
  // A failed comparison is a result, not an error: the report goes to standard output and only the
  // exit status tells it from a pass.
  EXPECT_THAT(out.str(), HasSubstr("prob: cosine"));
  EXPECT_THAT(out.str(), HasSubstr("allclose no: FAIL\noutputs differ\n"));
  out.str("");
  // Wider tolerances given as options let it pass.
  EXPECT_EQ(zorv({"run", model.string(), path("in.npy"), "-o", path("out"),
                  "--compare", path("golden"), "--atol", "0.2"}),
            0);
  EXPECT_THAT(out.str(), HasSubstr("(rtol 0.001, atol 0.2)"));
}

// The model here is not quantised, and run still accepts --float; bench refuses the same
// combination.
TEST_F(ZorvCliTest, RunTakesImagesAndOptions) {
  EXPECT_EQ(zorv({"run", model.string(), path("cat.jpg"), "-o", path("out"),
                  "--threads", "2", "--float"}),
            0)
      << err.str();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][0].shape(), (std::vector<int64_t>{8, 8, 3}));
  ASSERT_EQ(runtime_options.size(), 1u);
  EXPECT_EQ(runtime_options[0].threads, 2);
  EXPECT_FALSE(runtime_options[0].quantized);
}

TEST_F(ZorvCliTest, ErrorsAreOneLineNamingTheFile) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The files a.npy and b.npy do not exist, yet the message is about their number: inputs are
  // counted before any is read. In the last case --float is refused because the header describes a
  // float model.
  const std::vector<Case> cases = {
      {{"inspect", path("other.zorv")}, path("other.zorv") + ": not a model file"},
      {{"run", model.string(), path("broken.jpg"), "-o", path("out")},
       path("broken.jpg") + ": cannot be decoded as an image"},
      {{"run", model.string(), path("gone.jpg"), "-o", path("out")},
       path("gone.jpg") + ": no such image file"},
      {{"run", model.string(), path("a.npy"), path("b.npy"), "-o", path("out")},
       "2 input file(s) given, the model has 1 input(s): input"},
      {{"run", model.string(), path("nhwc.npy"), "-o", path("out")},
       path("nhwc.npy") + ": input 'input': shape [1, 8, 8, 3] does not fit "
       "[1, 3, 8, 8] (NCHW), the model's input in its own layout, which .npy "
       "files hold; it looks channel-last (NHWC): transpose it with axes "
       "(0, 3, 1, 2)"},
      {{"bench", model.string(), "--float"},
       model.string() + ": --float compares a quantised model"},
  };
  // Written after the table, which holds only the path, but before the loop that runs the
  // commands.
  save_npy(tmp.path() / "nhwc.npy", NdArray(DType::kFloat32, {1, 8, 8, 3}));
  for (const Case& c : cases) {
    err.str("");
    EXPECT_EQ(zorv(c.args), 1) << c.message;
    EXPECT_THAT(err.str(), StartsWith("zorv: error: " + c.message));
    EXPECT_EQ(lines(err.str()), 1) << err.str();
  }
  // None of the failed runs may leave an output folder behind, so inputs have to be checked before
  // it is created.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "out"));
}

// Status 2 marks a wrong command line, as against 1 for a command that failed. The loop checks the
// common form of the message, the calls after it the exact wording.
TEST_F(ZorvCliTest, UsageErrorsGiveTwoHelpAndVersionZero) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"frobnicate"},
                                             {"inspect"},
                                             {"run", model.string(), path("in.npy")},
                                             {"bench", model.string(), "--iterations", "0"},
                                             {"run", model.string(), "x", "-o", "d", "--rtol", "x"}}) {
    err.str("");
    EXPECT_EQ(zorv(args), 2) << testing::PrintToString(args);
    EXPECT_THAT(err.str(), StartsWith("zorv: usage: "));
    EXPECT_EQ(lines(err.str()), 1) << err.str();
  }
  err.str("");
  EXPECT_EQ(zorv({"run", model.string(), "-o", path("out")}), 2);
  EXPECT_EQ(err.str(),
            "zorv: usage: INPUT or --list is required (see zorv run --help)\n");
  err.str("");
  EXPECT_EQ(zorv({"run", model.string(), path("in.npy"), "--list", path("l.txt"),
                  "-o", path("out")}),
            2);
  EXPECT_EQ(err.str(),
            "zorv: usage: INPUT excludes --list (see zorv run --help)\n");
  err.str("");
  EXPECT_EQ(zorv({"bench", model.string(), "--iterations", "0"}), 2);
  EXPECT_EQ(err.str(),
            "zorv: usage: --iterations: '0' is not a number of at least 1 "
            "(see zorv bench --help)\n");
  EXPECT_EQ(zorv({"--version"}), 0);
  // `out` has not been cleared since the test began, so this exact match also shows that the usage
  // errors printed nothing there.
  EXPECT_EQ(out.str(), std::string("zorv ") + kZorvVersion + "\n");
  out.str("");
  EXPECT_EQ(zorv({"--help"}), 0);
  EXPECT_THAT(out.str(), HasSubstr("inspect"));
  EXPECT_THAT(out.str(), HasSubstr("bench"));
  out.str("");
  EXPECT_EQ(zorv({"run", "--help"}), 0);
  EXPECT_THAT(out.str(), HasSubstr("--compare"));
  EXPECT_THAT(out.str(), HasSubstr("0.001"));
  // Holds for every call in this test: the command line is checked in full before a model file is
  // touched, even where a valid model path was given.
  EXPECT_TRUE(opened.empty());
}

// The fake clock makes every figure exact. The loop's 10 readings (one at the start, two for each
// of 4 runs, one at the end) span 9 ms. Taking off 4 ms of runs leaves 5 ms, or 1250 us per
// iteration, which is 125% of the 1 ms median.
TEST_F(ZorvCliTest, BenchTimesRandomInputsWithinTheInputRange) {
  EXPECT_EQ(zorv({"bench", model.string(), "--warmup", "2", "--iterations", "4",
                  "--threads", "3"}),
            0)
      << err.str();
  // 2 warm-up runs and 4 timed ones: warm-up runs go through the runtime too but are left out of
  // the figures.
  ASSERT_EQ(runs.size(), 6u);
  const NdArray& input = runs[0][0];
  EXPECT_EQ(input.shape(), (std::vector<int64_t>{1, 8, 8, 3}));
  float high = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    EXPECT_GE(input.at<float>(i), 0.f);
    EXPECT_LT(input.at<float>(i), 255.f);
    high = std::max(high, input.at<float>(i));
  }
  // Without this lower bound, inputs between 0 and 1, already divided by std, would pass the range
  // checks above.
  EXPECT_GT(high, 1.f);  // raw pixel values, as the model normalises them
  EXPECT_EQ(runtime_options[0].threads, 3);
  // Each timed run reads the clock twice, 1 ms apart.
  EXPECT_THAT(out.str(), HasSubstr("float latency ms: min 1.000, median 1.000, "
                                   "p90 1.000, p99 1.000, max 1.000\n"));
  EXPECT_THAT(out.str(), HasSubstr("float throughput: 1000.00 inferences/s\n"));
  // The loop reads the clock once more at each end: 9 ms for 4 runs of 1 ms.
  EXPECT_THAT(out.str(), HasSubstr("float bench overhead per iteration: "
                                   "1250.000 us (125.0000% of the median)\n"));
}

// The quantised graph is timed first and the float graph second, each in a runtime of its own.
// Both take 1 ms on the fake clock, so their ratio must be 1.
TEST_F(ZorvCliTest, BenchFloatComparesAQuantisedModelWithItsFloatGraph) {
  header.do_quantization = true;
  EXPECT_EQ(zorv({"bench", model.string(), path("in.npy"), "--iterations", "3",
                  "--float", "--json", path("bench.json")}),
            0)
      << err.str();
  ASSERT_EQ(runtime_options.size(), 2u);
  EXPECT_TRUE(runtime_options[0].quantized);
  EXPECT_FALSE(runtime_options[1].quantized);
  EXPECT_THAT(out.str(), HasSubstr("quantized latency ms"));
  EXPECT_THAT(out.str(), HasSubstr("float latency ms"));
  EXPECT_THAT(out.str(), HasSubstr("float median / quantized median: 1.00\n"));

  std::ifstream file(path("bench.json"));
  const nlohmann::json report = nlohmann::json::parse(file);
  EXPECT_EQ(report["model_file"], model.string());
  EXPECT_EQ(report["inputs"], nlohmann::json::array({path("in.npy")}));
  // The input came from a file, so there is no random seed to report.
  EXPECT_FALSE(report.contains("seed"));
  EXPECT_EQ(report["iterations"], 3);
  ASSERT_EQ(report["runs"].size(), 2u);
  EXPECT_EQ(report["runs"][0]["graph"], "quantized");
  EXPECT_EQ(report["runs"][1]["graph"], "float");
  for (const auto& run : report["runs"]) {
    // Compared with a margin because adding 0.001 over and over gathers rounding errors.
    EXPECT_NEAR(run["latency_ms"]["median"].get<double>(), 1.0, 1e-9);
    EXPECT_NEAR(run["throughput_per_s"].get<double>(), 1000.0, 1e-6);
    EXPECT_EQ(run["latencies_ms"].size(), 3u);
  }
  EXPECT_NEAR(report["float_median_over_quantized_median"].get<double>(), 1.0,
              1e-9);
}

// A quantised model with its float graph beside the int8 one.
void make_quantised(model_file::Header& header,
                    std::map<std::string, std::string, std::less<>>& sections) {
  // The sizes match the contents, "float graph" being 11 bytes and "int8 graph" 10. Keep them in
  // step, as the strip test expects to read "model 11 bytes".
  header.do_quantization = true;
  header.sections = {{.name = "model", .size = 11},
                     {.name = "quantized_model", .size = 10}};
  sections = {{"model", "float graph"}, {"quantized_model", "int8 graph"}};
}

TEST_F(ZorvCliTest, DemoGeneratesAndShipsTheLeanModelBesideRunSh) {
  make_quantised(header, sections);
  EXPECT_EQ(zorv({"demo", model.string(), "-o", path("demo"), "--prepare-data"}), 0)
      << err.str();
  EXPECT_THAT(demo_calls,
              ElementsAre(model.string() + " {'path': '" + path("demo") +
                          "', 'prepare_data': True, 'zorv_name': 'm.zorv'}"));
  // The file is opened with the real ModelFile, not the fake source, so this checks that what was
  // written to disk is a readable model file.
  const auto shipped = model_file::ModelFile::open(
      tmp.path() / "demo" / "zorv_deploy_demo" / "m.zorv");
  EXPECT_FALSE(shipped->has_section("model"));
  EXPECT_EQ(shipped->section("quantized_model"), "int8 graph");
  // The lean file's header records which sections were left out, so a reader can tell a stripped
  // model from one that never had them.
  EXPECT_EQ(shipped->header().stripped, std::vector<std::string>{"model"});
  EXPECT_THAT(out.str(), StartsWith("the demo's model file holds the int8 "
                                    "graph alone\ndemo written to "));

  demo_calls.clear();
  // The generator must not have been called: an unreadable model is refused before any demo is
  // made.
  EXPECT_EQ(zorv({"demo", path("other.zorv"), "-o", path("demo2")}), 1);
  EXPECT_TRUE(demo_calls.empty());
}

// Covers both outcomes: a float model is written with all it holds, and a quantised one loses its
// float graph. MatchesRegex has to match the whole text, so the leading .* takes up the temporary
// folder's path.
TEST_F(ZorvCliTest, StripSaysWhatItLeftOut) {
  EXPECT_EQ(zorv({"strip", model.string(), "-o", path("float.zorv")}), 0)
      << err.str();
  EXPECT_THAT(out.str(),
              ::testing::MatchesRegex(
                  "wrote .*float.zorv, [0-9.]+ [a-zB]+: the model has "
                  "no int8 graph and needs all it holds\n"));
  out.str("");
  make_quantised(header, sections);
  EXPECT_EQ(zorv({"strip", model.string(), "-o", path("lean.zorv")}), 0)
      << err.str();
  EXPECT_THAT(out.str(),
              ::testing::MatchesRegex("wrote .*lean.zorv, [0-9.]+ [a-zB]+: the "
                                      "int8 graph alone; left out: model 11 "
                                      "bytes\n"));
  EXPECT_EQ(zorv({"strip", path("missing.zorv"), "-o", path("x.zorv")}), 1);
  // A failed strip must not leave an output file that could be taken for a model.
  EXPECT_FALSE(std::filesystem::exists(path("x.zorv")));
}

TEST_F(ZorvCliTest, ExportOnnxPassesItsChoicesAndRefusesOthers) {
  EXPECT_EQ(zorv({"export-onnx", model.string(), "-o", path("m.onnx")}), 0);
  EXPECT_EQ(zorv({"export-onnx", model.string(), "-o", path("q.onnx"),
                  "--format", "qoperator", "--activations", "s8"}),
            0);
  // The first call gives neither option and shows the defaults, qdq and u8; the second shows that
  // given values are passed on unchanged.
  EXPECT_THAT(export_calls,
              ElementsAre(model.string() + " " + path("m.onnx") + " qdq u8",
                          model.string() + " " + path("q.onnx") +
                              " qoperator s8"));
  EXPECT_THAT(out.str(), StartsWith(path("m.onnx") + " written: int8 graph\n"));
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--format", "qdqq"},
        std::vector<std::string>{"--activations", "u16"}}) {
    std::vector<std::string> args = {"export-onnx", model.string(), "-o",
                                     path("x.onnx")};
    args.insert(args.end(), bad.begin(), bad.end());
    // An unknown value counts as a usage error, so the status is 2, and the message has to repeat
    // the value refused.
    EXPECT_EQ(zorv(args), 2) << bad[1];
    EXPECT_THAT(err.str(), HasSubstr(bad[1]));
  }
  // A file that is no model file is refused before the exporter is loaded.
  EXPECT_EQ(zorv({"export-onnx", path("in.npy"), "-o", path("x.onnx")}), 1);
  // Still the two calls from the start of the test, so neither the refused options nor the wrong
  // file reached the exporter.
  EXPECT_EQ(export_calls.size(), 2u);
}

}  // namespace
}  // namespace zorv::tools
