/*
 * Tests splitting input lists, loading input files and writing output files, on real files in
 * temporary directories. The loading tests share a fixture whose fake image loader notes each
 * request, so they can check both what the loader was asked and that it was not called at all.
 * Refusals are checked by their message as well as their type where the wording names the file or
 * input at fault.
 */
#include "tools/zorv/tensor_files.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/npy.h"
#include "common/scoped_temp_dir.h"

namespace zorv::check {
namespace {

using ::testing::HasSubstr;
using model_file::TensorDesc;

TEST(SplitInputListTest, SplitsOnHashKeepingEmptyEntries) {
  EXPECT_EQ(split_input_list("a.npy"), std::vector<std::string>{"a.npy"});
  EXPECT_EQ(split_input_list("data/inputs/a b.npy#x.jpg"),
            (std::vector<std::string>{"data/inputs/a b.npy", "x.jpg"}));
  // A trailing '#' yields an empty last entry, which then counts as a file when the list is
  // matched against the inputs.
  EXPECT_EQ(split_input_list("a#"), (std::vector<std::string>{"a", ""}));
}

class LoadInputFilesTest : public ::testing::Test {
 protected:
  // Records what the image loader is asked and answers with a blank image.
  ImageLoader recording_loader() {
    // The lambda holds `this` and appends to the fixture's `asked`, so it must not be used after
    // the test's fixture is gone.
    return [this](const std::filesystem::path& path, int height, int width) {
      // One request reads "<path> 224x160", height before width.
      asked.push_back(path.string() + " " + std::to_string(height) + "x" +
                      std::to_string(width));
      return NdArray(DType::kUInt8, {height, width, 3});
    };
  }
  ScopedTempDir tmp;
  std::vector<std::string> asked;
};

TEST_F(LoadInputFilesTest, NpyAsStoredWithFourDimensionsChannelLast) {
  std::vector<float> values(2 * 3);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  save_npy(tmp.path() / "x.npy", NdArray::from<float>({1, 3, 1, 2}, values));
  // No dot before "npy": the ending alone makes this an array file.
  save_npy(tmp.path() / "y_npy", NdArray::from<float>({3, 1, 2}, values));
  const std::vector<TensorDesc> inputs = {
      {.name = "x", .shape = {1, 3, 1, 2}, .layout = "NCHW"},
      {.name = "y", .shape = {3, 1, 2}, .layout = "NCD"}};
  const std::vector<NdArray> arrays = load_input_files(
      {(tmp.path() / "x.npy").string(), (tmp.path() / "y_npy").string()},
      inputs, recording_loader());
  ASSERT_EQ(arrays.size(), 2u);
  // Stored N, C, H, W = 1, 3, 1, 2 comes back as N, H, W, C = 1, 1, 2, 3. The three-dimensional
  // input further down keeps its stored shape.
  EXPECT_EQ(arrays[0].shape(), (std::vector<int64_t>{1, 1, 2, 3}));
  // [0][0][1][c] holds the stored [0][c][0][1]: 1, 3, 5.
  EXPECT_EQ(arrays[0].at<float>(3), 1.f);
  // Flat index 4 is width 1, channel 1 (1 * 3 + 1); in the stored order that element sat at 1 * 2
  // + 1 = 3, hence the value 3.
  EXPECT_EQ(arrays[0].at<float>(4), 3.f);
  EXPECT_EQ(arrays[0].at<float>(5), 5.f);
  EXPECT_EQ(arrays[1].shape(), (std::vector<int64_t>{3, 1, 2}));
  EXPECT_TRUE(asked.empty());
}

TEST_F(LoadInputFilesTest, ImagesAreDecodedAtTheInputsHeightAndWidth) {
  const std::vector<TensorDesc> inputs = {
      {.name = "image", .shape = {1, 3, 224, 160}, .layout = "NCHW"}};
  // The content need not be a real JPEG, as the recording loader never opens it, but the file must
  // exist to pass the regular-file check.
  const std::string cat = tmp.write("cat.jpg", "jpeg bytes").string();
  const std::vector<NdArray> arrays =
      load_input_files({cat}, inputs, recording_loader());
  // Unequal sides show a swap of height and width, which a square input would hide.
  EXPECT_EQ(asked, std::vector<std::string>{cat + " 224x160"});
  EXPECT_EQ(arrays[0].shape(), (std::vector<int64_t>{224, 160, 3}));
}

TEST_F(LoadInputFilesTest, RefusesWhatCannotBeLoaded) {
  const std::vector<TensorDesc> two = {{.name = "a", .shape = {1, 3, 8, 8}},
                                       {.name = "b", .shape = {1, 4}}};
  try {
    // "a.npy" does not exist; the count is compared before any file is opened, so the message is
    // about the count.
    load_input_files({"a.npy"}, two, recording_loader());
    // Without this, a call that returned normally would skip the catch block and pass.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "1 input file(s) given, the model has 2 input(s): a, b");
  }
  const std::vector<TensorDesc> open = {{.name = "a", .shape = {1, 3, -1, -1}}};
  EXPECT_THROW(
      {
        try {
          // "cat.jpg" need not exist either, because the open height and width are refused before
          // the file is looked up.
          load_input_files({"cat.jpg"}, open, recording_loader());
        } catch (const Error& e) {
          EXPECT_THAT(e.what(), HasSubstr("cat.jpg: input 'a' of shape [1, 3, -1, -1]"));
          // The inner catch checks the message, then rethrows so that EXPECT_THROW can check the
          // type and that something was thrown.
          throw;
        }
      },
      Error);
  const std::vector<TensorDesc> image = {{.name = "a", .shape = {1, 3, 8, 8}}};
  EXPECT_THROW(
      {
        try {
          load_input_files({(tmp.path() / "gone.jpg").string()}, image,
                           recording_loader());
        } catch (const Error& e) {
          EXPECT_EQ(e.what(), (tmp.path() / "gone.jpg").string() +
                                  ": no such image file");
          throw;
        }
      },
      Error);
  // Both image refusals above came before the loader was called.
  EXPECT_TRUE(asked.empty());
  // These six bytes are the .npy magic with no header after it, so the reader has to fail, and its
  // error must name the file.
  tmp.write("bad.npy", "\x93NUMPY");
  const std::vector<TensorDesc> one = {{.name = "a", .shape = {1, 4}}};
  EXPECT_THROW(
      {
        try {
          load_input_files({(tmp.path() / "bad.npy").string()}, one,
                           recording_loader());
        } catch (const Error& e) {
          EXPECT_THAT(e.what(), HasSubstr("bad.npy"));
          throw;
        }
      },
      Error);
}

TEST(WriteOutputFilesTest, WritesNamedFilesAndRefusesUnsafeNames) {
  ScopedTempDir tmp;
  const NdArray prob = NdArray::from<float>({1, 2}, {0.25f, 0.75f});
  const auto files = write_output_files(tmp.path() / "out", {"prob"}, {prob});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], tmp.path() / "out" / "prob.npy");
  EXPECT_EQ(load_npy(files[0]), prob);

  // The valid "ok" stands first, so checking names one by one while writing would leave a file
  // behind and fail the existence check below.
  for (const std::string name : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_THROW(write_output_files(tmp.path() / "bad", {"ok", name}, {prob, prob}),
                 Error)
        << name;
  }
  // Nothing is written when any name is refused.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "bad"));
  // Two names for one array: the counts must match even when each name is valid.
  EXPECT_THROW(write_output_files(tmp.path() / "bad", {"a", "b"}, {prob}), Error);
}

}  // namespace
}  // namespace zorv::check
