/*
 * Checks the object that open_zorv_base returns against a model file made on the spot.
 * convert_example runs the whole conversion (config, load, build, export) on the tiny classifier,
 * and each test opens the result or a damaged copy of it. The tests cover the metadata, the errors
 * before a runtime exists, a real CPU run and the refusal of broken files.
 */
#include "toolkit/sim/sim_zorv_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/npy.h"
#include "toolkit/sim/sim_test_util.h"
#include "toolkit/sim/sim_zorv.h"
#include "toolkit/zorv_log_recording.h"

namespace zorv::sim {
namespace {

namespace fs = std::filesystem;

// Converts the shipped example (float) into a model file in `dir`.
fs::path convert_example(ScopedTempDir& dir) {
  // Declared before zorv, which holds its address, so that it is destroyed later.
  api::zorv_log::RecordingLogger log;
  auto zorv = make_sim_zorv_with_log(&log);
  const fs::path example = fs::path(ZORV_SOURCE_DIR) / "examples/tiny_classifier";
  zorv->config({.mean_values = List{List{0, 0, 0}},
                .std_values = List{List{255, 255, 255}},
                .target_platform = "qx7200"});
  zorv->load_onnx({.model = (example / "tiny_classifier.onnx").string(),
                   .inputs = List{"input"},
                   .outputs = List{"output"},
                   .input_size_list = List{List{1, 3, 8, 8}}});
  const fs::path out = dir.path() / "tiny.zorv";
  // A float build needs no samples. The list is passed so that its path lands in the header, where
  // inputs_meta finds it.
  EXPECT_EQ(zorv->build({.do_quantization = false,
                         .dataset = (example / "dataset.txt").string()}),
            0);
  EXPECT_EQ(zorv->export_zorv({.export_path = out.string()}), 0);
  return out;
}

TEST(SimZorvBaseTest, DescribesTheModelFile) {
  ScopedTempDir dir;
  auto base = open_zorv_base(convert_example(dir));
  const ConfigMap meta = base->inputs_meta();
  EXPECT_EQ(meta.get("dataset"),
            Value((fs::path(ZORV_SOURCE_DIR) /
                   "examples/tiny_classifier/dataset.txt").string()));
  EXPECT_EQ(meta.get("attrs"),
            Value(ConfigMap{
                {"input", ConfigMap{{"is_output", false},
                                    {"idx", 0},
                                    {"shape", List{1, 3, 8, 8}}}},
                {"output", ConfigMap{{"is_output", true},
                                     {"idx", 0},
                                     {"shape", List{1, 3}}}}}));
  EXPECT_FALSE(base->zorv_runtime());
}

TEST(SimZorvBaseTest, NoDeviceAndNoRuntimeAreErrors) {
  ScopedTempDir dir;
  auto base = open_zorv_base(convert_example(dir));
  // One image in H x W x 3 form, matching the model's {1, 3, 8, 8} input, so the error below comes
  // from the absent runtime and not from a null input.
  const std::vector<NdArray> image = {NdArray(DType::kUInt8, {8, 8, 3})};
  EXPECT_THROW(base->inference(image, {}), Error);
  // A target alone is enough to be refused, and so is a device alone on the next line.
  EXPECT_THROW(base->init_runtime({.target = "qx7200"}), Error);
  EXPECT_THROW(base->init_runtime({.device_id = "ab12"}), Error);
  try {
    base->init_runtime({.target = "qx7200", .device_id = "ab12"});
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "init_runtime: no device can be reached from this machine "
                 "(target qx7200, device ab12)");
  }
  // None of the refused calls may leave a runtime behind.
  EXPECT_FALSE(base->zorv_runtime());
}

TEST(SimZorvBaseTest, RunsTheModelOnTheCpu) {
  ScopedTempDir dir;
  auto base = open_zorv_base(convert_example(dir));
  ASSERT_EQ(base->init_runtime({}), 0);
  EXPECT_TRUE(base->zorv_runtime());
  // The runtime is running here, so only the null inputs can cause the throw.
  EXPECT_THROW(base->inference(std::nullopt, {}), Error);
  const NdArray image = load_npy(fs::path(ZORV_SOURCE_DIR) /
                                 "examples/tiny_classifier/sample_0.npy");
  const std::vector<NdArray> out = base->inference(std::vector{image}, {});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].shape(), (std::vector<int64_t>{1, 3}));
  double sum = 0;
  for (size_t k = 0; k < 3; ++k) sum += out[0].at<float>(k);
  EXPECT_NEAR(sum, 1.0, 1e-5);  // the model ends in a softmax
}

TEST(SimZorvBaseTest, ABrokenModelFileIsRefusedNamingIt) {
  ScopedTempDir dir;
  const fs::path good = convert_example(dir);
  const std::string bytes = file_bytes(good);
  // Half of a good file keeps its start intact, so the loss has to be noticed from the contents
  // further on.
  const fs::path cut = dir.write("cut.zorv", bytes.substr(0, bytes.size() / 2));
  // A whole, readable file of another format under the expected extension: the refusal has to come
  // from the content, not the name.
  const fs::path foreign = dir.write("foreign.zorv", file_bytes(example_model()));
  for (const fs::path& path : {cut, foreign, dir.path() / "missing.zorv"}) {
    try {
      open_zorv_base(path);
      ADD_FAILURE() << path;
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(path.string()));
    }
  }
}

}  // namespace
}  // namespace zorv::sim
