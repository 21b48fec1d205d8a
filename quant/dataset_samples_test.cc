/*
 * Checks read_dataset_samples on list files written to a temporary directory: which samples come
 * back, with which lines and paths, and which input makes it throw.
 */
#include "quant/dataset_samples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/scoped_temp_dir.h"

namespace zorv::quant {
namespace {

TEST(DatasetSamplesTest, ReadsEverySampleWithItsLine) {
  ScopedTempDir tmp;
  const auto list = tmp.write("sub/list.txt",
                              "a.npy\n\n  b.npy   c.png \n/abs/d.npy\n \n");
  const std::string dir = (tmp.path() / "sub").string();
  const std::vector<DatasetSample> samples = read_dataset_samples(list);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].line, 1u);
  EXPECT_EQ(samples[0].files, std::vector<std::string>{dir + "/a.npy"});
  EXPECT_EQ(samples[1].line, 3u);
  EXPECT_EQ(samples[1].files,
            (std::vector<std::string>{dir + "/b.npy", dir + "/c.png"}));
  EXPECT_EQ(samples[2].line, 4u);
  EXPECT_EQ(samples[2].files, std::vector<std::string>{"/abs/d.npy"});
}

TEST(DatasetSamplesTest, RefusesAMissingListAndABadLine) {
  ScopedTempDir tmp;
  EXPECT_THROW(read_dataset_samples(tmp.path() / "none.txt"),
               std::filesystem::filesystem_error);
  // The second string is given its length, since a plain C string would end at the NUL.
  for (const std::string& bad : {std::string("b\xff.npy"),
                                 std::string("b\0.npy", 5)}) {
    const auto list = tmp.write("list.txt", "a.npy\n" + bad + "\n");
    try {
      read_dataset_samples(list);
      FAIL() << bad;
    } catch (const FormatError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(list.string() + ":2:"));
    }
  }
}

}  // namespace
}  // namespace zorv::quant
