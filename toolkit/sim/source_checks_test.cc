/*
 * Tests the checks on model files, ONNX framing and dataset lists, comparing the returned flag and
 * the exact error text. In the tables an empty err stands for success, so that one field gives
 * both the expected result and the expected message. Framing cases are read from memory, while the
 * file and list cases use a temporary folder.
 */
#include "toolkit/sim/source_checks.h"

#include <gtest/gtest.h>

#include <sstream>

#include "toolkit/sim/sim_test_util.h"

namespace zorv::sim {
namespace {

namespace fs = std::filesystem;

TEST(SourceChecksTest, ModelFileMustBeReadableAndNotEmpty) {
  ScopedTempDir dir;
  const fs::path good = dir.write("net.onnx", "x");
  const fs::path empty = dir.write("empty.onnx", "");
  const fs::path missing = dir.path() / "missing.onnx";
  struct Case {
    fs::path path;
    std::string err;  // empty when the file passes
  };
  const Case cases[] = {
      {good, ""},
      {empty, "model file '" + empty.string() + "' is empty"},
      {missing, "model file '" + missing.string() + "' does not exist"},
      {dir.path(),
       "model file '" + dir.path().string() + "' is not a regular file"},
      {"", "no model file was given"},
  };
  for (const Case& c : cases) {
    std::string err;
    // err is empty before the call and must still be empty after a pass, so a check that left text
    // behind on success would fail.
    EXPECT_EQ(check_model_file(c.path, &err), c.err.empty()) << c.path;
    EXPECT_EQ(err, c.err);
  }
}

TEST(SourceChecksTest, OnnxFramingWalksTopLevelFields) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::string err;  // empty when the bytes pass
  };
  // A key byte is the field number times 8 plus the wire type: 3a is field 7 with type 2, 38 is
  // field 7 with type 0. Offsets point at the key of the failing field. In 3a 00 15 01 the empty
  // graph fills bytes 0 and 1, so the 32-bit field starts at byte 2 and lacks three of its four
  // bytes. The s suffix keeps NUL bytes that would otherwise end the string.
  const Case cases[] = {
      {kTinyOnnx, ""},
      // A 64-bit and a 32-bit field beside the graph.
      {"\x09"s + "12345678" + "\x15" + "1234" + "\x3a\x01z", ""},
      {"\x08\x07"s, "no graph"},
      {"\x38\x01"s, "no graph"},  // field 7 as a varint is no graph
      {"\x08\x07\x3b"s, "unknown wire type 3 at byte 2"},
      {"\x3a\x05\x00"s, "field at byte 0 runs past the end"},
      {"\x08\x80"s, "broken varint at byte 0"},
      {"\x00\x01"s, "field number 0 at byte 0"},
      {"\x3a"s, "broken length at byte 0"},
      {"\x3a\x00\x15\x01"s, "field at byte 2 runs past the end"},
      {"", "no graph"},
      {"hello, this is text", "unknown wire type 4 at byte 2"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.bytes);
    std::string err;
    EXPECT_EQ(check_onnx_framing(in, &err), c.err.empty()) << c.err;
    EXPECT_EQ(err, c.err);
  }
}

TEST(SourceChecksTest, RealOnnxFilePassesFraming) {
  const fs::path model = fs::path(ZORV_SOURCE_DIR) /
                         "examples/tiny_classifier/tiny_classifier.onnx";
  std::ifstream in(model, std::ios::binary);
  ASSERT_TRUE(in) << model;
  std::string err;
  EXPECT_TRUE(check_onnx_framing(in, &err)) << err;
}

TEST(SourceChecksTest, DatasetListNeedsAFirstSampleThatExists) {
  ScopedTempDir dir;
  dir.write("a.npy", "a");
  dir.write("sub/b.npy", "b");
  const std::string missing = (dir.path() / "missing.npy").string();
  struct Case {
    std::string list;
    std::string err;  // after "dataset list '<list>' "; empty on success
  };
  // Blank lines are skipped, a lone carriage return ends a line, and relative names are resolved
  // against the list's folder. A missing file passes when only a later sample names it. A tab does
  // not separate names, yet a line holding just a tab counts as blank.
  const Case cases[] = {
      {"a.npy sub/b.npy\n", ""},
      {"\n  \n  a.npy   sub/b.npy \nmissing.npy\n", ""},
      {"\r\r a.npy\rmissing.npy", ""},
      {(dir.path() / "a.npy").string() + "\r\n", ""},
      {"a.npy missing.npy\n", "names '" + missing + "', which does not exist"},
      {"", "names no sample"},
      {" \n\t\n", "names no sample"},
      {"a.npy\tsub/b.npy\n", "names '" +
                                 (dir.path() / "a.npy\tsub/b.npy").string() +
                                 "', which does not exist"},
  };
  for (const Case& c : cases) {
    const fs::path list = dir.write("list.txt", c.list);
    std::vector<NumberedSample> samples;
    std::string err;
    EXPECT_EQ(read_dataset(list, &samples, &err), c.err.empty()) << c.list;
    EXPECT_EQ(err, c.err.empty()
                       ? ""
                       : "dataset list '" + list.string() + "' " + c.err);
  }
  std::vector<NumberedSample> samples;
  std::string err;
  EXPECT_FALSE(read_dataset(dir.path() / "none.txt", &samples, &err));
  EXPECT_EQ(err, "dataset list '" + (dir.path() / "none.txt").string() +
                     "' does not exist");
}

}  // namespace
}  // namespace zorv::sim
