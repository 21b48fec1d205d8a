// Accuracy over a dataset: the figures against numpy's, and `zorv eval`
// (and the cosine verdict of `zorv run --compare`) end to end in the
// process, with doubles for the model file and the runtimes.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/npy.h"
#include "common/scoped_temp_dir.h"
#include "tools/zorv/cli.h"
#include "tools/zorv/eval_stats.h"

namespace zorv::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Four samples of a seven-class output: the model's scores and the
// reference's. Sample 1 disagrees on top-1 only; sample 2 ranks the
// reference's class sixth; in sample 3 the reference ties its two highest
// (the first counts) and the model prefers the second.
const std::vector<std::vector<float>> kModel = {
    {0.12f, 0.85f, 0.3f, 0.25f, 0.0f, 0.38f, 0.0f},
    {0.72f, 0.65f, 0.1f, 0.2f, 0.3f, 0.0f, 0.1f},
    {0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 0.05f, 0.1f},
    {0.4f, 0.45f, 0, 0, 0, 0, 0}};
// Row s belongs to row s of kModel. The reference's highest classes are 1, 1, 6 and 0 and the
// model's are 1, 0, 4 and 1, so only sample 0 agrees on top-1.
const std::vector<std::vector<float>> kReference = {
    {0.1f, 0.9f, 0.3f, 0.2f, 0.0f, 0.4f, 0.05f},
    {0.6f, 0.7f, 0.1f, 0.2f, 0.3f, 0.0f, 0.1f},
    {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.9f},
    {0.5f, 0.5f, 0.1f, 0, 0, 0, 0}};

// numpy on the float32 arrays above, in float64:
//   cos = [a @ r / norm(a) / norm(r) for a, r in zip(A, R)]
//   10 * log10((R**2).sum() / ((A - R)**2).sum()), abs(A - R).max()
//   mean(A.argmax(1) == R.argmax(1))
//   mean([(a > a[r.argmax()]).sum() < 5 for a, r in zip(A, R)])
const std::vector<double> kCosines = {0.99680321922596, 0.9928560466169408,
                                      0.4901395118126929, 0.9884389187220417};
// The plain average of the four values in kCosines: 3.468238 / 4.
constexpr double kMeanCosine = 0.867059424094409;
// Both sums run over all 28 elements before the one division, so this is not an average of
// per-sample decibels.
constexpr double kSqnrDb = 2.6970143395340203;
constexpr double kMaxAbs = 0.799999974668026;
constexpr double kTop1 = 0.25;
// Sample 2 is the miss: the model gives class 6 the score 0.1, and five scores (0.5 to 0.9) lie
// above it, where at most four may. In sample 1 just 0.72 is above 0.65, so it counts.
constexpr double kTop5 = 0.75;

// Callers pass a shape whose element count equals the number of values.
NdArray row(const std::vector<float>& values, std::vector<int64_t> shape) {
  return NdArray::from<float>(std::move(shape), values);
}

TEST(OutputAccuracyTest, FiguresMatchNumpy) {
  OutputAccuracy a("prob");
  for (size_t s = 0; s < kModel.size(); ++s) {
    // A float64 reference, as numpy writes by default, is taken as well.
    const NdArray reference = row(kReference[s], {1, 7});
    // Widening a float to double is exact, so the float64 reference holds the very same numbers
    // and one set of expected figures serves both element types. Even samples use float32, odd
    // ones float64.
    std::vector<double> wide(kReference[s].begin(), kReference[s].end());
    a.add(row(kModel[s], {1, 7}),
          s % 2 == 0 ? reference : NdArray::from<double>({1, 7}, wide));
  }
  ASSERT_EQ(a.samples(), 4u);
  for (size_t s = 0; s < kCosines.size(); ++s) {
    EXPECT_NEAR(a.cosines()[s], kCosines[s], 1e-12) << s;
  }
  EXPECT_NEAR(a.mean_cosine(), kMeanCosine, 1e-12);
  EXPECT_NEAR(a.min_cosine(), kCosines[2], 1e-12);
  EXPECT_EQ(a.worst_sample(), 2u);
  EXPECT_NEAR(a.sqnr_db(), kSqnrDb, 1e-9);
  EXPECT_NEAR(a.max_abs_error(), kMaxAbs, 1e-12);
  EXPECT_TRUE(a.classifier());
  // Shares of four samples are quarters, which a double holds exactly, so these two are compared
  // without a tolerance.
  EXPECT_EQ(a.top1_agreement(), kTop1);
  EXPECT_EQ(a.top5_agreement(), kTop5);
}

