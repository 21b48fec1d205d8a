// Mixed precision on a model whose score head alone ruins its int8 form,
// run through the CPU runtime library.
#include "quant/mixed_precision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "common/error.h"
#include "common/scoped_temp_dir.h"
#include "quant/test_env.h"
#include "runtime/runtime_loader.h"

namespace zorv::quant {
namespace {

using ::testing::HasSubstr;

// Googletest builds a new fixture for each test, so the script writes a fresh model and dataset
// into a new temporary directory every time and tests share no files.
class MixedPrecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string command = "/usr/bin/python3 " ZORV_SOURCE_DIR
                                "/quant/testdata/outlier_head.py " +
                                tmp_.path().string();
    // A fatal failure here makes googletest skip the test body, so no test goes on without a
    // model.
    ASSERT_EQ(std::system(command.c_str()), 0);
    source_ = testing::onnx_source(tmp_.path() / "model.onnx", {1, 3, 8, 8},
                                   "score");
    // The score map is one value per pixel of the 8 by 8 input: the 64 positions behind the
    // multiply-accumulate figures below.
    source_.header_.outputs[0].shape = {1, 1, 8, 8};
    source_.header_.outputs[0].layout = "NCHW";
  }

  // An Error from quantize_mixed passes through to the caller, which the refusal test relies on.
  MixedPrecisionResult run(std::vector<std::string> keep_float,
                           double min_cosine = 0.99) {
    MixedPrecisionOptions options;
    options.min_cosine = min_cosine;
    options.keep_float = std::move(keep_float);
    const QuantizeEnv env{
        // One thread: the model is tiny, and spinning threads on a busy
        // machine take seconds per graph.
        [](const model_file::ModelSource& source,
           runtime::OpenOptions options) {
          // These are the runtime's options; the parameter hides the MixedPrecisionOptions of the
          // same name outside the lambda.
          options.threads = 1;
          return runtime::load_runtime(source, options);
        },
        testing::file_loader(), nullptr};
    return quantize_mixed(source_, tmp_.path() / "dataset.txt", options, env);
  }

  // Keeps the order of `layers`, so comparing the names checks the ranking as well as the choice.
  static std::vector<std::string> names(const std::vector<LayerHarm>& layers) {
    std::vector<std::string> n;
    for (const LayerHarm& h : layers) n.push_back(h.node);
    return n;
  }

  ScopedTempDir tmp_;
  testing::MemorySource source_;
};

TEST_F(MixedPrecisionTest, KeepsTheScoreHeadFloatAndReachesTheTarget) {
  const MixedPrecisionResult r = run({});
  EXPECT_LT(r.cosine_before, 0.9);  // every layer int8 falls short
  EXPECT_GE(r.cosine_after, 0.99);
  EXPECT_EQ(names(r.kept_float), std::vector<std::string>{"score_head"});
  ASSERT_EQ(r.layers.size(), 3u);
  // The target was missed with every layer in int8, so harm was measured and the layers come most
  // harmful first.
  EXPECT_EQ(r.layers[0].node, "score_head");
  EXPECT_GT(r.layers[0].cosine_cost, 0.1);
  EXPECT_LT(r.layers[1].cosine_cost, 0.001);
  EXPECT_LT(r.layers[0].sqnr_db, r.layers[1].sqnr_db);
  // 64 pixels: 3 MACs each per conv1/conv2 channel, 3 for the head.
  EXPECT_EQ(r.total_macs, 64 * (9 + 9 + 3));
  // Only the head's 64 * 3 are float: 1152 of 1344 stay int8, the 85.7% the report must show.
  EXPECT_EQ(r.int8_macs, 64 * (9 + 9));
  EXPECT_EQ(r.eval_samples, 8u);
  EXPECT_EQ(r.quantized.record.float_ops, std::vector<std::string>{"Conv"});
  EXPECT_EQ(r.quantized.record.float_nodes,
            std::vector<std::string>{"score_head"});

  const std::string report = mixed_precision_report(r, 0.99);
  EXPECT_THAT(report, HasSubstr("score_head  Conv"));
  EXPECT_THAT(report, HasSubstr("multiply-accumulates in int8: 85.7%"));
  EXPECT_THAT(report, ::testing::Not(HasSubstr("warning")));

  // The same samples give the same choice and figures.
  const MixedPrecisionResult again = run({});
  EXPECT_EQ(names(again.layers), names(r.layers));
  // Exact equality on doubles is meant: a repeated run must not differ even in the last bit.
  EXPECT_EQ(again.cosine_after, r.cosine_after);
}

