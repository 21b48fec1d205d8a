/*
 * Runs oneDNN element-wise and conversion kernels on small random tensors and holds them against
 * the reference kernels. MatchesReference builds a FastCase per operator and layout, and
 * matches_reference then stores the inputs in that layout, runs the fast kernel and brings the
 * result back to plain before comparing. Declines stops at the factory, which must return null.
 * The conversion test drives prepare and run itself, since there the change of layout is the
 * result under test.
 */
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

// The operators over tensors of `channels` channels.
std::vector<ElementCase> element_cases(int64_t channels) {
  // Swapping the Mul operands makes make_binary take input 1 as its first source. The constant of
  // shape {channels, 1, 1} stays plain while x is blocked, which reaches the branch that describes
  // it in blocks. The rank-2 Add is plain under every layout, as layout_in changes only 4-D
  // tensors.
  const Shape x = {2, channels, 4, 3}, se = {2, channels, 1, 1};
  return {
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
      {"Add", {x, {channels, 1, 1}}, {}, {1}},
      {"Mul", {x, {1}}, {}, {1}},
      {"Add", {{3, 7}, {7}}, {}, {1}},
  };
}

// Every layout: a broadcast operand of shape [N, C, 1, 1] holds the same
// bytes in each, so the squeeze-excitation product runs channel-last or
// blocked. Blocks need a multiple of 8 channels.
TEST(DnnlElementwise, MatchesReference) {
  for (Layout layout :
       {Layout::kPlain, Layout::kChannelLast, Layout::kBlocked8}) {
    // With 5 channels layout_in would fall back to plain, and the blocked round would test no
    // blocks.
    const std::vector<ElementCase> cases =
        element_cases(layout == Layout::kBlocked8 ? 16 : 5);
    for (size_t k = 0; k < cases.size(); ++k) {
      const ElementCase& c = cases[k];
      // oneDNN broadcasts no single value over blocks: left to the
      // reference kernel on plain tensors.
      if (layout == Layout::kBlocked8 && c.inputs.size() == 2 &&
          c.inputs[1] == Shape{1}) {
        continue;
      }
      SCOPED_TRACE(::testing::Message()
                   << "case " << k << " " << c.op << " layout "
                   << static_cast<int>(layout));
      FastCase f;
      f.node = test_node(c.op, c.inputs.size(), 1, c.opset, c.attrs);
      for (size_t i = 0; i < c.inputs.size(); ++i) {
        f.inputs.push_back(random_floats(c.inputs[i], 7 * k + i, 0.5, 2));
      }
      // Fixed bounds keep the minimum at or below the maximum, without which clip_bounds refuses
      // the node. The opset 6 case has one input and takes its bounds from attributes.
      if (c.op == "Clip" && c.inputs.size() == 3) {
        f.inputs[1] = NdArray::from<float>({}, {-0.5f});
        f.inputs[2] = NdArray::from<float>({}, {0.75f});
      }
      f.constants = c.constants;
      f.channel_last = layout == Layout::kChannelLast;
      f.blocked = layout == Layout::kBlocked8;
      EXPECT_TRUE(matches_reference(f));
    }
  }
}

// What oneDNN cannot broadcast, and Clip with bounds known only at run
// time, are left to the reference kernels.
TEST(DnnlElementwise, Declines) {
  // Sub cannot swap its operands to put the full shape first; in the Add neither operand has the
  // output's shape; the Clip bounds are not listed as constants.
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
    // The kernel never runs, so the output shape is given by hand: {2, 5, 4, 3} is what all three
    // cases produce.
    EXPECT_EQ(testing::prepare(f, testing::graph_of(f, {2, 5, 4, 3})),
              nullptr);
  }
}

TEST(DnnlElementwise, ConversionsMatchTheReference) {
  const std::pair<const char*, Shape> cases[] = {
      {"ToChannelLast", {2, 3, 4, 5}},
      {"ToPlain", {2, 3, 4, 5}},
      {"ToBlocked8", {2, 16, 4, 5}},
      {"FromBlocked8", {2, 16, 4, 5}},
  };
  for (const auto& [op, shape] : cases) {
    SCOPED_TRACE(op);
    const NdArray x = random_floats(shape, 3);
    FastCase f;
    f.node = test_node(op, 1, 1, 1, {}, "zorv.engine");
    f.inputs = {x};
    // Both flags stay false, so the graph marks x and the output plain; make_conversion takes its
    // two layouts from the operator's name instead.
    const Graph g = testing::graph_of(f, x.shape());
    std::unique_ptr<FastKernel> kernel = testing::prepare(f, g);
    ASSERT_NE(kernel, nullptr);
    std::vector<NdArray> inputs = {x};
    testing::ArraysContext ctx(f.node, inputs);
    kernel->run(ctx);
    // Equality is exact because a conversion only moves elements. Both kernels read the same bytes
    // of x as their source layout, so no prior rearranging is needed.
    EXPECT_EQ(ctx.result(0), evaluate_node(f.node, {x})[0]);
  }
}

}  // namespace
}  // namespace zorv::engine::dnnl
