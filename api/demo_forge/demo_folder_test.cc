/*
 * Tests how a demo folder comes into being, on real temporary folders. The first tests cover the
 * installed template's location and the tree copy with its modes, times and links. The later ones
 * follow a draft: _gen_demo_file checks the place and fills a draft beside it, place() swaps it
 * in, and a draft destroyed before that removes itself. They list the parent folder to show that
 * no temporary names remain.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "api/demo_forge/internal.h"
#include "api/demo_forge/test_util.h"
#include "common/error.h"

namespace zorv::api::demo_forge {
namespace {

namespace fs = std::filesystem;

TEST(TemplateDirTest, LiesBesideTheLibrary) {
  const fs::path dir = _template_dir();
  EXPECT_EQ(dir.parent_path().filename(), "3rdparty");
  EXPECT_EQ(dir.parent_path().parent_path().filename(), "zorv");
  EXPECT_TRUE(fs::is_regular_file(dir / "README.md"));
  EXPECT_TRUE(fs::is_directory(dir / "lib"));
}

TEST(CopyTreeTest, KeepsModesAndTimesAndFollowsLinks) {
  ScopedTempDir tmp;
  const fs::path from = tmp.path() / "from";
  const fs::path tool = tmp.write("from/bin/tool.sh", "#!/bin/sh\n");
  const fs::path data = tmp.write("outside/data.txt", "data");
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read);
  // Two days back, so a copy that merely took the current time could not pass.
  const auto old_time = fs::last_write_time(tool) - std::chrono::hours(48);
  fs::last_write_time(tool, old_time);
  fs::create_directory_symlink(tmp.path() / "outside", from / "linked");
  fs::create_symlink(data, from / "data_link.txt");

  const fs::path to = tmp.path() / "a" / "b" / "to";
  _copy_tree(from, to);

  EXPECT_EQ(fs::status(to / "bin/tool.sh").permissions(),
            fs::perms::owner_all | fs::perms::group_read);
  EXPECT_EQ(fs::last_write_time(to / "bin/tool.sh"), old_time);
  // Writing a file into a folder changes the folder's own time, so a copy keeps it only by setting
  // it after the contents are written.
  EXPECT_EQ(fs::last_write_time(to / "bin"), fs::last_write_time(from / "bin"));
  // symlink_status does not follow links, so this holds only if the copy has a real folder where
  // the source had a link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(to / "linked")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(to / "data_link.txt")));
  EXPECT_EQ(read_file(to / "linked/data.txt"), "data");
}

TEST(CopyTreeTest, RefusesBadLinks) {
  ScopedTempDir tmp;
  tmp.write("loop/file", "x");
  // The link points at the folder that contains it, so following it without a check would descend
  // without end.
  fs::create_directory_symlink(tmp.path() / "loop", tmp.path() / "loop/back");
  EXPECT_THROW(_copy_tree(tmp.path() / "loop", tmp.path() / "out1"), Error);

  tmp.write("dangling/file", "x");
  // A link to nothing cannot be followed to any content, and surfaces as a file-system error
  // instead of being skipped.
  fs::create_symlink(tmp.path() / "nothing", tmp.path() / "dangling/link");
  EXPECT_THROW(_copy_tree(tmp.path() / "dangling", tmp.path() / "out2"),
               fs::filesystem_error);
}

// The names directly inside a folder, hidden ones included, so a leftover draft with a leading dot
// shows up. As a set it does not depend on the order of iteration.
std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST(GenDemoFileTest, ReplacesAnOldFolderWithAWarningWhenPlaced) {
  ScopedTempDir tmp;
  const fs::path demo = tmp.path() / "zorv_deploy_demo";
  tmp.write("zorv_deploy_demo/data/old.txt", "old");
  zorv_log::RecordingLogger log;
  DemoFolderDraft draft = _gen_demo_file(demo, installed_template_tree(), log);
  EXPECT_EQ(log.reports,
            (Reports{{'w', "demo folder " + demo.string() +
                               " already exist, will be remove frist"}}));
  // The warning is already logged here, but the old contents remain readable until place() swaps
  // the folders.
  EXPECT_EQ(read_file(demo / "data/old.txt"), "old");  // until placed
  EXPECT_TRUE(fs::is_regular_file(draft.path() / "README.md"));
  draft.place();
  EXPECT_FALSE(fs::exists(demo / "data"));
  EXPECT_TRUE(fs::is_regular_file(demo / "README.md"));
  // After the exchange the draft's name held the old folder; a single entry shows that it was
  // removed too.
  EXPECT_EQ(entries_of(tmp.path()), std::set<std::string>{"zorv_deploy_demo"});
}

TEST(GenDemoFileTest, UnplacedDraftLeavesTheOldFolderAndNothingElse) {
  ScopedTempDir tmp;
  const fs::path demo = tmp.path() / "zorv_deploy_demo";
  tmp.write("zorv_deploy_demo/old.txt", "old");
  zorv_log::RecordingLogger log;
  {
    // The inner scope ends without place(), so the destructor deletes the draft before the checks
    // below.
    DemoFolderDraft draft =
        _gen_demo_file(demo, installed_template_tree(), log);
  }
  EXPECT_EQ(entries_of(tmp.path()), std::set<std::string>{"zorv_deploy_demo"});
  EXPECT_EQ(entries_of(demo), std::set<std::string>{"old.txt"});
}

// A process killed while writing its draft leaves it behind; the next
// draft for the same place removes it, and only it.
TEST(GenDemoFileTest, DraftsOfKilledWritersAreRemoved) {
  ScopedTempDir tmp;
  const fs::path demo = tmp.path() / "zorv_deploy_demo";
  // Of these three, only the first has both this place's prefix and a number before ".tmp"; the
  // other two must survive.
  tmp.write(".zorv_deploy_demo.12.tmp/README.md", "abandoned");
  tmp.write(".zorv_deploy_demo.x.tmp/README.md", "not a draft");
  tmp.write(".other.12.tmp/README.md", "another place's");
  // Holds its lock while the second draft is made for the same place, so the cleanup must take it
  // for a draft in use and leave it.
  DemoFolderDraft live(demo);
  DemoFolderDraft draft(demo);
  EXPECT_EQ(entries_of(tmp.path()),
            (std::set<std::string>{".zorv_deploy_demo.x.tmp", ".other.12.tmp",
                                   live.path().filename().string(),
                                   draft.path().filename().string()}));
  draft.place();
  // Placing one draft does not disturb another that is still being written.
  EXPECT_TRUE(fs::is_directory(live.path()));
}

TEST(GenDemoFileTest, LeavesLinksAndFilesAlone) {
  ScopedTempDir tmp;
  const fs::path kept = tmp.write("elsewhere/keep.txt", "keep");
  const fs::path link = tmp.path() / "link/zorv_deploy_demo";
  fs::create_directory(tmp.path() / "link");
  fs::create_directory_symlink(kept.parent_path(), link);
  zorv_log::RecordingLogger log;
  try {
    _gen_demo_file(link, installed_template_tree(), log);
    FAIL() << "a link at the demo folder was followed";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "demo folder '" + link.string() +
                  "' is a symbolic link; not removing it");
  }
  // The link is refused before the replacement warning, so nothing has been logged yet.
  EXPECT_TRUE(log.reports.empty());
  EXPECT_EQ(read_file(kept), "keep");

  const fs::path file = tmp.write("file/zorv_deploy_demo", "mine");
  EXPECT_THROW(_gen_demo_file(file, installed_template_tree(), log), Error);
  // The plain file, unlike the link, gets the warning before the error is thrown; that is the one
  // report.
  EXPECT_EQ(log.reports.size(), 1u);
  EXPECT_EQ(read_file(file), "mine");
}

}  // namespace
}  // namespace zorv::api::demo_forge
