/*
 * Runs _prepare_data_and_gen_result against a scripted base and a temporary demo folder, then
 * checks what it returned, logged, called and left on disk. The fixture describes a model with one
 * image input and two outputs. A test changes that description, the samples or the canned results
 * before it calls prepare(). The early exits come first, then a full run whose golden files numpy
 * reads back, then duplicate names, an undecodable image, refused names and samples, and missing
 * results.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "api/demo_forge/internal.h"
#include "api/demo_forge/test_util.h"
#include "common/error.h"
#include "common/npy.h"

namespace zorv::api::demo_forge {
namespace {

namespace fs = std::filesystem;
using Names = std::optional<std::vector<std::string>>;

// Runs /usr/bin/python3 on `script` and returns what it printed.
std::string python(const std::string& script) {
  // The script sits inside double quotes on a shell command line, so it must not hold a double
  // quote, a dollar sign or a backquote; Python strings in it use single quotes.
  const std::string command = "/usr/bin/python3 -c \"" + script + "\"";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[256];
  // The buffer is not null-terminated, so exactly the n bytes read are appended; a count of 0 ends
  // the loop.
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  pclose(pipe);
  return out;
}

class PrepareDataTest : public DemoForgeTest {
 protected:
  void SetUp() override {
    demo = tmp.path() / "zorv_deploy_demo";
    fs::create_directory(demo);
    // "boxes" is listed before "prob" but has position 1, so names taken in listing order instead
    // of by position would pair with the wrong results.
    base.meta =
        ConfigMap{{"dataset", (tmp.path() / "dataset.txt").string()},
                  {"attrs", ConfigMap{{"image", tensor(false, 0, {1, 3, 2, 2})},
                                      {"boxes", tensor(true, 1)},
                                      {"prob", tensor(true, 0)}}}};
    // Results go by output position: the float array belongs to "prob" (0) and the int32 array to
    // "boxes" (1).
    base.outputs = {NdArray::from<float>({2}, {0.25f, 0.75f}),
                    NdArray::from<int32_t>({1, 2}, {-3, 7})};
  }

  Names prepare() {
    return _prepare_data_and_gen_result(demo, base, bindings());
  }

  fs::path demo;
};

TEST_F(PrepareDataTest, NoDatasetTouchesNothing) {
  // A null dataset ends the call before the runtime is looked at, hence no recorded calls below.
  base.meta.set("dataset", nullptr);
  EXPECT_EQ(prepare(), std::nullopt);
  EXPECT_EQ(
      log.reports,
      (Reports{
          {'w', "dataset not exist, ignore prepare data for deploy demo"}}));
  EXPECT_TRUE(base.calls.empty());
  EXPECT_TRUE(datasets_read.empty());
  EXPECT_FALSE(fs::exists(demo / "data"));
}

TEST_F(PrepareDataTest, EmptyDatasetStillInitialisesTheRuntime) {
  // No samples are set here. The runtime is initialised before the dataset is read, so
  // init_runtime is recorded even though nothing gets prepared.
  EXPECT_EQ(prepare(), std::nullopt);
  EXPECT_EQ(
      log.reports,
      (Reports{
          {'w', "dataset.txt is empty, ignore prepare data for deploy demo"}}));
  EXPECT_EQ(base.calls, (std::vector<std::string>{"init_runtime"}));
  const BaseInitRuntimeArgs& args = base.init_runtime_args.at(0);
  for (const Value* v : {&args.target, &args.target_sub_class, &args.device_id,
                         &args.perf_debug, &args.eval_mem, &args.async_mode}) {
    EXPECT_TRUE(v->is_null());
  }
  EXPECT_EQ(args.core_mask, Value(0));
  EXPECT_EQ(args.fallback_prior_device, Value("cpu"));
  EXPECT_EQ(datasets_read,
            (std::vector<std::string>{(tmp.path() / "dataset.txt").string()}));
  EXPECT_FALSE(fs::exists(demo / "data"));
}

TEST_F(PrepareDataTest, FirstSampleGivesGoldenFiles) {
  // The wanted shape {1, 3, 2, 2} ends in 2, so the input is not channel-last and the loaded array
  // is turned to (1, 2, 2, 3); its first pixel becomes 0, 4, 8.
  const NdArray input = NdArray::from<uint8_t>(
      {1, 3, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  fs::create_directories(tmp.path() / "in");
  save_npy(tmp.path() / "in/x.npy", input);
  fs::permissions(tmp.path() / "in/x.npy", fs::perms::owner_read |
                                               fs::perms::owner_write |
                                               fs::perms::group_read);
  // Only the first sample may be used: the other two hold plain text, and their names would show
  // up in the listing of data/inputs if they were copied.
  samples = {{(tmp.path() / "in/x.npy").string()},
             {tmp.write("in/second.npy", "unused").string()},
             {tmp.write("in/third.npy", "unused").string()}};
  // With a runtime already there, init_runtime must not be called again, so "inference" is the
  // only call expected.
  base.runtime = true;

  EXPECT_EQ(prepare(), Names{{"x.npy"}});

  EXPECT_TRUE(log.reports.empty());
  EXPECT_EQ(base.calls, (std::vector<std::string>{"inference"}));
  const auto& call = base.inference_calls.at(0);
  ASSERT_TRUE(call.inputs.has_value());
  EXPECT_EQ(*call.inputs,
            (std::vector<NdArray>{input.transposed({0, 2, 3, 1})}));
  EXPECT_TRUE(call.args.data_format.is_null());
  EXPECT_EQ(
      fs::status(demo / "data/inputs/x.npy").permissions(),
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::vector<std::string> copied;
  for (const auto& e : fs::directory_iterator(demo / "data/inputs")) {
    copied.push_back(e.path().filename().string());
  }
  EXPECT_EQ(copied, (std::vector<std::string>{"x.npy"}));

  const std::string golden = (demo / "data/outputs/golden").string();
  // Reading the files with numpy checks the written format independently of load_npy, including
  // the element type and shape.
  EXPECT_EQ(python("import numpy as n\n"
                   "for k in ('prob', 'boxes'):\n"
                   "  a = n.load('" +
                   golden +
                   "/' + k + '.npy')\n"
                   "  print(k, a.dtype, a.shape, a.tolist())"),
            "prob float32 (2,) [0.25, 0.75]\n"
            "boxes int32 (1, 2) [[-3, 7]]\n");
}

TEST_F(PrepareDataTest, DuplicateNamesKeepTheLastCopy) {
  const NdArray first = NdArray::from<int8_t>({1}, {1});
  const NdArray second = NdArray::from<int8_t>({1}, {2});
  fs::create_directories(tmp.path() / "one");
  fs::create_directories(tmp.path() / "two");
  save_npy(tmp.path() / "one/same.npy", first);
  save_npy(tmp.path() / "two/same.npy", second);
  // Both files are copied to data/inputs/same.npy, the second over the first. Loading starts after
  // all copies are done, so both inputs read the value 2, while the returned list still has one
  // entry per input.
  samples = {{(tmp.path() / "one/same.npy").string(),
              (tmp.path() / "two/same.npy").string()}};
  base.meta.set("attrs", ConfigMap{{"a", tensor(false, 0, {1})},
                                   {"b", tensor(false, 1, {1})},
                                   {"prob", tensor(true, 0)}});

  EXPECT_EQ(prepare(), (Names{{"same.npy", "same.npy"}}));
  EXPECT_EQ(load_npy(demo / "data/inputs/same.npy"), second);
  EXPECT_EQ(*base.inference_calls.at(0).inputs,
            (std::vector<NdArray>{second, second}));
}

TEST_F(PrepareDataTest, UndecodableImagePassesNull) {
  samples = {{tmp.write("in/broken.jpg", "not an image").string()}};
  // A failed decode does not stop the run: the loader reports once and gives no arrays, inference
  // is called without inputs, and the copied name is still returned.
  EXPECT_EQ(prepare(), Names{{"broken.jpg"}});
  EXPECT_EQ(log.reports.size(), 1u);
  EXPECT_FALSE(base.inference_calls.at(0).inputs.has_value());
}

TEST_F(PrepareDataTest, GoldenFilesStayInTheGoldenFolder) {
  samples = {{tmp.write("in/broken.jpg", "not an image").string()}};
  // Names are checked after inference but before the golden folder is created, so a refused name
  // leaves no folder behind. Unchecked, "../x" would end up as data/outputs/x.npy.
  for (const char* name : {"../x", "", ".", "..", "a/b"}) {
    base.meta.set("attrs", ConfigMap{{"image", tensor(false, 0, {1, 3, 2, 2})},
                                     {name, tensor(true, 0)}});
    try {
      prepare();
      ADD_FAILURE() << "output '" << name << "' was written";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "output name '" + std::string(name) +
                    "' does not name a file inside the golden folder");
    }
  }
  EXPECT_FALSE(fs::exists(demo / "data/outputs/x.npy"));
  EXPECT_FALSE(fs::exists(demo / "data/outputs/golden"));
}

// A sample whose file count differs from the model's inputs (a million
// names on one line took minutes of copying), or a file whose name holds
// the run.sh separator "#", is refused before anything is copied.
TEST_F(PrepareDataTest, WrongSamplesAreRefusedBeforeCopying) {
  const std::string a = tmp.write("in/a.npy", "unused").string();
  const std::string hash = tmp.write("in/x#y.npy", "unused").string();
  const std::string dataset = (tmp.path() / "dataset.txt").string();
  struct Case {
    std::vector<std::string> sample;
    std::string message;
  } cases[] = {
      {{a, a}, "dataset " + dataset + ": sample 1 (first file '" + a +
                   "') lists 2 files; the model has 1 inputs"},
      {{}, "sample 1 (first file '') lists 0 files; the model has 1 inputs"},
      {{hash}, "input file '" + hash + "' has '#' in its name"},
  };
  for (const Case& c : cases) {
    samples = {c.sample};
    try {
      prepare();
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      // The cases give only part of the message, so a substring search is used.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(demo / "data"));
  EXPECT_TRUE(base.inference_calls.empty());
}

TEST_F(PrepareDataTest, FewerResultsThanOutputsThrow) {
  samples = {{tmp.write("in/broken.jpg", "not an image").string()}};
  // One result is left for two outputs. Golden files are written one at a time in position order,
  // so prob.npy exists by the time "boxes" finds no result and IndexError is thrown.
  base.outputs.pop_back();
  EXPECT_THROW(prepare(), IndexError);
  EXPECT_TRUE(fs::exists(demo / "data/outputs/golden/prob.npy"));
}

}  // namespace
}  // namespace zorv::api::demo_forge
