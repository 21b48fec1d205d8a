/*
 * Tests that nested switches go back to the folders they left, and that a failed switch leaves the
 * working folder as it was.
 */
#include "common/working_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/scoped_temp_dir.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;

TEST(WorkingFolderSwitchTest, EntersAndGoesBackEvenWhenTheOldFolderMoved) {
  ScopedTempDir tmp;
  fs::create_directories(tmp.path() / "old");
  fs::create_directories(tmp.path() / "new");
  const fs::path before = fs::current_path();
  {
    WorkingFolderSwitch outer(tmp.path() / "old");
    {
      WorkingFolderSwitch inner(tmp.path() / "new");
      // canonical resolves symbolic links in the temporary path, which the system's current path
      // already has resolved.
      EXPECT_EQ(fs::current_path(), fs::canonical(tmp.path() / "new"));
      // `inner` holds "old" open, so its destructor returns to that folder under the name "moved";
      // a saved path would no longer exist.
      fs::rename(tmp.path() / "old", tmp.path() / "moved");
    }
    EXPECT_EQ(fs::current_path(), fs::canonical(tmp.path() / "moved"));
  }
  EXPECT_EQ(fs::current_path(), before);
}

TEST(WorkingFolderSwitchTest, AFolderThatCannotBeEnteredChangesNothing) {
  const fs::path before = fs::current_path();
  try {
    // The constructor throws, so no destructor runs, and the last check sees what the constructor
    // itself left.
    WorkingFolderSwitch in("/nonexistent/folder", "the dataset folder");
    ADD_FAILURE();
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find("cannot enter the dataset folder"),
              std::string::npos);
  }
  EXPECT_EQ(fs::current_path(), before);
}

}  // namespace
}  // namespace zorv