TEST_F(MixedPrecisionTest, KeepsTheUsersLayersFloat) {
  // A fused Relu's output names the convolution before it.
  const MixedPrecisionResult r = run({"r1"});
  // The user's layer comes first whatever its cost, then the one chosen by harm.
  EXPECT_EQ(names(r.kept_float),
            (std::vector<std::string>{"conv1", "score_head"}));
  EXPECT_EQ(r.quantized.record.float_nodes, names(r.kept_float));
  EXPECT_TRUE(r.kept_float[0].by_user);
  EXPECT_FALSE(r.kept_float[1].by_user);
  EXPECT_GE(r.cosine_after, 0.99);
  // Only conv2 is left in int8.
  EXPECT_EQ(r.int8_macs, 64 * 9);
  const std::string report = mixed_precision_report(r, 0.99);
  // Seven blanks after conv1 reach the same column, 12, as two after score_head.
  EXPECT_THAT(report, HasSubstr("conv1       Conv"));
  EXPECT_THAT(report, HasSubstr("--keep-float"));
  EXPECT_THAT(report, HasSubstr("warning: 2 of 3 layers stay float"));
}

// A target met with every layer (but the user's) in int8 runs one int8
// graph, and one per user's layer for its figures: no other layer's harm
// is measured.
TEST_F(MixedPrecisionTest, AMetTargetMeasuresNoOtherLayersHarm) {
  // No cosine is below -1, so this target is met at once.
  const MixedPrecisionResult r = run({}, -1);
  EXPECT_TRUE(r.kept_float.empty());
  EXPECT_EQ(r.cosine_after, r.cosine_before);
  EXPECT_EQ(r.int8_macs, r.total_macs);
  EXPECT_FALSE(r.harm_measured);
  EXPECT_EQ(r.graphs_run, 1u);
  ASSERT_EQ(r.layers.size(), 3u);
  EXPECT_EQ(names(r.layers),
            (std::vector<std::string>{"conv1", "conv2", "score_head"}));
  // NaN equals nothing, itself included, so the test needs isnan.
  EXPECT_TRUE(std::isnan(r.layers[2].cosine_cost));
  const std::string report = mixed_precision_report(r, -1);
  EXPECT_THAT(report, HasSubstr("1 int8 graphs run"));
  EXPECT_THAT(report, HasSubstr("the target is met with every layer in int8: "
                                "no layer's harm was measured"));
  EXPECT_THAT(report, HasSubstr("no layer needs to stay float"));

  const MixedPrecisionResult user = run({"score_head"}, -1);
  EXPECT_FALSE(user.harm_measured);
  // One graph has every layer but score_head in int8, the other has score_head alone in int8.
  EXPECT_EQ(user.graphs_run, 2u);
  EXPECT_EQ(names(user.kept_float), std::vector<std::string>{"score_head"});
  EXPECT_GT(user.kept_float[0].cosine_cost, 0.1);
  EXPECT_THAT(mixed_precision_report(user, -1),
              HasSubstr("every layer but --keep-float's in int8: no other "
                        "layer's harm was measured"));
}

TEST_F(MixedPrecisionTest, RefusesWhatItCannotDo) {
  // In order: an unknown name, a list that leaves nothing in int8 ("score" is the tensor the head
  // computes), and a target above 1, which no cosine can reach even with every layer float.
  const struct {
    std::vector<std::string> keep_float;
    double min_cosine;
    const char* message;
  } cases[] = {
      {{"nonesuch"}, 0.99, "--keep-float 'nonesuch': the model has no node"},
      {{"conv1", "conv2", "score"}, 0.99, "names every layer"},
      {{}, 1.5, "no int8 layer can stay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      run(c.keep_float, c.min_cosine);
      // Records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace zorv::quant
