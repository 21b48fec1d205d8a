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

struct ElementCase {
  std::string op;
  std::vector<Shape> inputs;
  Attrs attrs = {};
  std::set<size_t> constants = {};
  int opset = 13;
};

// Both layouts: a broadcast operand of shape [N, C, 1, 1] holds the same
// bytes in either, so the squeeze-excitation product runs channel-last.
TEST(DnnlElementwise, MatchesReference) {
  const Shape x = {2, 5, 4, 3}, se = {2, 5, 1, 1};
  const std::vector<ElementCase> cases = {
      {"Relu", {x}},
      {"LeakyRelu", {x}, {{"alpha", 0.2f}}},
      {"Sigmoid", {x}},
      {"Tanh", {x}},
      {"HardSwish", {x}, {}, {}, 14},
      {"Clip", {x}, {{"min", -0.5f}, {"max", 0.25f}}, {}, 6},
      {"Clip", {x, {}, {}}, {}, {1, 2}, 13},
      {"Add", {x, x}},
      {"Sub", {x, x}},
      {"Mul", {x, se}},
      {"Mul", {se, x}},
      {"Div", {x, se}},
      {"Add", {x, {5, 1, 1}}, {}, {1}},
      {"Mul", {x, {1}}, {}, {1}},
      {"Add", {{3, 7}, {7}}, {}, {1}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const ElementCase& c = cases[k];
    for (bool channel_last : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "case " << k << " " << c.op
                   << (channel_last ? " channel-last" : ""));
      FastCase f;
      f.node = test_node(c.op, c.inputs.size(), 1, c.opset, c.attrs);
      for (size_t i = 0; i < c.inputs.size(); ++i) {
        f.inputs.push_back(random_floats(c.inputs[i], 7 * k + i, 0.5, 2));
      }
      if (c.op == "Clip" && c.inputs.size() == 3) {
        f.inputs[1] = NdArray::from<float>({}, {-0.5f});
        f.inputs[2] = NdArray::from<float>({}, {0.75f});
      }
      f.constants = c.constants;
      f.channel_last = channel_last;
      EXPECT_TRUE(matches_reference(f));
    }
  }
}

// What oneDNN cannot broadcast, and Clip with bounds known only at run
// time, are left to the reference kernels.
TEST(DnnlElementwise, Declines) {
  const std::vector<ElementCase> cases = {
      {"Sub", {{2, 5, 1, 1}, {2, 5, 4, 3}}},
      {"Add", {{2, 1, 4, 3}, {2, 5, 1, 3}}},
      {"Clip", {{2, 5, 4, 3}, {}, {}}},
  };
  for (const ElementCase& c : cases) {
    SCOPED_TRACE(c.op);
    FastCase f;
    f.node = test_node(c.op, c.inputs.size(), 1, c.opset, c.attrs);
    for (const Shape& s : c.inputs) {
      f.inputs.push_back(random_floats(s.empty() ? Shape{} : s, 1));
    }
    f.constants = c.constants;
    EXPECT_EQ(testing::prepare(f, testing::graph_of(f, {2, 5, 4, 3})),
              nullptr);
  }
}

TEST(DnnlElementwise, ConversionsMatchTheReference) {
  const NdArray x = random_floats({2, 3, 4, 5}, 3);
  for (const char* op : {"ToChannelLast", "ToPlain"}) {
    SCOPED_TRACE(op);
    FastCase f;
    f.node = test_node(op, 1, 1, 1, {}, "zorv.engine");
    f.inputs = {x};
    const Graph g = testing::graph_of(f, x.shape());
    std::unique_ptr<FastKernel> kernel = testing::prepare(f, g);
    ASSERT_NE(kernel, nullptr);
    std::vector<NdArray> inputs = {x};
    testing::ArraysContext ctx(f.node, inputs);
    kernel->run(ctx);
    EXPECT_EQ(ctx.result(0), evaluate_node(f.node, {x})[0]);
  }
}

}  // namespace
}  // namespace zorv::engine::dnnl
