/*
 * Checks join_path, normal_path and folder_part against exact strings, among them empty input, the
 * root and doubled separators.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(PathsTest, JoinAppendsOrReplaces) {
  EXPECT_EQ(join_path("/a/b", "c.onnx"), "/a/b/c.onnx");
  EXPECT_EQ(join_path("/a/b/", "c.onnx"), "/a/b/c.onnx");
  EXPECT_EQ(join_path("/a/b", "/abs/c.onnx"), "/abs/c.onnx");
  EXPECT_EQ(join_path("/a/b", "../c"), "/a/b/../c");
  // An empty path still gets the separator, so the result is the folder with a trailing '/'.
  EXPECT_EQ(join_path("/a", ""), "/a/");
  EXPECT_EQ(join_path("", "c"), "c");
}

TEST(PathsTest, NormalResolvesDotsAndSeparators) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"},
      {"a/../../b", "../b"},    {"./", "."},           {"/", "/"},
      {"", "."},
  };
  // The input is streamed so that a failure tells which row of the table broke.
  for (const Case& c : cases) EXPECT_EQ(normal_path(c.in), c.out) << c.in;
}

TEST(PathsTest, FolderPart) {
  EXPECT_EQ(folder_part("cfg/m.yml"), "cfg");
  EXPECT_EQ(folder_part("m.yml"), "");
  EXPECT_EQ(folder_part("/m.yml"), "/");
  EXPECT_EQ(folder_part("a//m.yml"), "a");
}

}  // namespace
}  // namespace zorv
