#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "api/demo_forge/internal.h"
#include "api/demo_forge/test_util.h"
#include "common/scoped_temp_dir.h"

namespace zorv::api::demo_forge {
namespace {

namespace fs = std::filesystem;
using Names = std::optional<std::vector<std::string>>;

TEST(GenRunShTest, WritesThePrologueAndTheCommandLine) {
  struct Case {
    Value zorv_name;
    Names inputs;
    std::string command;
  };
  const Case cases[] = {
      {"m.zorv", std::nullopt, "./zorv_deploy_demo m.zorv"},
      {"m.zorv", Names{std::vector<std::string>{}},
       "./zorv_deploy_demo m.zorv "},
      {"m.zorv", Names{{"a.npy"}},
       "./zorv_deploy_demo m.zorv data/inputs/a.npy"},
      {"m.zorv", Names{{"a.npy", "b.jpg"}},
       "./zorv_deploy_demo m.zorv data/inputs/a.npy#data/inputs/b.jpg"},
      {"m.zorv", Names{{"a;b $(x).jpg", "c.npy"}},
       "./zorv_deploy_demo m.zorv 'data/inputs/a;b "
       "$(x).jpg'#data/inputs/c.npy"},
      {"it's a.zorv", std::nullopt, "./zorv_deploy_demo 'it'\\''s a.zorv'"},
      {"#m.zorv", std::nullopt, "./zorv_deploy_demo '#m.zorv'"},
      {"", std::nullopt, "./zorv_deploy_demo ''"},
      {7, std::nullopt, "./zorv_deploy_demo 7"},
  };
  ScopedTempDir tmp;
  const fs::path demo = tmp.path() / "zorv_deploy_demo";
  fs::create_directory(demo);
  for (const Case& c : cases) {
    _gen_run_sh(demo, c.zorv_name, c.inputs);
    EXPECT_EQ(read_file(demo / "run.sh"),
              kRunShPrologue + c.command + "\n");
  }
}

// The shell sees each outside name as one argument and runs nothing in it.
TEST(GenRunShTest, HostileNamesStayArguments) {
  ScopedTempDir tmp;
  const fs::path demo = tmp.path() / "zorv_deploy_demo";
  tmp.write("zorv_deploy_demo/zorv_deploy_demo",
            "printf '%s\\n' \"$#\" \"$@\" > args\n");
  fs::permissions(demo / "zorv_deploy_demo", fs::perms::owner_all);
  _gen_run_sh(demo, "m $(touch pwned).zorv",
              Names{{"a;b $(touch pwned).jpg", "x'y`touch pwned`"}});
  const std::string command = "cd '" + demo.string() + "' && sh run.sh";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(
      read_file(demo / "args"),
      "2\nm $(touch pwned).zorv\n"
      "data/inputs/a;b $(touch pwned).jpg#data/inputs/x'y`touch pwned`\n");
  EXPECT_FALSE(fs::exists(demo / "pwned"));
}

// Started from elsewhere, as a program or through sh, from a folder whose
// path has a space: the program runs in the demo folder with lib/ in front
// of the library path the caller had, or alone when there was none.
TEST(GenRunShTest, RunsFromAnyFolderAndExtendsTheLibraryPath) {
  ScopedTempDir tmp;
  const fs::path demo = tmp.path() / "my demos" / "zorv_deploy_demo";
  tmp.write("my demos/zorv_deploy_demo/zorv_deploy_demo",
            "printf '%s\\n' \"$PWD\" \"$LD_LIBRARY_PATH\" > where\n");
  fs::permissions(demo / "zorv_deploy_demo", fs::perms::owner_all);
  _gen_run_sh(demo, "m.zorv");
  const std::string lib = demo.string() + "/lib";
  const struct {
    std::string command;
    std::string library_path;
  } cases[] = {
      {"cd / && LD_LIBRARY_PATH=/opt/x '" + demo.string() + "/run.sh'",
       lib + ":/opt/x"},
      {"cd '" + tmp.path().string() +
           "' && env -u LD_LIBRARY_PATH sh 'my demos/zorv_deploy_demo/run.sh'",
       lib},
  };
  for (const auto& c : cases) {
    fs::remove(demo / "where");
    ASSERT_EQ(std::system(c.command.c_str()), 0) << c.command;
    EXPECT_EQ(read_file(demo / "where"),
              demo.string() + "\n" + c.library_path + "\n")
        << c.command;
  }
}

TEST(GenRunShTest, UnwritableScriptThrows) {
  ScopedTempDir tmp;
  EXPECT_THROW(_gen_run_sh(tmp.path() / "missing", "m.zorv"),
               fs::filesystem_error);
}

// A write that fails part-way (here: a file-size limit, as a full disk
// would) leaves no launcher at all and reports the system's reason.
TEST(GenRunShTest, AFailedWriteLeavesNoHalfLauncher) {
  ScopedTempDir tmp;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::error_code code;
  try {
    _gen_run_sh(tmp.path(), "m.zorv");
  } catch (const fs::filesystem_error& e) {
    code = e.code();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(code, std::errc::file_too_large);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace zorv::api::demo_forge
