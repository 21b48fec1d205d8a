/*
 * Runs the dataset list readers on files written into a temporary folder, covering line breaks,
 * blank lines, name resolution, line numbers and errors. Expected names are built from the
 * fixture's resolved root, since the readers name files by the resolved folder. Several tests also
 * compare the working folder before and after a call, because reading switches it for a while.
 */
#include "common/dataset_list.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/scoped_temp_dir.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;

class DatasetListTest : public ::testing::Test {
 protected:
  ScopedTempDir tmp_;
  // Resolved because the temporary folder may itself be reached through a link. It must stay
  // declared after tmp_, as members are initialised in order of declaration.
  std::string root_ = fs::canonical(tmp_.path()).string();
};

TEST_F(DatasetListTest, FirstNonBlankLineIsTheOnlySample) {
  tmp_.write("data/list.txt",
             "\n  \r\n a.jpg  sub/../b.npy \n c.jpg\nnot valid \xff\n");
  // Makes the relative list name below resolve from the temporary folder.
  ScopedWorkingFolder elsewhere(tmp_.path());
  fs::path before = fs::current_path();
  auto samples = read_dataset_list("data/list.txt");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0], (Sample{root_ + "/data/a.jpg", root_ + "/data/b.npy"}));
  EXPECT_EQ(fs::current_path(), before);
}

TEST_F(DatasetListTest, LineBreaksTabsAndAbsoluteNames) {
  // With no LF in the file, getline returns it whole and the CRs alone split it: two empty lines,
  // then the sample. Its name is absolute, so the list's folder is not put before it.
  tmp_.write("cr.txt", "\r\r/x//y/./z.npy\rlater\r");
  tmp_.write("tab.txt", "a\tb.jpg\n");
  EXPECT_EQ(read_dataset_list((tmp_.path() / "cr.txt").string()),
            std::vector<Sample>{{"/x/y/z.npy"}});
  EXPECT_EQ(read_dataset_list((tmp_.path() / "tab.txt").string()),
            std::vector<Sample>{{root_ + "/a\tb.jpg"}});
}

TEST_F(DatasetListTest, BlankOrEmptyFileGivesNoSample) {
  tmp_.write("empty.txt", "");
  tmp_.write("blank.txt", "  \n\t\n\r\n");
  EXPECT_TRUE(read_dataset_list((tmp_.path() / "empty.txt").string()).empty());
  EXPECT_TRUE(read_dataset_list((tmp_.path() / "blank.txt").string()).empty());
}

TEST_F(DatasetListTest, ResolvesThroughSymbolicLinkedFolder) {
  tmp_.write("real/list.txt", "in.npy\n");
  fs::create_directory_symlink(tmp_.path() / "real", tmp_.path() / "link");
  EXPECT_EQ(read_dataset_list((tmp_.path() / "link/list.txt").string()),
            std::vector<Sample>{{root_ + "/real/in.npy"}});
}

TEST_F(DatasetListTest, ErrorsLeaveTheWorkingFolderAlone) {
  // 0xc3 opens a two-byte UTF-8 sequence, and "(" cannot continue it.
  tmp_.write("bad.txt", "\xc3(\n");
  fs::path before = fs::current_path();
  EXPECT_THROW(read_dataset_list((tmp_.path() / "missing.txt").string()),
               fs::filesystem_error);
  try {
    read_dataset_list((tmp_.path() / "bad.txt").string());
    // Reached only when the call above does not throw.
    FAIL();
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("bad.txt"), std::string::npos);
  }
  EXPECT_EQ(fs::current_path(), before);
}

TEST_F(DatasetListTest, NulByteOrBadUtf8IsAnErrorNamingTheLine) {
  using namespace std::string_literals;
  struct Case {
    std::string content;
    std::string message;
  } cases[] = {
      {"\n \r\na\0b.npy c.npy\n"s,
       ":3: the line holds a NUL byte, which no file name can hold"},
      {"\r\r\n\r\xff\n", ":4: the line is not valid UTF-8 text"},
      {"ok.npy\n\0\n"s, "no error"},
  };
  for (const Case& c : cases) {
    std::string list = tmp_.write("list.txt", c.content).string();
    std::string message = "no error";
    try {
      read_dataset_list(list);
    } catch (const FormatError& e) {
      message = e.what();
    }
    // An error message must start with the list's path exactly as it was passed in.
    EXPECT_EQ(message, c.message == "no error" ? c.message : list + c.message);
  }
}

TEST_F(DatasetListTest, EverySampleWithItsLine) {
  const auto list = tmp_.write("sub/list.txt",
                               "a.npy\n\n  b.npy   c.png \n/abs/d.npy\n \n");
  const std::string dir = root_ + "/sub";
  const std::vector<NumberedSample> samples = read_dataset_samples(list);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].line, 1u);
  EXPECT_EQ(samples[0].files, Sample{dir + "/a.npy"});
  EXPECT_EQ(samples[1].line, 3u);
  EXPECT_EQ(samples[1].files, (Sample{dir + "/b.npy", dir + "/c.png"}));
  EXPECT_EQ(samples[2].line, 4u);
  EXPECT_EQ(samples[2].files, Sample{"/abs/d.npy"});
}

TEST_F(DatasetListTest, EverySampleRefusesAMissingListAndALaterBadLine) {
  EXPECT_THROW(read_dataset_samples(tmp_.path() / "none.txt"),
               fs::filesystem_error);
  for (const std::string& bad : {std::string("b\xff.npy"),
                                 std::string("b\0.npy", 5)}) {
    const auto list = tmp_.write("list.txt", "a.npy\n" + bad + "\n");
    try {
      read_dataset_samples(list);
      FAIL() << bad;
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(list.string() + ":2:"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST_F(DatasetListTest, MillionLinesBeforeTheSample) {
  std::string content(1000000, '\n');
  content += "last.npy\n";
  std::string list = tmp_.write("long.txt", content).string();
  EXPECT_EQ(read_dataset_list(list), std::vector<Sample>{{root_ + "/last.npy"}});
}

}  // namespace
}  // namespace zorv