TEST(OutputAccuracyTest, ClassScoresAreVectorsOfAtLeastTwo) {
  // The rejected shapes each miss the rule in another way: {1} and {1, 1} have one class, {2, 7} a
  // first dimension other than 1, {1, 7, 1} a third dimension and {} none at all.
  const std::vector<std::pair<std::vector<int64_t>, bool>> cases = {
      {{2}, true}, {{1, 2}, true}, {{1, 7}, true},  {{1}, false},
      {{1, 1}, false}, {{2, 7}, false}, {{1, 7, 1}, false}, {{}, false}};
  for (const auto& [shape, scores] : cases) {
    OutputAccuracy a("out");
    // The same array is output and reference, as only its shape matters to classifier().
    NdArray array(DType::kFloat32, shape);
    a.add(array, array);
    EXPECT_EQ(a.classifier(), scores) << shape_text(shape);
  }
}

TEST(OutputAccuracyTest, EdgeCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  {
    // Equal outputs, infinities included, and two all-zero ones: no noise.
    OutputAccuracy a("out");
    // In floating point inf - inf is NaN, so equal infinities have to count as a difference of 0.
    // A plain subtraction would turn both the noise and the largest error into NaN.
    a.add(row({1, inf}, {2}), row({1, inf}, {2}));
    a.add(row({0, 0}, {2}), row({0, 0}, {2}));
    EXPECT_EQ(a.sqnr_db(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(a.max_abs_error(), 0);
    // The all-zero pair would be 0 / 0 by the formula and is defined as 1.
    EXPECT_EQ(a.cosines()[1], 1);
  }
  {
    // A NaN is the worst sample and spoils the mean, the minimum and the
    // largest error, and a NaN score never agrees.
    OutputAccuracy a("out");
    a.add(row({1, 2, 3}, {3}), row({1, 2, 4}, {3}));
    // The NaN sample stands between two ordinary ones, so that it has to win over an earlier
    // figure and survive a later one. Comparisons with NaN are false, and a simple running minimum
    // can lose it.
    a.add(row({1, 2, nan}, {3}), row({1, 2, 3}, {3}));
    a.add(row({1, 2, 5}, {3}), row({1, 2, 3}, {3}));
    EXPECT_TRUE(std::isnan(a.mean_cosine()));
    EXPECT_TRUE(std::isnan(a.min_cosine()));
    EXPECT_EQ(a.worst_sample(), 1u);
    EXPECT_TRUE(std::isnan(a.max_abs_error()));
    // With three classes fewer than five scores can be above any score, so samples 0 and 2 agree.
    // In sample 1 the reference's class is 2, where the model's score is NaN, and that counts as a
    // miss: 2 of 3.
    EXPECT_NEAR(a.top5_agreement(), 2.0 / 3, 1e-12);
    // An all-zero output against a non-zero reference.
    OutputAccuracy zero("out");
    // Signal is 1 and noise is (0 - 1)^2 = 1, so the ratio is 1 and its logarithm 0 dB.
    zero.add(row({0, 0}, {2}), row({1, 0}, {2}));
    EXPECT_EQ(zero.cosines()[0], 0);
    EXPECT_EQ(zero.sqnr_db(), 0);
  }
  {
    OutputAccuracy a("out");
    // Both arrays hold two elements, yet they are refused: shapes must be equal, not merely equal
    // in size.
    EXPECT_THAT([&] { a.add(row({1, 2}, {1, 2}), row({1, 2}, {2})); },
                ::testing::ThrowsMessage<Error>(
                    "shape [1, 2] differs from the reference's [2]"));
    EXPECT_EQ(a.samples(), 0u);
  }
}

class FakeSource : public model_file::ModelSource {
 public:
  // Owns its copy of the header. The runtime opened from this source refers to that copy, so the
  // source has to outlive the runtime.
  explicit FakeSource(model_file::Header header) : header_(std::move(header)) {}
  const model_file::Header& header() const override { return header_; }
  std::string section(std::string_view name) const override {
    // The fakes need the header alone, so a command that reads a section's bytes fails here at
    // once.
    throw Error("no section " + std::string(name));
  }
  bool has_section(std::string_view) const override { return false; }

 private:
  model_file::Header header_;
};

// Its input is a [2, 7] array: row 0 holds the float graph's scores, row 1
// the quantised graph's. Output "prob" [1, 7] gives that row, "feat"
// [3, 1] its first three values.
class FakeRuntime : public runtime::Runtime {
 public:
  FakeRuntime(const model_file::Header& header, bool quantized)
      : header_(header), quantized_(quantized) {}
  const model_file::Header& header() const override { return header_; }
  bool quantized() const override { return quantized_; }
  std::vector<NdArray> run(std::span<const NdArray> inputs) override {
    const NdArray& x = inputs[0];
    // The same wording reaches the user through the command when an array of another shape gets
    // this far.
    if (x.shape() != std::vector<int64_t>{2, 7}) {
      throw Error("input 'x' has shape " + shape_text(x.shape()) +
                  ", the model takes [2, 7]");
    }
    std::vector<float> values;
    for (size_t i = 0; i < 7; ++i) {
      // The index is flat, row after row: for the quantised graph i = 3 reads element 10, which is
      // row 1, column 3.
      values.push_back(x.at<float>((quantized_ ? 7 : 0) + i));
    }
    // The order is that of header.outputs in the fixture, "prob" and then "feat", since names are
    // matched to arrays by position.
    return {row(values, {1, 7}),
            row({values[0], values[1], values[2]}, {3, 1})};
  }
  std::vector<runtime::NamedArray> run_all(std::span<const NdArray>) override {
    return {};
  }

 private:
  const model_file::Header& header_;
  bool quantized_;
};

// Counts newlines, so a message that ends in one and has no other gives 1.
long lines(const std::string& text) {
  return std::count(text.begin(), text.end(), '\n');
}

// Runs the whole program in the process through zorv_main, with an Env whose streams, clock and
// openers are under the test's control. Each test starts with a fresh folder holding a model file,
// a dataset list, four samples and reference outputs for them.
class ZorvEvalTest : public ::testing::Test {
 protected:
  ZorvEvalTest() {
    // The content is never parsed; open_model below goes by the path alone.
    model = tmp.write("m.zorv", "model bytes");
    header.do_quantization = true;
    header.inputs = {{.name = "x", .shape = {2, 7}, .layout = "NC"}};
    header.outputs = {{.name = "prob", .shape = {1, 7}, .layout = "NC"},
                      {.name = "feat", .shape = {3, 1}, .layout = "NC"}};
    env.out = &out;
    env.err = &err;
    // The header is copied when the command opens the model, so a test can change `header` up to
    // its call of zorv().
    env.open_model = [this](const std::filesystem::path& path) {
      if (path != model) throw Error(path.string() + ": not a model file");
      return std::make_unique<FakeSource>(header);
    };
    env.open_runtime = [this](const model_file::ModelSource& source,
                              const runtime::OpenOptions& options) {
      // Recorded in the order of opening, which lets a test tell the run under test from the
      // reference run.
      runtime_options.push_back(options);
      // As with a real model, asking for the quantised graph has an effect only when the file
      // holds one.
      return std::make_unique<FakeRuntime>(
          source.header(),
          source.header().do_quantization && options.quantized);
    };
    env.load_image = [](const std::filesystem::path&, int h, int w) {
      return NdArray(DType::kUInt8, {h, w, 3});
    };
    // A clock that stands still makes every measured time 0.
    env.now = [] { return 0.0; };
    // The samples, on lines 1, 2, 4 and 5 of the list; in the reference
    // folder numbered 0 to 3. The list names them relative to itself.
    std::filesystem::create_directories(tmp.path() / "data");
    std::string list;
    for (size_t s = 0; s < kModel.size(); ++s) {
      // The reference's scores come first and become row 0, the float graph's answer; the model's
      // follow as row 1, the quantised graph's. Running both graphs on one sample thus reproduces
      // kReference against kModel.
      std::vector<float> x = kReference[s];
      x.insert(x.end(), kModel[s].begin(), kModel[s].end());
      const std::string name = "s" + std::to_string(s) + ".npy";
      save_npy(tmp.path() / "data" / name, row(x, {2, 7}));
      list += name + (s == 1 ? "\n\n" : "\n");
      const std::filesystem::path dir = tmp.path() / "ref" / std::to_string(s);
      std::filesystem::create_directories(dir);
      std::vector<double> wide(kReference[s].begin(), kReference[s].end());
      save_npy(dir / "prob.npy", NdArray::from<double>({1, 7}, wide));
      save_npy(dir / "feat.npy",
               row({kReference[s][0], kReference[s][1], kReference[s][2]},
                   {3, 1}));
    }
    // Written into the samples' own folder, because the names in it are relative to the list.
    dataset = tmp.write("data/list.txt", list).string();
  }

  int zorv(std::vector<std::string> args) {
    args.insert(args.begin(), "zorv");
    // The pointers lead into the strings of `args`, which must not change between here and the end
    // of the call.
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return zorv_main(static_cast<int>(argv.size()), argv.data(), env);
  }

  std::string path(const std::string& relative) const {
    return (tmp.path() / relative).string();
  }

  // Valid after a call given --json with this path; parsing throws when the file is absent or
  // broken, which fails the test.
  nlohmann::json report() const {
    std::ifstream file(tmp.path() / "report.json");
    return nlohmann::json::parse(file);
  }

  ScopedTempDir tmp;
  std::filesystem::path model;
  std::string dataset;
  model_file::Header header;
  std::ostringstream out, err;
  Env env;
  // Grows over all calls of zorv() in one test, so its size tells the number of runtimes opened
  // only after a single call.
  std::vector<runtime::OpenOptions> runtime_options;
};

TEST_F(ZorvEvalTest, FloatReferenceReportsEveryOutput) {
  EXPECT_EQ(zorv({"eval", model.string(), "--dataset", dataset, "--threads",
                  "3", "--json", path("report.json")}),
            0)
      << err.str();
  // Without a reference folder the same model is opened twice, first quantised and then float, and
  // --threads holds for the float one too.
  ASSERT_EQ(runtime_options.size(), 2u);
  EXPECT_TRUE(runtime_options[0].quantized);
  EXPECT_FALSE(runtime_options[1].quantized);
  EXPECT_EQ(runtime_options[1].threads, 3);
  // The worst line is 4 for both outputs, where sample 2 is. For "feat" its cosine is 0.2 /
  // (sqrt(1.1) * sqrt(0.05)) = 0.852803, from (0.5, 0.6, 0.7) against (0, 0.1, 0.2), and each
  // element is off by 0.5.
  EXPECT_EQ(out.str(),
            "model file: " + model.string() +
                " (quantized graph), reference: float graph, dataset: " +
                dataset +
                ", 4 sample(s)\n"
                "output  mean cosine  min cosine  worst line  SQNR dB  "
                "max abs error  top-1   top-5\n"
                "prob    0.867059     0.490140    4           2.70     "
                "0.8            25.00%  75.00%\n"
                "feat    0.958159     0.852803    4           4.68     "
                "0.5            -       -\n");
  EXPECT_EQ(err.str(), "");

  const nlohmann::json j = report();
  EXPECT_EQ(j["reference"], "float");
  EXPECT_EQ(j["quantized_run"], true);
  EXPECT_EQ(j["samples"].size(), 4u);
  EXPECT_EQ(j["samples"][2]["line"], 4);
  // The list says "s2.npy"; the report gives the path resolved against the list's folder.
  EXPECT_EQ(j["samples"][2]["files"][0], path("data/s2.npy"));
  const nlohmann::json& prob = j["outputs"][0];
  EXPECT_EQ(prob["name"], "prob");
  EXPECT_NEAR(prob["mean_cosine"].get<double>(), kMeanCosine, 1e-7);
  EXPECT_NEAR(prob["min_cosine"].get<double>(), kCosines[2], 1e-7);
  EXPECT_EQ(prob["min_cosine_line"], 4);
  EXPECT_NEAR(prob["sqnr_db"].get<double>(), kSqnrDb, 1e-6);
  EXPECT_NEAR(prob["max_abs_error"].get<double>(), kMaxAbs, 1e-7);
  EXPECT_EQ(prob["top1_agreement"], kTop1);
  EXPECT_EQ(prob["top5_agreement"], kTop5);
  EXPECT_EQ(prob["cosines"].size(), 4u);
  // "feat" has shape [3, 1], which is no vector of class scores, so the keys are left out, where
  // the table prints "-".
  EXPECT_FALSE(j["outputs"][1].contains("top1_agreement"));
  // Without --min-cosine there is no verdict to report.
  EXPECT_FALSE(j.contains("passed"));
}

TEST_F(ZorvEvalTest, ReferenceFolderHoldsOneFolderPerSample) {
  header.do_quantization = false;  // a float model against saved outputs
  EXPECT_EQ(zorv({"eval", model.string(), "--dataset", dataset, "--reference",
                  path("ref"), "--json", path("report.json")}),
            0)
      << err.str();
  // The reference comes from files, so no second runtime is opened.
  EXPECT_EQ(runtime_options.size(), 1u);
  EXPECT_THAT(out.str(), HasSubstr("(float graph), reference: " + path("ref")));
  const nlohmann::json j = report();
  EXPECT_EQ(j["reference"], path("ref"));
  // The float graph gives row 0, which is the reference: no noise.
  EXPECT_EQ(j["outputs"][0]["mean_cosine"], 1.0);
  // The ratio is infinite without noise. JSON has no infinity, so the report holds null while the
  // table prints "inf".
  EXPECT_EQ(j["outputs"][0]["sqnr_db"], nullptr);
  EXPECT_EQ(j["outputs"][0]["top1_agreement"], 1.0);
  EXPECT_THAT(out.str(), HasSubstr("prob    1.000000     1.000000    1"
                                   "           inf      0              "
                                   "100.00%  100.00%\n"));
}

TEST_F(ZorvEvalTest, MinCosineGatesOnEachOutputsMean) {
  struct Case {
    std::string gate;
    int status;
    std::string verdict;
  };
  // "prob" has the mean 0.867059 and "feat" 0.958159, so the gates fail none, one and both. The
  // first passes although the lowest cosine of "prob" is 0.490140: the mean is gated, not the
  // minimum.
  const Case cases[] = {
      {"0.85", 0, "every output reaches mean cosine 0.85: PASS\n"},
      {"0.9", 1,
       "prob: mean cosine 0.867059 is below 0.9\n"
       "mean cosine below 0.9 for prob: FAIL\n"},
      {"0.96", 1,
       "prob: mean cosine 0.867059 is below 0.96\n"
       "feat: mean cosine 0.958159 is below 0.96\n"
       "mean cosine below 0.96 for prob, feat: FAIL\n"},
  };
  for (const Case& c : cases) {
    out.str("");
    EXPECT_EQ(zorv({"eval", model.string(), "--dataset", dataset,
                    "--min-cosine", c.gate, "--json", path("report.json")}),
              c.status)
        << err.str();
    // The verdict is the last thing printed, after the table and the line for each output that
    // fell short.
    EXPECT_THAT(out.str(), ::testing::EndsWith(c.verdict));
    const nlohmann::json j = report();
    EXPECT_EQ(j["passed"], c.status == 0);
    EXPECT_EQ(j["min_cosine"], std::stod(c.gate));
  }
  err.str("");
  // A cosine cannot exceed 1, so this gate is a usage error with status 2, apart from the 1 of a
  // failed gate.
  EXPECT_EQ(zorv({"eval", model.string(), "--dataset", dataset, "--min-cosine",
                  "1.5"}),
            2);
  EXPECT_THAT(err.str(), HasSubstr("--min-cosine"));
}

TEST_F(ZorvEvalTest, ErrorsNameTheLineAndTheFile) {
  const std::string list = dataset;
  save_npy(tmp.path() / "data" / "small.npy", row({1, 2, 3}, {1, 3}));
  // Prepares two broken references: folder 2 lacks "feat", and folder 1 gets a "prob" of the wrong
  // shape. The rest of the set stays usable.
  std::filesystem::remove(tmp.path() / "ref" / "2" / "feat.npy");
  save_npy(tmp.path() / "ref" / "1" / "prob.npy", row({1, 2}, {1, 2}));
  struct Case {
    std::string list_text;  // replaces the list when not empty
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", {"--dataset", path("none.txt")},
       path("none.txt") + ": no such dataset list file"},
      {"\n\n", {"--dataset", list}, list + ": holds no sample"},
      {"s0.npy\ngone.npy\n", {"--dataset", list},
       list + ":2: " + path("data/gone.npy") + ": no such input file\n"},
      {"s0.npy\n\nsmall.npy\n", {"--dataset", list},
       list + ":3: " + path("data/small.npy") +
           ": input 'x': shape [1, 3] does not fit [2, 7], the model's input "
           "in its own layout, which .npy files hold"},
      {"s0.npy s1.npy\n", {"--dataset", list},
       list + ":1: 2 input file(s) given, the model has 1 input(s): x"},
      {"s0.npy\ns1.npy\n", {"--dataset", list, "--reference", path("ref")},
       list + ":2: output 'prob': shape [1, 7] differs from the "
              "reference's [1, 2]"},
  };
  for (const Case& c : cases) {
    // A replaced list stays in place for the cases after it, so a case that reads the list brings
    // its own text.
    if (!c.list_text.empty()) tmp.write("data/list.txt", c.list_text);
    std::vector<std::string> args = {"eval", model.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    err.str("");
    EXPECT_EQ(zorv(args), 1) << c.message;
    EXPECT_THAT(err.str(), StartsWith("zorv: error: " + c.message));
    // One line per error, whatever the depth it came from.
    EXPECT_EQ(lines(err.str()), 1) << err.str();
  }
  // A missing reference file, and a float model without a reference
  // folder.
  save_npy(tmp.path() / "ref" / "1" / "prob.npy", row(kReference[1], {1, 7}));
  tmp.write("data/list.txt", "s0.npy\ns1.npy\ns2.npy\n");
  err.str("");
  EXPECT_EQ(zorv({"eval", model.string(), "--dataset", list, "--reference",
                  path("ref")}),
            1);
  EXPECT_EQ(err.str(), "zorv: error: " + list + ":3: no reference file " +
                           path("ref/2/feat.npy") + " for output 'feat'\n");
  // The default reference is the float graph beside the quantised one; a float model has no such
  // pair to compare.
  header.do_quantization = false;
  err.str("");
  EXPECT_EQ(zorv({"eval", model.string(), "--dataset", list}), 1);
  EXPECT_THAT(err.str(), HasSubstr(model.string() +
                                   ": holds no quantised graph"));
}

TEST_F(ZorvEvalTest, RunCompareTakesTheCosineVerdict) {
  // The quantised graph against the float graph's outputs for sample 0
  // (cosine 0.996803): allclose fails, the cosine decides.
  std::filesystem::create_directories(tmp.path() / "golden");
  save_npy(tmp.path() / "golden" / "prob.npy", row(kReference[0], {1, 7}));
  save_npy(tmp.path() / "golden" / "feat.npy",
           row({kReference[0][0], kReference[0][1], kReference[0][2]}, {3, 1}));
  const std::vector<std::string> run = {"run", model.string(),
                                        path("data/s0.npy"), "-o", path("out"),
                                        "--compare", path("golden")};
  struct Case {
    std::vector<std::string> extra;
    int status;
    std::string text;
  };
  // At 0.99 both outputs pass. At 0.999 "prob" fails with 0.996803 while "feat", at about 0.9995,
  // still passes, and one failing output is enough for status 1.
  const Case cases[] = {
      {{}, 1, "prob: cosine 0.996803, max abs error 0.05, allclose no: FAIL\n"},
      {{"--min-cosine", "0.99"},
       0,
       "(rtol 0.001, atol 1e-05; verdict: cosine >= 0.99)\n"
       "prob: cosine 0.996803, max abs error 0.05, allclose no: PASS "
       "(cosine at least 0.99)\n"},
      {{"--min-cosine", "0.999"},
       1,
       "prob: cosine 0.996803, max abs error 0.05, allclose no: FAIL "
       "(cosine below 0.999)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = run;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"--json", path("report.json")});
    out.str("");
    EXPECT_EQ(zorv(args), c.status) << err.str();
    EXPECT_THAT(out.str(), HasSubstr(c.text));
    const nlohmann::json j = report()["comparison"];
    EXPECT_EQ(j["passed"], c.status == 0);
    // The report names the threshold only when the cosine decided.
    EXPECT_EQ(j.contains("min_cosine"), !c.extra.empty());
  }
}

}  // namespace
}  // namespace zorv::tools
