/*
 * Checks the framework table through its public lookups: which names are known, which hold an ONNX
 * graph, and that the rows are consistent with one another.
 */
#include "common/frameworks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zorv {
namespace {

// The last four names differ from real ones by case, a trailing blank or being empty, and must not
// match.
TEST(FrameworksTest, NamesAreExactAndOnlyOnnxGraphsRunOnTheEngine) {
  const struct {
    std::string name;
    bool known;
    bool onnx_graph;
  } cases[] = {
      {"onnx", true, true},         {"pytorch", true, true},
      {"caffe", true, false},       {"darknet", true, false},
      {"tensorflow", true, false},  {"tflite", true, false},
      {"ONNX", false, false},       {"Tensorflow", false, false},
      {"", false, false},           {"onnx ", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_framework(c.name) != nullptr, c.known) << c.name;
    EXPECT_EQ(holds_onnx_graph(c.name), c.onnx_graph) << c.name;
  }
}

TEST(FrameworksTest, EachRowIsFoundByItsNameAndKeepsModelApart) {
  std::set<std::string_view> names;
  for (const Framework& f : frameworks()) {
    // insert reports false for a name already present, so two rows sharing a name fail here.
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    // Comparing addresses proves that the lookup returns this very row, not an equal one.
    EXPECT_EQ(find_framework(f.name), &f);
    // The second file sits beside "model" in the same model file.
    EXPECT_NE(f.second_section, "model") << f.name;
  }
}

}  // namespace
}  // namespace zorv
