#include "quant/calibration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "common/scoped_temp_dir.h"
#include "quant/opencv_reference.h"
#include "runtime/runtime_loader.h"

namespace zorv::quant {
namespace {

// Every statistic of both tables, bit for bit.
void expect_same(const CalibrationTable& a, const CalibrationTable& b) {
  EXPECT_EQ(a.samples, b.samples);
  ASSERT_EQ(a.order(), b.order());
  for (const std::string& name : a.order()) {
    SCOPED_TRACE(name);
    const TensorStats& x = *a.find(name);
    const TensorStats& y = *b.find(name);
    EXPECT_EQ(x.count(), y.count());
    EXPECT_EQ(x.nonfinite(), y.nonfinite());
    EXPECT_EQ(x.min(), y.min());
    EXPECT_EQ(x.max(), y.max());
    ASSERT_EQ(x.histogram() == nullptr, y.histogram() == nullptr);
    if (x.histogram() == nullptr) continue;
    EXPECT_EQ(x.histogram()->width, y.histogram()->width);
    EXPECT_EQ(x.histogram()->first, y.histogram()->first);
    EXPECT_EQ(x.histogram()->counts, y.histogram()->counts);
  }
}

// The statistics of `a` are those of `b` up to rounding: kernels that keep
// activations in another layout sum in another order. Counts are exact; a
// value rounded across a bin's edge moves one bin.
void expect_close(const CalibrationTable& a, const CalibrationTable& b) {
  EXPECT_EQ(a.samples, b.samples);
  ASSERT_EQ(a.order(), b.order());
  for (const std::string& name : a.order()) {
    SCOPED_TRACE(name);
    const TensorStats& x = *a.find(name);
    const TensorStats& y = *b.find(name);
    EXPECT_EQ(x.count(), y.count());
    EXPECT_EQ(x.nonfinite(), y.nonfinite());
    EXPECT_NEAR(x.min(), y.min(), 1e-5 * std::fabs(y.min()));
    EXPECT_NEAR(x.max(), y.max(), 1e-5 * std::fabs(y.max()));
    const Histogram& h = *x.histogram();
    const Histogram& g = *y.histogram();
    ASSERT_EQ(h.width, g.width);
    ASSERT_EQ(h.first, g.first);
    ASSERT_EQ(h.counts.size(), g.counts.size());
    uint64_t moved = 0;
    for (size_t k = 0; k < h.counts.size(); ++k) {
      moved += h.counts[k] > g.counts[k] ? h.counts[k] - g.counts[k] : 0;
    }
    EXPECT_LE(moved, 2 * a.samples);
  }
}

// The table the calibration kept before it read tensors in place: a copy
// of every tensor of every run, added in sample order.
CalibrationTable copied_table(runtime::Runtime& runtime,
                              const std::vector<std::vector<NdArray>>& inputs,
                              const std::map<std::string, std::string>& aliases,
                              bool histograms) {
  CalibrationTable table(histograms);
  for (const std::vector<NdArray>& x : inputs) {
    for (const auto& [name, array] : runtime.run_all(x)) {
      const auto alias = aliases.find(name);
      table.add(alias == aliases.end() ? name : alias->second, array);
    }
    ++table.samples;
  }
  return table;
}

class RecordingProgress : public ProgressSink {
 public:
  void update(size_t done, size_t) override { seen.push_back(done); }
  std::vector<size_t> seen;
};

// A runtime whose tensors spread, shift, stay constant or hold NaN and
// infinity differently from sample to sample, computed from the sample's
// number (its one input); every third sample takes longer, so that the
// samples finish out of order. A negative number fails to run.
class SpreadRuntime : public runtime::Runtime {
 public:
  explicit SpreadRuntime(int concurrency) : concurrency_(concurrency) {}

