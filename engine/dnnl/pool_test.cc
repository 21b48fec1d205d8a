/*
 * Compares the oneDNN pools with the reference kernel over a table of windows, and checks that two
 * unsupported nodes are refused. Each table entry becomes a FastCase with random input and is run
 * in every layout its shape allows. The refusals go through prepare directly with a graph of the
 * right output shape, so a null result comes from the node's attributes or outputs and not from a
 * shape mismatch.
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
using Ints = std::vector<int64_t>;

struct PoolCase {
  std::string op;
  Shape x;
  Attrs attrs = {};
  std::vector<PostOp> post_ops = {};
};

TEST(DnnlPool, MatchesReference) {
  const Ints k3 = {3, 3}, s2 = {2, 2}, p1 = {1, 1, 1, 1};
  const std::vector<PoolCase> cases = {
      {"MaxPool", {1, 8, 9, 9}, {{"kernel_shape", k3}, {"strides", s2}}},
      {"MaxPool", {2, 16, 56, 56},
       {{"kernel_shape", k3}, {"strides", s2}, {"pads", p1}}},
      {"MaxPool", {1, 4, 8, 7},
       {{"kernel_shape", Ints{2, 3}}, {"pads", Ints{0, 1, 1, 0}},
        {"ceil_mode", int64_t{1}}, {"strides", s2}}},
      {"MaxPool", {1, 4, 6, 6},
       {{"kernel_shape", Ints{2, 2}}, {"auto_pad", std::string("SAME_UPPER")},
        {"strides", Ints{3, 3}}}},
      {"AveragePool", {1, 8, 9, 9},
       {{"kernel_shape", k3}, {"strides", s2}, {"pads", p1}}},
      {"AveragePool", {1, 8, 9, 9},
       {{"kernel_shape", k3}, {"pads", p1}, {"count_include_pad", int64_t{1}}}},
      {"AveragePool", {1, 4, 8, 8},
       {{"kernel_shape", k3}, {"strides", s2}, {"ceil_mode", int64_t{1}}}},
      {"AveragePool", {1, 4, 10},
       {{"kernel_shape", Ints{4}}, {"strides", Ints{2}}}},
      {"GlobalAveragePool", {2, 32, 7, 7}},
      {"GlobalMaxPool", {1, 8, 5, 6}},
      {"GlobalAveragePool", {1, 8, 3, 4, 5}},
      {"MaxPool", {1, 4, 6, 6}, {{"kernel_shape", Ints{2, 2}}},
       {{PostOp::Kind::kRelu}}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Shape& x = cases[k].x;
    for (Layout layout :
         {Layout::kPlain, Layout::kChannelLast, Layout::kBlocked8}) {
      // Inputs of rank 3 and 5 are tested in the plain layout only.
      if (layout != Layout::kPlain && x.size() != 4) continue;
      // Blocks hold 8 channels, so the cases with 4 channels skip this layout.
      if (layout == Layout::kBlocked8 && x[1] % 8 != 0) continue;
      SCOPED_TRACE(::testing::Message()
                   << "case " << k << " layout " << static_cast<int>(layout));
      FastCase f;
      f.node = test_node(cases[k].op, 1, 1, 12, cases[k].attrs);
      f.node.post_ops = cases[k].post_ops;
      // The seed depends on the case and not on the layout, so every layout of a case sees the
      // same values.
      f.inputs = {random_floats(x, 3 * k)};
      f.channel_last = layout == Layout::kChannelLast;
      f.blocked = layout == Layout::kBlocked8;
      EXPECT_TRUE(matches_reference(f));
    }
  }
}

// What oneDNN would compute otherwise is left to the reference kernel:
// MaxPool's indices, and an average over ceil mode's extra window that
// would count padding beyond the pads.
TEST(DnnlPool, Declines) {
  // The node has two outputs, and a named second output makes make_pool return null.
  FastCase indices;
  indices.node = test_node("MaxPool", 1, 2, 12, {{"kernel_shape", Ints{2, 2}}});
  indices.inputs = {random_floats({1, 2, 4, 4}, 1)};
  // The last window needs one element beyond the pads, as 3 * 2 + 3 - 8 = 1. The table above has
  // the same window without count_include_pad, and there it is accepted.
  FastCase counted;
  counted.node = test_node("AveragePool", 1, 1, 12,
                           {{"kernel_shape", Ints{3, 3}},
                            {"strides", Ints{2, 2}},
                            {"ceil_mode", int64_t{1}},
                            {"count_include_pad", int64_t{1}}});
  counted.inputs = {random_floats({1, 2, 8, 8}, 1)};
  for (const FastCase* c : {&indices, &counted}) {
    // With a kernel of 2 and stride 1, 4 elements give 3 outputs; with a kernel of 3, stride 2 and
    // rounding up, 8 elements give 4.
    const Graph g = testing::graph_of(*c, c == &indices ? Shape{1, 2, 3, 3}
                                                         : Shape{1, 2, 4, 4});
    EXPECT_EQ(testing::prepare(*c, g), nullptr) << c->node.op;
  }
}

}  // namespace
}  // namespace zorv::engine::dnnl
