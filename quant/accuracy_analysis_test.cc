/*
 * Exercises the accuracy analysis end to end on a small classifier, and its two summary helpers on
 * hand-made rows. The fixture quantises the model and stores the int8 graph and its record in an
 * in-memory source, which a test may then damage before calling the analysis. The tables are read
 * back from a temporary directory, so returned rows, files on disk and summary lines are all
 * checked. The helper tests need no model: they fill in only the row fields that the expected
 * lines depend on.
 */
#include "quant/accuracy_analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <tuple>

#include "common/error.h"
#include "common/npy.h"
#include "common/scoped_temp_dir.h"
#include "quant/test_env.h"

namespace zorv::quant {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be opened gives an empty string, so a missing table shows up as a failed text
// expectation in the caller.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tiny classifier, quantised on four random inputs, as a model file
// holding both graphs.
class AnalysisTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a changed record or an erased section does
  // not reach the next one.
  void SetUp() override {
    source_ = testing::onnx_source(
        ZORV_SOURCE_DIR "/examples/tiny_classifier/tiny_classifier.onnx",
        {1, 3, 8, 8}, "output");
    std::ofstream list(tmp_.path() / "list.txt");
    for (int k = 0; k < 4; ++k) {
      const std::string name = "s" + std::to_string(k) + ".npy";
      save_npy(tmp_.path() / name, testing::random_array({1, 3, 8, 8}, k));
      list << name << "\n";
    }
    // Closing flushes the names to disk; the stream is still in scope when quantize_model opens
    // the list.
    list.close();
    const QuantizedModel q = quantize_model(
        source_, tmp_.path() / "list.txt", {}, testing::reference_env(nullptr));
    // The section, the flag and the record together make the source a quantised model. The refusal
    // test takes back the first two.
    source_.sections_["quantized_model"] = q.int8_model;
    source_.header_.do_quantization = true;
    source_.header_.quantization = record_to_json(q.record);
  }

  // Reads source_ at the time of the call, so changes a test makes beforehand take effect. The
  // progress sink stays null.
  AnalysisResult analyse(const std::string& inputs) {
    const QuantizeEnv env = testing::reference_env(nullptr);
    return run_accuracy_analysis(source_, inputs, tmp_.path() / "tiny",
                                 {env.open_runtime, env.load_inputs});
  }

  ScopedTempDir tmp_;
  testing::MemorySource source_;
};

TEST_F(AnalysisTest, TableComparesEveryCommonTensorInGraphOrder) {
  const std::string input = (tmp_.path() / "s1.npy").string();
  const AnalysisResult r = analyse(input);
  std::vector<std::string> names;
  for (const LayerRow& row : r.rows) names.push_back(row.name);
  EXPECT_THAT(names,
              ElementsAre("conv", "relu", "pool", "flat", "logits", "output"));
  for (const LayerRow& row : r.rows) {
    SCOPED_TRACE(row.name);
    EXPECT_GE(row.cosine, 0.999);
    EXPECT_GT(row.sqnr_db, 20);
    // The bound scales with the tensor's float range: values from -1 to 3 allow an error of 0.2.
    EXPECT_LE(row.max_abs, 0.05 * (row.float_max - row.float_min));
    EXPECT_GE(row.rmse, 0);
    // A root mean square cannot exceed the largest absolute error, whatever the data.
    EXPECT_LE(row.rmse, row.max_abs);
  }
  // The convolution's int8 tensor holds Relu(conv): its negative float
  // values are clipped before comparing, or the cosine would be poor.
  const LayerRow& conv = r.rows[0];
  EXPECT_LT(conv.float_min, 0);
  EXPECT_EQ(conv.quant_min, 0);
  EXPECT_THAT(conv.note, HasSubstr("after clipping"));
  EXPECT_THAT(r.rows[1].note, HasSubstr("computed by 'conv', Relu fused"));
  EXPECT_EQ(r.rows[5].note, "float in both graphs");
  // NaN compares unequal even to itself, so an equality check could not test this.
  EXPECT_TRUE(std::isnan(r.rows[5].quant_min));

  EXPECT_EQ(r.csv, tmp_.path() / "tiny.accuracy.csv");
  EXPECT_EQ(r.text, tmp_.path() / "tiny.accuracy.txt");
  const std::string csv = read(r.csv);
  EXPECT_THAT(csv, StartsWith("index,tensor,shape,cosine,sqnr_db,max_abs_"
                              "error,rmse,float_min,float_max,quant_min,"
                              "quant_max,note\n0,conv,1x4x8x8,"));
  // One header line and six rows, each ended by a newline.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 7);
  // The text table right-aligns numbers: the cosine column ends at one
  // place on every line.
  std::istringstream text(read(r.text));
  std::string line;
  std::getline(text, line);
  EXPECT_THAT(line, StartsWith("index  tensor  "));
  // One past the last letter of the heading, so cosine_end - 1 is the column's last character. The
  // ASSERT_GT below keeps both lookups inside the line.
  const size_t cosine_end = line.find("cosine") + 6;
  while (std::getline(text, line)) {
    ASSERT_GT(line.size(), cosine_end);
    EXPECT_NE(line[cosine_end - 1], ' ') << line;
    EXPECT_EQ(line[cosine_end], ' ') << line;
  }
  // An ASSERT, because the indexing below needs all four lines.
  ASSERT_EQ(r.summary.size(), 4u);
  EXPECT_THAT(r.summary[0], HasSubstr("6 tensors compared"));
  EXPECT_THAT(r.summary[1], StartsWith("output 'output': cosine 0.99"));
  EXPECT_THAT(r.summary[2], StartsWith("lowest SQNR: '"));
  EXPECT_EQ(r.summary[3],
            "every compared tensor keeps a cosine of at least 0.99");
}

