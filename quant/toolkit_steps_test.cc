/*
 * Runs both toolkit steps end to end in a temporary directory, with the reference runtime in place
 * of the runtime library. Three random samples are saved and listed, the classifier is quantised
 * over them, and the result is written to a model file that the analysis then opens. Each stage
 * uses what the one before it left on disk or in memory, so their order matters. A recording
 * logger and a list of thread counts show what the steps did along the way.
 */
#include "quant/toolkit_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/npy.h"
#include "common/scoped_temp_dir.h"
#include "quant/test_env.h"
#include "toolkit/zorv_log_recording.h"

namespace zorv::quant {
namespace {

using ::testing::HasSubstr;
using api::zorv_log::RecordingLogger;

// The tiny classifier quantised at build with configured settings, written
// to a model file and analysed from it.
TEST(ToolkitStepsTest, QuantiseAtBuildThenAnalyseTheModelFile) {
  ScopedTempDir tmp;
  // Inside zorv::quant, `testing` means zorv::quant::testing, which is why gmock's names are
  // reached through ::testing.
  testing::MemorySource source = testing::onnx_source(
      ZORV_SOURCE_DIR "/examples/tiny_classifier/tiny_classifier.onnx",
      {1, 3, 8, 8}, "output");
  std::ofstream list(tmp.path() / "list.txt");
  for (int k = 0; k < 3; ++k) {
    // On disk in the model's layout, as the dataset holds them.
    save_npy(tmp.path() / ("s" + std::to_string(k) + ".npy"),
             testing::random_array({1, 3, 8, 8}, 50 + k));
    list << "s" << k << ".npy\n";
  }
  // Flushes the list to disk before read_dataset_samples opens it; entries still in the buffer
  // would be missed.
  list.close();
  std::vector<int> threads;
  const RuntimeOpener open = [&](const model_file::ModelSource& s,
                                 const runtime::OpenOptions& o) {
    // Notes the thread count of each runtime opened, which is how the effect of single_core
    // becomes visible.
    threads.push_back(o.threads);
    return std::unique_ptr<runtime::Runtime>(
        std::make_unique<testing::ReferenceRuntime>(s, o));
  };
  RecordingLogger log;
  const std::string dataset = (tmp.path() / "list.txt").string();
  const BuildQuantization q = quantize_for_build(
      source, dataset, read_dataset_samples(dataset),
      {.algorithm = "mmse", .method = "layer", .weight_range = 64},
      /*single_core=*/true, nullptr, open, log);
  // A single element says two things: calibration opened the runtime once, and single_core reached
  // it as one thread.
  EXPECT_EQ(threads, std::vector<int>{1});
  EXPECT_EQ(q.quantization.at("algorithm"), "mmse");
  EXPECT_EQ(q.quantization.at("method"), "layer");
  EXPECT_EQ(q.quantization.at("weight_range"), 64);
  EXPECT_EQ(q.quantization.at("samples"), 3);
  ASSERT_EQ(log.reports.size(), 2u);
  EXPECT_THAT(log.reports[0].text, HasSubstr("no effect on the simulator"));
  EXPECT_THAT(log.reports[1].text,
              HasSubstr("calibrated on 3 samples (mmse, layer); 3 operators "
                        "run in int8, 2 stay float"));

  // Starts from the float model's header so that the input and output descriptions carry over,
  // then adds the record made at build.
  model_file::Header header = source.header_;
  header.do_quantization = true;
  header.quantization = q.quantization;
  const std::filesystem::path file = tmp.path() / "out/tiny.zorv";
  std::filesystem::create_directories(file.parent_path());
  // Both models go into the one file, the float one as "model" and the int8 one as
  // "quantized_model".
  model_file::write_model_file(
      file, header,
      {{"model", std::nullopt, source.section("model")},
       {"quantized_model", std::nullopt, q.quantized_model}});
  // Drops the two build lines, so the counts and positions checked below concern the analysis
  // alone.
  log.reports.clear();
  const AnalysisResult r = analyse_model_file(
      file, (tmp.path() / "s0.npy").string(), open, log);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "out/tiny.accuracy.csv"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "out/tiny.accuracy.txt"));
  // One report per summary line: the analysis step may log nothing beyond its summary.
  ASSERT_EQ(log.reports.size(), r.summary.size());
  EXPECT_EQ(log.reports.back().level, 's');
  EXPECT_THAT(log.reports[1].text, HasSubstr("output 'output': cosine"));
}

}  // namespace
}  // namespace zorv::quant
