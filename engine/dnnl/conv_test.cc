/*
 * Compares the fast Conv and ConvTranspose kernels with the reference results, and checks that
 * nodes they cannot handle are declined. Each ConvCase is a compact description that fast_case
 * expands into a node with random inputs, constant weights and, for a kSum, an extra operand. The
 * first test runs such cases in every layout that suits them; the second spoils one property at a
 * time and expects no kernel.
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
using Kind = PostOp::Kind;

// One node to try. A kSum in post_ops is written without an operand, which fast_case fills in.
struct ConvCase {
  std::string op;
  Shape x, w;
  Attrs attrs;
  bool bias;
  std::vector<PostOp> post_ops = {};
};

// The node of `c` with random inputs; weights and bias are constants. A
// kSum post-op adds input 3, a tensor of the output's shape.
FastCase fast_case(const ConvCase& c, Layout layout, unsigned seed) {
  FastCase f;
  // Sets the bias length: Conv weights have their output channels first, ConvTranspose weights
  // second.
  const int64_t outputs = c.op == "Conv" ? c.w[0] : c.w[1];
  f.node = test_node(c.op, 3, 1, 13, c.attrs);
  f.inputs = {random_floats(c.x, seed), random_floats(c.w, seed + 1),
              random_floats({outputs}, seed + 2)};
  // An empty name is how ONNX marks an optional input as left out. The tensor stays in the list,
  // so the later inputs keep their positions.
  if (!c.bias) f.node.inputs[2] = "";
  f.constants = {1, 2};
  f.channel_last = layout == Layout::kChannelLast;
  f.blocked = layout == Layout::kBlocked8;
  for (const PostOp& op : c.post_ops) {
    if (op.kind != Kind::kSum) continue;
    std::vector<std::optional<NdArray>> in(f.inputs.begin(), f.inputs.end());
    if (!c.bias) in[2].reset();
    // Runs the node to learn its output shape instead of working it out here. The post-ops are not
    // attached yet, so the evaluation does not need the operand that is still to be made.
    const Shape out = evaluate_node(f.node, in)[0].shape();
    f.node.inputs.push_back("x3");
    f.inputs.push_back(random_floats(out, seed + 3));
  }
  f.node.post_ops = c.post_ops;
  // The name has to match the input added above, since the kernel finds the operand by looking for
  // it among the node's inputs.
  for (PostOp& op : f.node.post_ops) {
    if (op.kind == Kind::kSum) op.operand = "x3";
  }
  return f;
}

const PostOp kRelu{Kind::kRelu};
const PostOp kSum{Kind::kSum};

TEST(DnnlConv, MatchesReference) {
  // Between them the cases cover strides, uneven pads, dilations, groups, auto_pad, one to three
  // spatial axes and each post-op kind that FusedOps appends. The sum stands both first in a chain
  // and between two other operations.
  const std::vector<ConvCase> cases = {
      {"Conv", {1, 8, 10, 10}, {16, 8, 3, 3}, {{"pads", Ints{1, 1, 1, 1}}}, true},
      {"Conv", {2, 8, 9, 9}, {8, 8, 3, 3},
       {{"strides", Ints{2, 2}}, {"pads", Ints{1, 1, 1, 1}}}, false},
      {"Conv", {1, 16, 7, 7}, {32, 16, 1, 1}, {}, true, {kRelu}},
      {"Conv", {1, 16, 8, 8}, {8, 16, 1, 1}, {{"strides", Ints{2, 2}}}, true},
      {"Conv", {1, 3, 32, 32}, {16, 3, 7, 7},
       {{"strides", Ints{2, 2}}, {"pads", Ints{3, 3, 3, 3}}}, true, {kRelu}},
      {"Conv", {1, 8, 6, 6}, {12, 4, 3, 3},
       {{"group", int64_t{2}}, {"pads", Ints{1, 1, 1, 1}}}, true},
      {"Conv", {1, 16, 9, 9}, {16, 1, 3, 3},
       {{"group", int64_t{16}}, {"pads", Ints{1, 1, 1, 1}}}, true,
       {{Kind::kClip, 0, 6}}},
      {"Conv", {1, 4, 5, 5}, {8, 1, 3, 3}, {{"group", int64_t{4}}}, false},
      {"Conv", {1, 4, 12, 12}, {4, 4, 3, 3},
       {{"dilations", Ints{2, 2}}, {"pads", Ints{2, 2, 2, 2}}}, true},
      {"Conv", {1, 4, 7, 8}, {6, 4, 3, 2},
       {{"pads", Ints{0, 1, 2, 0}}, {"strides", Ints{1, 2}}}, true},
      {"Conv", {1, 4, 7, 7}, {4, 4, 3, 3},
       {{"auto_pad", std::string("SAME_UPPER")}, {"strides", Ints{2, 2}}},
       false},
      {"Conv", {1, 4, 6, 6}, {4, 4, 2, 2},
       {{"auto_pad", std::string("SAME_LOWER")}}, true},
      {"Conv", {1, 4, 6, 6}, {8, 4, 3, 3}, {}, true,
       {{Kind::kLeakyRelu, 0.1f}}},
      {"Conv", {1, 4, 6, 6}, {8, 4, 3, 3}, {}, true, {{Kind::kSigmoid}}},
      {"Conv", {1, 4, 6, 6}, {8, 4, 3, 3}, {}, true, {{Kind::kTanh}}},
      {"Conv", {1, 4, 6, 6}, {8, 4, 3, 3}, {}, true,
       {{Kind::kHardSigmoid, 0.2f, 0.5f}}},
      {"Conv", {1, 4, 6, 6}, {8, 4, 3, 3}, {}, true, {{Kind::kHardSwish}}},
      {"Conv", {1, 8, 6, 6}, {8, 1, 3, 3},
       {{"group", int64_t{8}}, {"pads", Ints{1, 1, 1, 1}}}, true,
       {{Kind::kSwish}}},
      {"Conv", {1, 8, 6, 6}, {8, 8, 3, 3}, {{"pads", Ints{1, 1, 1, 1}}}, true,
       {kSum, kRelu}},
      {"Conv", {1, 8, 6, 6}, {8, 8, 1, 1}, {}, false,
       {kRelu, kSum, {Kind::kClip, -0.5f, 0.5f}}},
      {"Conv", {1, 4, 20}, {6, 4, 5}, {{"pads", Ints{2, 2}}}, true, {kRelu}},
      {"Conv", {1, 2, 5, 6, 7}, {4, 2, 3, 3, 3},
       {{"pads", Ints{1, 0, 1, 1, 0, 1}}}, true},
      {"ConvTranspose", {1, 8, 5, 5}, {8, 4, 3, 3},
       {{"strides", Ints{2, 2}}, {"pads", Ints{1, 1, 1, 1}},
        {"output_padding", Ints{1, 1}}}, true},
      {"ConvTranspose", {1, 4, 4, 4}, {4, 3, 3, 3}, {{"group", int64_t{2}}},
       false, {kRelu}},
      {"ConvTranspose", {1, 4, 5, 5}, {4, 2, 3, 3},
       {{"dilations", Ints{2, 2}}, {"pads", Ints{0, 1, 2, 0}}}, true, {kSum}},
  };
  // Blocks of 8 channels for Convs whose output has them; a narrow input
  // (the image's three channels) stays plain.
  for (size_t k = 0; k < cases.size(); ++k) {
    const ConvCase& c = cases[k];
    // Weights with 12 outputs are left out, and so is an input of 4 channels.
    const bool blocks = c.op == "Conv" && c.x.size() == 4 &&
                        c.w[0] % 8 == 0 && (c.x[1] % 8 == 0 || c.x[1] == 3);
    for (Layout layout :
         {Layout::kPlain, Layout::kChannelLast, Layout::kBlocked8}) {
      // The cases with one or three spatial axes run in the plain layout only.
      if (layout != Layout::kPlain && c.x.size() != 4) continue;
      if (layout == Layout::kBlocked8 && !blocks) continue;
      SCOPED_TRACE(::testing::Message()
                   << "case " << k << " layout " << static_cast<int>(layout));
      // fast_case uses up to four seeds from the one given, so steps of 7 keep the cases' data
      // apart, while the layouts of one case share the same data.
      EXPECT_TRUE(matches_reference(fast_case(c, layout, 7 * k)));
    }
  }
}

// A kernel that cannot fuse or compute a node declines it, leaving it to
// the reference kernel.
TEST(DnnlConv, Declines) {
  // The node the three Conv variants start from; each changes one thing.
  const ConvCase plain{"Conv", {1, 4, 6, 6}, {8, 4, 3, 3}, {}, true};
  FastCase computed_weights = fast_case(plain, Layout::kPlain, 1);
  // Only the bias stays constant, so there are no weights to reorder when the kernel is made.
  computed_weights.constants = {2};
  FastCase inverted_clip = fast_case(plain, Layout::kPlain, 1);
  // The lower bound 1 lies above the upper bound -1.
  inverted_clip.node.post_ops = {{Kind::kClip, 1, -1}};
  FastCase foreign_sum = fast_case(plain, Layout::kPlain, 1);
  // The operand is not among the node's inputs, so there would be nothing to bind.
  foreign_sum.node.post_ops = {{Kind::kSum, 0, 0, "elsewhere"}};
  FastCase output_shape = fast_case(
      {"ConvTranspose", {1, 4, 5, 5}, {4, 2, 3, 3},
       {{"output_shape", Ints{11, 11}}, {"strides", Ints{2, 2}}}, true},
      Layout::kPlain, 1);
  for (const FastCase* c :
       {&computed_weights, &inverted_clip, &foreign_sum, &output_shape}) {
    // The shape {1, 8, 4, 4} is the right output for the Convs (6 - 3 + 1 = 4), so it is not what
    // makes them decline. The ConvTranspose is turned away for its output_shape before shapes are
    // compared.
    EXPECT_EQ(testing::prepare(*c, testing::graph_of(*c, {1, 8, 4, 4})),
              nullptr)
        << c->node.op;
  }
}

}  // namespace
}  // namespace zorv::engine::dnnl
