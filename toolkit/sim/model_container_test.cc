/*
 * Checks the JSON rendering and the container writer against exact text and bytes. Containers are
 * written to a scratch folder, taken apart again by read_container and compared piece by piece.
 * Folder listings after good and failed writes show that no temporary file stays behind.
 */
#include "toolkit/sim/model_container.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "toolkit/sim/sim_test_util.h"

namespace zorv::sim {
namespace {

namespace fs = std::filesystem;

TEST(ModelContainerTest, JsonTextOfEveryKind) {
  struct Case {
    Value value;
    std::string json;
  };
  const Case cases[] = {
      {Value(), "null"},
      {true, "true"},
      {-3, "-3"},
      {255.0, "255.0"},
      {1e-05, "1e-05"},
      {std::numeric_limits<double>::infinity(), "\"inf\""},
      {-std::numeric_limits<double>::infinity(), "\"-inf\""},
      {std::nan(""), "\"nan\""},
      {"a\"b\\c\n\x01\t", "\"a\\\"b\\\\c\\n\\u0001\\t\""},
      {List{1, "x", List{}}, "[1, \"x\", []]"},
      {ConfigMap{{"k", 0.5}, {"e", ConfigMap{}}}, "{\"k\": 0.5, \"e\": {}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text(c.value), c.json);
  }
}

TEST(ModelContainerTest, WritesSourcesBehindADescribingHeader) {
  ScopedTempDir dir;
  const std::string blobs(70000, '\x7f');  // longer than one copy chunk
  ModelDescription desc{
      .target = "qx7200",
      .framework = "caffe",
      .do_quantization = true,
      .settings = ConfigMap{{"mean_values", List{List{0.0, 0.0}}},
                            {"quantized_dtype", "asymmetric_quantized-8"}},
      .input_size_list = List{List{1, 3, 8, 8}},
      .inputs = List{"data"},
      .outputs = Value(),
      .sources = {{"model", dir.write("src/net.prototxt", "layer {}")},
                  {"blobs", dir.write("src/net.caffemodel", blobs)}},
  };
  const fs::path out = dir.path() / "net.zorv";
  // The destination exists beforehand, so the test also shows that a complete write replaces it.
  dir.write("net.zorv", "an older model");
  std::string err;
  ASSERT_TRUE(write_model_container(out, desc, &err)) << err;

  auto c = read_container(file_bytes(out));
  ASSERT_TRUE(c);
  // The length is spelled out because the magic ends in a zero byte; a plain literal would stop
  // after seven characters.
  EXPECT_EQ(c->magic, std::string("ZORVSIM\0", 8));
  EXPECT_EQ(c->version, 1u);
  // The names come without their src folder, outputs is null because it was given an empty Value,
  // and size 8 is the length of "layer {}".
  EXPECT_EQ(c->header,
            "{\"target\": \"qx7200\", \"framework\": \"caffe\", "
            "\"do_quantization\": true, \"settings\": {\"mean_values\": "
            "[[0.0, 0.0]], \"quantized_dtype\": \"asymmetric_quantized-8\"}, "
            "\"input_size_list\": [[1, 3, 8, 8]], \"inputs\": [\"data\"], "
            "\"outputs\": null, \"sources\": [{\"role\": \"model\", \"name\": "
            "\"net.prototxt\", \"size\": 8}, {\"role\": \"blobs\", \"name\": "
            "\"net.caffemodel\", \"size\": 70000}]}");
  EXPECT_EQ(c->payloads, (std::vector<std::string>{"layer {}", blobs}));
  // A temporary file left over from the write would show up here as a third entry.
  EXPECT_EQ(entry_names(dir.path()), (std::vector<std::string>{"net.zorv", "src"}));
}

TEST(ModelContainerTest, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  ScopedTempDir dir;
  const fs::path source = dir.write("net.onnx", kTinyOnnx);
  const fs::path missing_source = dir.path() / "gone.onnx";
  dir.write("old.zorv", "an older model");
  // Creating a file inside makes taken.zorv a folder, which the finished container cannot replace.
  dir.write("taken.zorv/inside", "");
  struct Case {
    fs::path out;
    fs::path source;
    std::string err;
  };
  const std::string d = dir.path().string();
  // The first case fails while sources are measured, before any output is opened, so its message
  // has no "cannot write" part. The other two have a good source and fail on the destination.
  const Case cases[] = {
      {dir.path() / "old.zorv", missing_source,
       "source '" + missing_source.string() +
           "' cannot be read: No such file or directory"},
      {dir.path() / "no/such/net.zorv", source,
       "cannot write '" + d + "/no/such/net.zorv': No such file or directory"},
      {dir.path() / "taken.zorv", source,
       "cannot write '" + d + "/taken.zorv': Is a directory"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(write_model_container(
        c.out, {.framework = "onnx", .sources = {{"model", c.source}}}, &err));
    EXPECT_EQ(err, c.err);
    // Listed after each case, so a leftover is reported against the failure that caused it.
    EXPECT_EQ(entry_names(dir.path()),
              (std::vector<std::string>{"net.onnx", "old.zorv", "taken.zorv"}));
  }
  EXPECT_EQ(file_bytes(dir.path() / "old.zorv"), "an older model");
}

}  // namespace
}  // namespace zorv::sim