  const model_file::Header& header() const override { return header_; }
  bool quantized() const override { return false; }
  std::vector<NdArray> run(std::span<const NdArray>) override {
    throw Error("not used");
  }
  std::vector<runtime::NamedArray> run_all(
      std::span<const NdArray> inputs) override {
    const auto k = static_cast<int>(inputs[0].real_at(0));
    if (k < 0) throw Error("sample " + std::to_string(k) + " cannot run");
    if (k % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::mt19937 rng(static_cast<unsigned>(k));
    std::normal_distribution<float> d(static_cast<float>(k % 5 - 2),
                                      std::pow(10.0f, (k * 7) % 9 - 4.0f));
    std::vector<float> spread(300);
    for (float& v : spread) v = d(rng);
    // Zeros first, then constants far out.
    const std::vector<float> steps(
        10, k % 4 == 0 ? 0.0f : static_cast<float>(k) * 1000);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> holes = {static_cast<float>(k), -inf, 0.5f};
    if (k % 2 == 1) holes = {nan, nan};
    std::vector<runtime::NamedArray> out;
    out.emplace_back("spread", NdArray::from<float>({300}, spread));
    out.emplace_back("steps", NdArray::from<float>({10}, steps));
    out.emplace_back("holes", NdArray::from<float>(
                                  {static_cast<int64_t>(holes.size())}, holes));
    out.emplace_back("index", NdArray::scalar<int64_t>(k));
    out.emplace_back("empty", NdArray(DType::kFloat32, {0, 4}));
    out.emplace_back("seen_as", NdArray::scalar<float>(static_cast<float>(k)));
    return out;
  }
  int visit_concurrency() const override { return concurrency_; }

 private:
  model_file::Header header_;
  int concurrency_;
};

// Samples named by their number; "bad" cannot be loaded.
std::vector<NdArray> load_number(const std::vector<std::string>& files) {
  if (files[0] == "bad") throw Error("cannot read bad");
  return {NdArray::scalar<float>(std::stof(files[0]))};
}

std::vector<NumberedSample> numbered(const std::vector<std::string>& names) {
  std::vector<NumberedSample> samples;
  for (size_t k = 0; k < names.size(); ++k) {
    samples.push_back({k + 1, {names[k]}});
  }
  return samples;
}

TEST(CalibrateTest, SameTableForAnyWorkerCountAsCopyingEveryTensor) {
  std::vector<std::string> names;
  std::vector<std::vector<NdArray>> inputs;
  for (int k = 0; k < 40; ++k) {
    names.push_back(std::to_string(k));
    inputs.push_back(load_number({names.back()}));
  }
  const std::map<std::string, std::string> aliases = {{"seen_as", "input"}};
  for (const bool histograms : {false, true}) {
    SpreadRuntime one(1);
    const CalibrationTable copied =
        copied_table(one, inputs, aliases, histograms);
    ASSERT_EQ(copied.find("index"), nullptr);
    for (const int workers : {1, 4, 9}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, histograms " +
                   std::to_string(histograms));
      SpreadRuntime runtime(workers);
      RecordingProgress progress;
      const CalibrationTable table =
          calibrate(runtime, "list.txt", numbered(names), load_number, aliases,
                    histograms, &progress);
      expect_same(table, copied);
      std::vector<size_t> in_order(names.size() + 1);
      for (size_t k = 0; k < in_order.size(); ++k) in_order[k] = k;
      EXPECT_EQ(progress.seen, in_order);
    }
  }
}

// The error names the first sample in list order that fails, loading or
// running, whichever fails first in time; the samples before it are done.
TEST(CalibrateTest, NamesTheFirstSampleThatFails) {
  struct Case {
    std::vector<std::string> names;
    size_t first_bad;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"0", "1", "2", "3", "4", "5", "6", "7", "bad", "9"}, 8,
       "cannot read bad"},
      {{"0", "1", "2", "-3", "4", "bad", "6"}, 3, "sample -3 cannot run"},
      {{"bad", "1", "2"}, 0, "cannot read bad"},
      {{"0", "1", "2", "3", "4", "5", "6", "-7"}, 7, "sample -7 cannot run"},
  };
  for (const Case& c : cases) {
    for (const int workers : {1, 4}) {
      SCOPED_TRACE(c.message + ", " + std::to_string(workers) + " workers");
      SpreadRuntime runtime(workers);
      RecordingProgress progress;
      try {
        calibrate(runtime, "list.txt", numbered(c.names), load_number, {},
                  true, &progress);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "list.txt:" + std::to_string(c.first_bad + 1) + " (" +
                      c.names[c.first_bad] + "): " + c.message);
      }
      ASSERT_FALSE(progress.seen.empty());
      EXPECT_EQ(progress.seen.back(), c.first_bad);
    }
  }
}

// The engine's statistics read in its own buffers (channel-last activations,
// shared buffers, one thread per sample) are those of copies of every
// tensor, and the same bit for bit whatever the number of threads.
TEST(CalibrateTest, EngineBuffersGiveTheStatisticsOfCopies) {
  ScopedTempDir tmp;
  const std::filesystem::path file = tmp.path() / "residual_net.onnx";
  const std::string command = "/usr/bin/python3 " ZORV_SOURCE_DIR
                              "/quant/testdata/residual_net.py " +
                              file.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(bytes.str()));
  const CalibrationModel calib = calibration_model(model);

  testing::MemorySource source;
  source.sections_["model"] = calib.model.SerializeAsString();
  source.header_.framework = "onnx";
  source.header_.inputs.push_back(
      {"input", DType::kFloat32, {1, 3, 12, 12}, "NCHW"});
  source.header_.outputs.push_back({"output", DType::kFloat32, {1, 5}, "NC"});
  std::vector<NumberedSample> samples;
  std::vector<std::vector<NdArray>> inputs;
  for (unsigned k = 0; k < 6; ++k) {
    samples.push_back({k + 1, {std::to_string(k)}});
    // The runtime takes 4-D inputs channel-last.
    inputs.push_back({testing::random_array({1, 3, 12, 12}, 40 + k)
                          .transposed({0, 2, 3, 1})});
  }
  const SampleLoader load = [&inputs](const std::vector<std::string>& files) {
    return inputs[std::stoul(files[0])];
  };

  const auto copier =
      runtime::load_runtime(source, {.quantized = false, .threads = 1});
  const CalibrationTable copied =
      copied_table(*copier, inputs, calib.aliases, true);
  for (const char* name : {"input", "conv1", "bn1", "relu1", "pool", "conv2",
                           "bn2", "sum", "relu2", "gap", "flat", "output"}) {
    EXPECT_NE(copied.find(name), nullptr) << name;
  }
  const auto calibrated = [&](int threads) {
    const auto runtime =
        runtime::load_runtime(source, {.quantized = false, .threads = threads});
    return calibrate(*runtime, "list.txt", samples, load, calib.aliases, true,
                     nullptr);
  };
  const CalibrationTable one = calibrated(1);
  expect_close(one, copied);
  expect_same(calibrated(3), one);
}

}  // namespace
}  // namespace zorv::quant
