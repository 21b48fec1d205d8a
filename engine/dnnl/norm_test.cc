#include <gtest/gtest.h>

#include "engine/dnnl/fast_test_util.h"
#include "engine/ops/op_test_util.h"

namespace zorv::engine::dnnl {
namespace {

using engine::testing::random_floats;
using engine::testing::test_node;
using testing::FastCase;
using testing::matches_reference;
using Attrs = std::map<std::string, AttrValue>;

struct NormCase {
  std::string op;
  int opset;
  Shape x;
  Attrs attrs = {};
  // The parameters' shapes (Scale, B, mean, var), all constants.
  std::vector<Shape> params = {};
  // Output names after Y, "" for one left out.
  std::vector<std::string> outputs = {};
};

FastCase fast_case(const NormCase& c, unsigned seed, bool channel_last) {
  FastCase f;
  f.node = test_node(c.op, 1 + c.params.size(), 1 + c.outputs.size(), c.opset,
                     c.attrs);
  for (size_t k = 0; k < c.outputs.size(); ++k) {
    f.node.outputs[k + 1] = c.outputs[k];
  }
  // Wide inputs, so that a softmax that skipped subtracting the maximum
  // would overflow.
  f.inputs.push_back(random_floats(c.x, seed, -40, 40));
  for (size_t k = 0; k < c.params.size(); ++k) {
    // Positive everywhere: BatchNormalization's fourth is a variance.
    f.inputs.push_back(random_floats(c.params[k], seed + 1 + k, 0.25, 2));
    f.constants.insert(k + 1);
  }
  f.channel_last = channel_last;
  return f;
}

// Every rank and axis, with the flattening of Softmax before opset 13.
TEST(DnnlNorm, MatchesReference) {
  const Shape x4 = {2, 3, 4, 5};
  const std::vector<NormCase> cases = {
      {"Softmax", 13, {2, 3, 5}},
      {"Softmax", 13, {2, 3, 5}, {{"axis", int64_t{-1}}}},
      {"Softmax", 13, {7}},
      {"Softmax", 11, x4},
      {"Softmax", 11, x4, {{"axis", int64_t{-1}}}},
      {"Softmax", 11, x4, {{"axis", int64_t{0}}}},
      {"Softmax", 11, x4, {{"axis", int64_t{4}}}},
      {"Softmax", 1, {3, 6}},
      {"LogSoftmax", 13, {4, 9}},
      {"LogSoftmax", 11, x4, {{"axis", int64_t{2}}}},
      {"LayerNormalization", 17, {2, 3, 8}, {}, {{8}, {8}}},
      {"LayerNormalization", 17, {2, 3, 8}, {{"axis", int64_t{1}}}, {{3, 8}, {3, 8}}},
      {"LayerNormalization", 17, {2, 3, 8}, {{"axis", int64_t{0}}, {"epsilon", 0.5f}},
       {{2, 3, 8}, {2, 3, 8}}},
      {"LayerNormalization", 17, {5, 6}, {}, {{6}}},
      {"LayerNormalization", 17, {5, 6}, {}, {{6}, {6}}, {"", ""}},
      {"BatchNormalization", 15, x4, {}, {{3}, {3}, {3}, {3}}},
      {"BatchNormalization", 15, x4, {{"epsilon", 0.25f}}, {{3}, {3}, {3}, {3}}},
      {"BatchNormalization", 9, {4, 3}, {}, {{3}, {3}, {3}, {3}}},
      {"BatchNormalization", 7, {2, 3, 6}, {{"spatial", int64_t{1}}}, {{3}, {3}, {3}, {3}}},
      {"BatchNormalization", 14, {1, 2, 3, 2, 4}, {}, {{2}, {2}, {2}, {2}}},
      {"InstanceNormalization", 6, x4, {}, {{3}, {3}}},
      {"InstanceNormalization", 6, {1, 4, 7}, {{"epsilon", 0.5f}}, {{4}, {4}}},
      {"InstanceNormalization", 6, {3, 2, 1, 1}, {}, {{2}, {2}}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const NormCase& c = cases[k];
    // Only 4-D BatchNormalization meets channel-last tensors.
    const bool both = c.op == "BatchNormalization" && c.x.size() == 4;
    for (bool channel_last : {false, true}) {
      if (channel_last && !both) continue;
      SCOPED_TRACE(::testing::Message()
                   << "case " << k << " " << c.op << " opset " << c.opset
                   << (channel_last ? " channel-last" : ""));
      EXPECT_TRUE(matches_reference(fast_case(c, 5 * k, channel_last)));
    }
  }
}

// What the kernels leave to the reference kernels: parameters that
// broadcast, do not fit or are computed where they must be constant, the statistics
// outputs, per-element batch statistics, a softmax along an axis that is
// not the innermost, other element types and an axis the reference kernel
// reports as out of range.
TEST(DnnlNorm, Declines) {
  const Shape x = {2, 3, 8};
  std::vector<FastCase> cases;
  for (const NormCase& c : std::vector<NormCase>{
           {"LayerNormalization", 17, x, {}, {{1}, {8}}},
           {"LayerNormalization", 17, x, {{"axis", int64_t{1}}}, {{8, 3}, {3, 8}}},
           {"LayerNormalization", 17, x, {}, {{8}, {8}}, {"mean"}},
           {"BatchNormalization", 7, x, {{"spatial", int64_t{0}}},
            {{3, 8}, {3, 8}, {3, 8}, {3, 8}}},
           {"BatchNormalization", 15, {2, 3, 1, 1, 1, 2}, {}, {{3}, {3}, {3}, {3}}},
           {"Softmax", 13, x, {{"axis", int64_t{1}}}},
           {"LogSoftmax", 13, x, {{"axis", int64_t{-3}}}},
           {"Softmax", 13, x, {{"axis", int64_t{3}}}},
           {"Softmax", 11, x, {{"axis", int64_t{4}}}},
       }) {
    cases.push_back(fast_case(c, 1, false));
  }
  FastCase computed = fast_case({"InstanceNormalization", 6, x, {}, {{3}, {3}}}, 1,
                                false);
  computed.constants.clear();
  cases.push_back(computed);
  FastCase doubles = fast_case({"Softmax", 13, x}, 1, false);
  doubles.inputs[0] = NdArray(DType::kFloat64, x);
  cases.push_back(doubles);
  for (const FastCase& f : cases) {
    SCOPED_TRACE(f.node.op);
    EXPECT_EQ(testing::prepare(f, testing::graph_of(f, f.inputs[0].shape())),
              nullptr);
  }
}

}  // namespace
}  // namespace zorv::engine::dnnl
