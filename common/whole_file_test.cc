/*
 * Tests the size limit at its edge, the refusal of inputs that are not regular files, and the
 * error for a missing path, using real files, a FIFO and /dev/zero.
 */
#include "common/whole_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/scoped_temp_dir.h"

namespace zorv {
namespace {

using ::testing::HasSubstr;

TEST(WholeFileTest, ReadsARegularFileUpToTheLimit) {
  ScopedTempDir tmp;
  // The explicit length 3 keeps the zero byte; a plain literal would end at "a".
  const std::string file = tmp.write("f.bin", std::string("a\0b", 3)).string();
  EXPECT_EQ(read_whole_file(file, "the file", 3), std::string("a\0b", 3));
  // A size equal to the limit is accepted, down to no bytes under a limit of 0.
  EXPECT_EQ(read_whole_file(tmp.write("empty", "").string(), "the file", 0), "");
}

// Devices never end and FIFOs wait for a writer: both are refused before
// any byte is read, as are files above the limit.
TEST(WholeFileTest, RefusesWhatIsNotABoundedRegularFile) {
  ScopedTempDir tmp;
  const std::string fifo = (tmp.path() / "fifo").string();
  // Nothing opens this FIFO for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"/dev/zero", "/dev/zero: the file is not a regular file"},
      {fifo, fifo + ": the file is not a regular file"},
      {tmp.path().string(), "the file is not a regular file"},
      {tmp.write("big", "1234").string(),
       "the file is larger than the limit of 3 bytes"},
  };
  for (const Case& c : cases) {
    try {
      read_whole_file(c.path, "the file", 3);
      // Non-fatal, so the remaining cases still run.
      ADD_FAILURE() << c.path;
    } catch (const FormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(WholeFileTest, AMissingFileGivesTheSystemsReason) {
  try {
    read_whole_file("/nonexistent/f", "the file", 10);
    ADD_FAILURE();
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_THAT(e.what(), HasSubstr("cannot open the file"));
  }
}

}  // namespace
}  // namespace zorv
