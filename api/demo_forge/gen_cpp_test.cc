#include <gtest/gtest.h>

#include <filesystem>

#include "api/demo_forge/demo_forge.h"
#include "api/demo_forge/memory_template_tree.h"
#include "api/demo_forge/test_util.h"
#include "common/error.h"
#include "common/npy.h"

namespace zorv::api::demo_forge {
namespace {

namespace fs = std::filesystem;

const std::string kSuccess =
    "Generate cpp code success. Folder named \"./zorv_deploy_demo\" should be "
    "created. Please follow the introduction of "
    "\"./zorv_deploy_demo/README.md\" to execute the demo.";

class GenCppTest : public DemoForgeTest {
 protected:
  // Points the output at the test's own folder, so the result lies at demo(). Tests that need a
  // bad value start from this valid mapping and overwrite one key.
  ConfigMap cfg(bool prepare_data) {
    return {{"path", tmp.path().string()},
            {"prepare_data", prepare_data},
            {"zorv_name", "m.zorv"}};
  }
  fs::path demo() const { return tmp.path() / "zorv_deploy_demo"; }
};

TEST_F(GenCppTest, WithoutDataCopiesTheTemplateAndWritesRunSh) {
  EXPECT_EQ(gen_cpp(cfg(false), base, bindings()), 0);
  EXPECT_EQ(log.reports, (Reports{{'i', kSuccess}}));
  EXPECT_EQ(read_file(demo() / "run.sh"),
            kRunShPrologue + "./zorv_deploy_demo m.zorv\n");
  EXPECT_TRUE(fs::is_regular_file(demo() / "README.md"));
  EXPECT_TRUE(fs::is_directory(demo() / "lib"));
  // Tests the one execute bit by masking; the launcher's build script must stay runnable after the
  // copy.
  EXPECT_NE(
      fs::status(demo() / "build.sh").permissions() & fs::perms::owner_exec,
      fs::perms::none);
  EXPECT_FALSE(fs::exists(demo() / "data"));
  // Without data preparation the model is not asked to do anything.
  EXPECT_TRUE(base.calls.empty());
}

TEST_F(GenCppTest, SecondRunStartsAfresh) {
  // The toolkit's own dataset reader, on a real list file.
  const Bindings real_reader = {.zorvLog = &log};
  base.meta =
      ConfigMap{{"dataset", tmp.write("src/list.txt", "a.npy\n").string()},
                {"attrs", ConfigMap{{"in", tensor(false, 0, {1, 3, 2, 2})},
                                    {"first_out", tensor(true, 0)}}}};
  base.outputs = {NdArray::from<float>({1}, {1.5f})};
  save_npy(tmp.path() / "src/a.npy", NdArray::from<float>({2}, {1, 2}));
  EXPECT_EQ(gen_cpp(cfg(true), base, real_reader), 0);
  EXPECT_TRUE(fs::exists(demo() / "data/outputs/golden/first_out.npy"));

  // Renames the output between the runs, so a golden file left from the first run would be found
  // under its old name.
  base.meta.set("attrs", ConfigMap{{"in", tensor(false, 0, {1, 3, 2, 2})},
                                   {"second_out", tensor(true, 0)}});
  log.reports.clear();
  EXPECT_EQ(gen_cpp(cfg(true), base, real_reader), 0);
  EXPECT_EQ(log.reports,
            (Reports{{'w', "demo folder " + demo().string() +
                               " already exist, will be remove frist"},
                     {'i', kSuccess}}));
  EXPECT_FALSE(fs::exists(demo() / "data/outputs/golden/first_out.npy"));
  EXPECT_EQ(load_npy(demo() / "data/outputs/golden/second_out.npy"),
            base.outputs[0]);
  // The sample's path is relative to the demo folder and not to its source in src, so the launcher
  // uses the copied file.
  EXPECT_EQ(read_file(demo() / "run.sh"),
            kRunShPrologue + "./zorv_deploy_demo m.zorv data/inputs/a.npy\n");
}

TEST_F(GenCppTest, EmptyPathUsesTheWorkingFolder) {
  ConfigMap c = cfg(false);
  c.set("path", "");
  // The demo then lands in the working folder, which is moved to the temporary one so that demo()
  // still finds it.
  ScopedWorkingFolder in(tmp.path());
  EXPECT_EQ(gen_cpp(c, base, bindings()), 0);
  EXPECT_TRUE(fs::is_regular_file(demo() / "run.sh"));
}

TEST_F(GenCppTest, IntegerPrepareDataIsReportedAndCountsAsTrue) {
  ConfigMap c = cfg(false);
  // Replaces the false set by cfg(), so the dataset warning below proves that the preparation was
  // entered.
  c.set("prepare_data", 1);
  EXPECT_EQ(gen_cpp(c, base, bindings()), 0);
  // Neither the wrong kind nor the missing dataset stops the run: both are logged and the success
  // message still follows.
  EXPECT_EQ(
      log.reports,
      (Reports{{'e', "demo_forge_cfg check failed. 1 is not a boolean"},
               {'w', "dataset not exist, ignore prepare data for deploy demo"},
               {'i', kSuccess}}));
}

// The template is copied before the key is missed; the unfinished demo
// is not left behind, under its name or another.
TEST_F(GenCppTest, MissingKeysFailLeavingNoDemoFolder) {
  EXPECT_THROW(
      gen_cpp(ConfigMap{{"path", tmp.path().string()}}, base, bindings()),
      MissingKeyError);
  // One report each for "prepare_data" and "zorv_name". The check goes through both before gen_cpp
  // reads "prepare_data" and throws.
  EXPECT_EQ(log.reports.size(), 2u);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(GenCppTest, UnusablePathFailsBeforeWriting) {
  // The list fails when gen_cpp asks for a mapping, the second case when it asks for "path" as
  // text. Both come before the draft is made.
  const Value cases[] = {
      List{tmp.path().string()},
      ConfigMap{{"path", 3}, {"prepare_data", false}, {"zorv_name", "m"}}};
  for (const Value& c : cases) {
    EXPECT_THROW(gen_cpp(c, base, bindings()), TypeError) << text_form(c);
  }
  // Both cases log into the same list, so the front one belongs to the list that is not a mapping.
  EXPECT_EQ(log.reports.front().level, 'e');
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(GenCppTest, CopiesTheBoundTemplateTree) {
  MemoryTemplateTree tree;
  tree.files["README.md"] = {"read me"};
  // Owner-only permissions differ from the usual ones for a new file, so the check below shows
  // that the tree's mode is applied.
  tree.files["bin/start.sh"] = {"#!/bin/sh\n", fs::perms::owner_all};
  Bindings b = bindings();
  b.template_tree = &tree;
  EXPECT_EQ(gen_cpp(cfg(false), base, b), 0);
  EXPECT_EQ(read_file(demo() / "README.md"), "read me");
  EXPECT_EQ(fs::status(demo() / "bin/start.sh").permissions(),
            fs::perms::owner_all);
  // The bound tree has no run.sh; the generator adds it to whatever the tree supplies.
  EXPECT_TRUE(fs::is_regular_file(demo() / "run.sh"));
}

// No template tree where it should be: the generation stops with an error
// naming the place, before any demo folder exists and without a success
// report.
TEST_F(GenCppTest, AMissingTemplateTreeStopsTheGeneration) {
  const fs::path nowhere = tmp.path() / "no_template";
  const FolderTemplateTree missing(nowhere);
  MemoryTemplateTree absent;
  absent.present = false;
  // The casts give both trees one pointer type, which the braced list needs to be deduced.
  for (const TemplateTree* tree : {static_cast<const TemplateTree*>(&missing),
                                   static_cast<const TemplateTree*>(&absent)}) {
    Bindings b = bindings();
    b.template_tree = tree;
    try {
      gen_cpp(cfg(false), base, b);
      ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
      // Code and wording are the same for a folder tree and an in-memory one, so callers need not
      // know which is bound.
      EXPECT_NE(std::string(e.what()).find("demo template tree not found"),
                std::string::npos);
    }
  }
  try {
    FolderTemplateTree(nowhere).copy_to(demo());
  } catch (const fs::filesystem_error& e) {
    // The exception carries the template's place as its first path, not the copy's destination.
    EXPECT_EQ(e.path1(), nowhere);
  }
  EXPECT_FALSE(fs::exists(demo()));
  // The configuration is valid and no old folder exists, so any report here would be a false
  // success or a stray warning.
  EXPECT_TRUE(log.reports.empty());
}

}  // namespace
}  // namespace zorv::api::demo_forge