TEST_F(AnalysisTest, NamesTheTensorWhereTheHarmStarts) {
  // A recorded zero point that does not fit the 8-bit values makes the
  // convolution read wrongly.
  nlohmann::json& tensors = source_.header_.quantization["tensors"];
  // `tensors` refers into source_, so the edit reaches the analysis. Only the record changes; the
  // int8 section stays as quantised.
  for (nlohmann::json& t : tensors) {
    if (t["name"] == "conv") t["zero_point"] = t["zero_point"].get<int>() + 100;
  }
  const AnalysisResult r = analyse((tmp_.path() / "s0.npy").string());
  EXPECT_THAT(r.summary[2], StartsWith("lowest SQNR: '"));
  EXPECT_THAT(r.summary[3], StartsWith("likely culprit: 'conv', SQNR "));
  EXPECT_EQ(r.summary.back(),
            "to keep it float: zorv quantize --keep-float conv, or "
            "--min-cosine to choose the layers");
}

// Rows of a chain input -> a -> b -> c -> d, each computed from the one
// before.
TEST(HarmSummaryTest, NamesWhereTheHarmStarts) {
  // "input" and "w" have no row, so 'a' is judged against kIdealSqnrDb, 49.9 dB.
  const std::map<std::string, std::vector<std::string>> inputs_of = {
      {"a", {"input", "w"}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {"c"}}};
  const struct {
    const char* what;
    std::vector<std::pair<double, double>> sqnr_cosine;  // a, b, c, d
    std::vector<std::string> lines;
  } cases[] = {
      {"a mild fall comes first, the harm later",
       {{40, 0.9999}, {25, 0.989}, {24, 0.985}, {-4.2, 0.73}},
       {"likely culprit: 'd', SQNR -4.2 dB against 24.0 dB at its inputs "
        "(cosine 0.730000)",
        "to keep it float: zorv quantize --keep-float d, or --min-cosine to "
        "choose the layers"}},
      {"the first layer starts it; a later one is a little worse",
       {{-2, 0.5}, {-3, 0.4}, {-3, 0.4}, {-3, 0.4}},
       {"likely culprit: 'a', SQNR -2.0 dB against 49.9 dB at its inputs "
        "(cosine 0.500000)",
        "to keep it float: zorv quantize --keep-float a, or --min-cosine to "
        "choose the layers"}},
      {"every row keeps the cosine",
       {{40, 0.9999}, {35, 0.999}, {30, 0.999}, {25, 0.995}},
       {"every compared tensor keeps a cosine of at least 0.99"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LayerRow> rows;
    for (const char* name : {"a", "b", "c", "d"}) {
      LayerRow row;
      row.name = name;
      // rows.size() is the index of the row being built, as the push comes after. The pair holds
      // SQNR first, then cosine.
      std::tie(row.sqnr_db, row.cosine) = c.sqnr_cosine[rows.size()];
      rows.push_back(row);
    }
    EXPECT_EQ(harm_summary(rows, inputs_of), c.lines);
  }
}

TEST(LowestSqnrLineTest, NamesTheFiveLowestFiniteLowestFirst) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first case has eight rows. Dropping infinity and NaN leaves six, and the limit of five
  // then drops 40 dB; 't0' precedes 't4' because ties keep row order.
  const struct {
    std::vector<double> sqnr;  // of rows t0, t1, ...
    std::string line;
  } cases[] = {
      {{30, inf, -2.5, nan, 30, 12, 40, 8},
       "lowest SQNR: 't2' -2.5 dB, 't7' 8.0 dB, 't5' 12.0 dB, 't0' 30.0 dB, "
       "'t4' 30.0 dB"},
      {{inf, 20}, "lowest SQNR: 't1' 20.0 dB"},
      {{inf, nan}, ""},
  };
  for (const auto& c : cases) {
    std::vector<LayerRow> rows;
    for (double sqnr : c.sqnr) {
      LayerRow row;
      row.name = "t" + std::to_string(rows.size());
      row.sqnr_db = sqnr;
      rows.push_back(row);
    }
    EXPECT_EQ(lowest_sqnr_line(rows), c.line);
  }
}

TEST_F(AnalysisTest, RefusesAWrongInputCountAndAFloatOnlyModel) {
  const std::string input = (tmp_.path() / "s0.npy").string();
  try {
    // The two spaces must count as one separator: the message has to say 2 files, not 3.
    analyse(input + "  " + input);
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("2 input file(s) given, the model has 1 "
                                    "input(s): input"));
  }
  source_.header_.do_quantization = false;
  source_.sections_.erase("quantized_model");
  EXPECT_THROW(analyse(input), Error);
  // Covers both refusals above, since they share one table stem: neither may leave a CSV behind.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "tiny.accuracy.csv"));
}

}  // namespace
}  // namespace zorv::quant
