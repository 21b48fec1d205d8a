#include "common/replacement_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/scoped_temp_dir.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary name is longer than the target's; targets whose names come
// close to the limit of a folder entry must still be written.
TEST(ReplacementFileTest, WritesTargetsWithTheLongestNames) {
  ScopedTempDir tmp;
  for (size_t length : {1, 200, 240, 251, 255}) {
    const fs::path target = tmp.path() / std::string(length, 'n');
    ReplacementFile file(target, "test file");
    file.write("bytes");
    file.commit();
    EXPECT_EQ(contents(target), "bytes") << length;
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 5u);  // no temporary file left behind
}

TEST(ReplacementFileTest, LeavesTheOldFileWhenNotCommitted) {
  ScopedTempDir tmp;
  const fs::path target = tmp.write("t.txt", "old");
  {
    ReplacementFile file(target, "test file");
    file.write("new");
  }
  EXPECT_EQ(contents(target), "old");
}

}  // namespace
}  // namespace zorv
