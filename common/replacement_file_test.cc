#include "common/replacement_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include "common/scoped_temp_dir.h"
#include "common/whole_file.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
  return read_whole_file(file.string(), "test file", size_t{1} << 30);
}

std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    names.insert(e.path().filename().string());
  }
  return names;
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

TEST(ReplacementFileTest, AppendsWholeFilesBetweenWrites) {
  ScopedTempDir dir;
  std::string big(3 << 20, '\0');
  for (size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>(k * 7);
  const fs::path source = dir.write("source.bin", big);
  const fs::path target = dir.path() / "out.bin";

  ReplacementFile out(target, "test file");
  out.write("head");
  EXPECT_EQ(out.append_file(source), big.size());
  out.write("tail");
  EXPECT_FALSE(fs::exists(target));
  out.commit();
  EXPECT_EQ(contents(target), "head" + big + "tail");
}

// /proc files live on a file system that declines in-kernel copies, so
// the buffered path copies them.
TEST(ReplacementFileTest, CopiesThroughABufferWhenTheKernelDeclines) {
  ScopedTempDir dir;
  const fs::path target = dir.path() / "out.bin";
  ReplacementFile out(target, "test file");
  const uint64_t copied = out.append_file("/proc/version");
  out.commit();
  const std::string expected = contents("/proc/version");
  EXPECT_EQ(copied, expected.size());
  EXPECT_EQ(contents(target), expected);
}

TEST(ReplacementFileTest, MissingSourceIsNamedAndTargetUntouched) {
  ScopedTempDir dir;
  const fs::path target = dir.write("out.bin", "old");
  {
    ReplacementFile out(target, "test file");
    try {
      out.append_file(dir.path() / "absent.bin");
      FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.path1(), dir.path() / "absent.bin");
    }
  }
  EXPECT_EQ(contents(target), "old");
}

// A writer killed before committing leaves nothing that outlives the next
// write of the same target: no file at all where the file system makes
// files without a name, its stale temporary file removed elsewhere.
TEST(ReplacementFileTest, KilledWriterLeavesNoTemporaryFile) {
  ScopedTempDir dir;
  const fs::path target = dir.write("m.zorv", "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReplacementFile out(target, "test file");
    out.write(std::string(1 << 20, 'x'));
    std::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(contents(target), "old");
  ReplacementFile again(target, "test file");
  again.write("new");
  again.commit();
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"m.zorv"});
  EXPECT_EQ(contents(target), "new");
}

TEST(ReplacementFileTest, RemovesOnlyAbandonedTemporariesOfItsTarget) {
  ScopedTempDir dir;
  const std::set<std::string> kept = {
      ".m.zorv.x1.tmp",     // not a number
      ".m.zorv..tmp",       // no number
      ".n.zorv.123.tmp",    // another target's
      "m.zorv.123.tmp",     // not hidden
      ".m.zorv.777.tmp",    // its writer lives: locked below
  };
  for (const std::string& name : kept) dir.write(name, "x");
  dir.write(".m.zorv.123.tmp", "abandoned");
  dir.write(".m.zorv.4294967295.tmp", "abandoned");
  const int live = ::open((dir.path() / ".m.zorv.777.tmp").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  ReplacementFile out(dir.path() / "m.zorv", "test file");
  out.write("new");
  out.commit();
  ::close(live);
  std::set<std::string> expected = kept;
  expected.insert("m.zorv");
  EXPECT_EQ(entries_of(dir.path()), expected);
}

}  // namespace
}  // namespace zorv
