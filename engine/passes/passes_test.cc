/*
 * Checks graph passes one at a time on small hand-built graphs: sorting, constant folding,
 * dead-node removal, batch-norm folding, activation fusion and the Relu-into-Clip rewrite. A
 * typical test builds a graph, runs one pass on it or on a copy, and compares the nodes that are
 * left. Where a rewrite has to keep the values, the graphs from before and after also run on the
 * same input through run_unprepared, which fuses nothing itself, so that a difference points to
 * the pass under test. The assertions rely on fixed tensor names: "x" goes in, "c" follows the
 * Conv or Clip, and "y" comes out.
 */
#include "engine/passes/passes.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/probe_passes/fuse_relu_into_clip.h"
#include "engine/graph_test_util.h"
#include "engine/ops/op_test_util.h"
#include "engine/session.h"

namespace zorv::engine::passes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using engine::testing::add_constant;
using engine::testing::add_input;
using engine::testing::add_node;
using engine::testing::arrays_near;
using engine::testing::ops_of;
using engine::testing::producer_of;
using engine::testing::random_floats;
using engine::testing::typed;

constexpr DType kF32 = DType::kFloat32;

// Stands for a node by its first output, so each node of `g` must have at least one.
std::vector<std::string> outputs_in_order(const Graph& g) {
  std::vector<std::string> out;
  for (const Node& n : g.nodes) out.push_back(n.outputs[0]);
  return out;
}

// The graph's outputs computed on the reference kernels, node by node, with
// no pass applied (keep_all fuses nothing).
std::vector<NdArray> run_unprepared(const Graph& g,
                                    const std::vector<NdArray>& inputs) {
  // Fused and unfused graphs both run on reference kernels, so a comparison is not blurred by a
  // faster kernel rounding differently.
  Session session(g, {.fast_kernels = false, .keep_all = true});
  std::vector<Tensor> views;
  for (const NdArray& a : inputs) views.push_back(view_of(a));
  return session.run(views);
}

// ---------------------------------------------------------------- sorting

TEST(SortTopologicallyTest, PutsProducersFirstAndKeepsAnOrderThatHolds) {
  Graph g;
  add_input(g, "x", {2});
  add_constant(g, "k", NdArray::from<float>({2}, {1, 2}));
  // Added in the order c, d, b, a, e. The expected result pulls a and b forward to just before c,
  // which needs them, and leaves d and e after it. The order d, a, b, c, e would satisfy the
  // dependencies too, so the test pins down which valid order is chosen.
  add_node(g, "Relu", {"b"}, {"c"});
  add_node(g, "Neg", {"x"}, {"d"});
  add_node(g, "Add", {"a", "k"}, {"b"});
  add_node(g, "Abs", {"x"}, {"a"});
  add_node(g, "Sigmoid", {"d"}, {"e"});
  sort_topologically(g);
  EXPECT_THAT(outputs_in_order(g), ElementsAre("a", "b", "c", "d", "e"));

  // Already sorted: unchanged, optional inputs left out included.
  Graph sorted;
  add_input(sorted, "x", {2});
  add_node(sorted, "Neg", {"x"}, {"a"});
  // The empty names are bounds left out. If the sort looked them up as tensors, it would report a
  // tensor that nothing provides.
  add_node(sorted, "Clip", {"x", "", ""}, {"b"});
  add_node(sorted, "Add", {"a", "b"}, {"c"});
  sort_topologically(sorted);
  EXPECT_THAT(outputs_in_order(sorted), ElementsAre("a", "b", "c"));
}

TEST(SortTopologicallyTest, ErrorsNameTheNodeAtFault) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> nodes;  // in -> out
    // Parts that must each occur in the message. For the cycle of two, either node may be the one
    // named, so that case gives just the start of the name.
    std::vector<std::string> message;
    // Stays empty in the cases about nodes, so that a missing output cannot be the error reported
    // there.
    std::vector<std::string> outputs = {};
  };
  const std::vector<Case> cases = {
      {"cycle of two", {{"x", "a"}, {"c", "b"}, {"b", "c"}},
       {"node 'n_", "(Relu)", "cycle"}},
      {"node reading itself", {{"s", "s"}}, {"node 'n_s' (Relu)", "cycle"}},
      {"missing tensor", {{"x", "a"}, {"ghost", "b"}},
       {"node 'n_b' (Relu)", "'ghost'"}},
      {"output nothing writes", {{"x", "a"}}, {"graph output 'y'"}, {"y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    add_input(g, "x", {2});
    for (const auto& [in, out] : c.nodes) add_node(g, "Relu", {in}, {out});
    g.outputs = c.outputs;
    try {
      sort_topologically(g);
      // ADD_FAILURE is nonfatal, so the remaining cases still run when one of them raises no
      // error.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      for (const std::string& part : c.message) {
        EXPECT_THAT(e.what(), HasSubstr(part));
      }
    }
  }
}

// ------------------------------------------------------- constant folding

TEST(FoldConstantsTest, ShapeArithmeticOfAStaticInputFoldsToOneReshape) {
  Graph g;
  add_input(g, "x", {2, 3, 4});
  add_constant(g, "zero", NdArray::scalar<int64_t>(0));
  add_constant(g, "axes", NdArray::from<int64_t>({1}, {0}));
  add_constant(g, "rest", NdArray::from<int64_t>({1}, {-1}));
  // Shape gives {2, 3, 4}, Gather at index 0 the scalar 2, Unsqueeze {2}, and Concat with "rest"
  // {2, -1}: four nodes folded. The Reshape stays because x has a known shape but no known value.
  add_node(g, "Shape", {"x"}, {"s"});
  add_node(g, "Gather", {"s", "zero"}, {"n"}, {{"axis", int64_t{0}}});
  add_node(g, "Unsqueeze", {"n", "axes"}, {"n1"});
  add_node(g, "Concat", {"n1", "rest"}, {"target"}, {{"axis", int64_t{0}}});
  add_node(g, "Reshape", {"x", "target"}, {"y"});
  g.outputs = {"y"};

  EXPECT_EQ(fold_constants(g, Registry::builtin()), 4u);
  EXPECT_THAT(ops_of(g), ElementsAre("Reshape"));
  const Constant* target = g.constant("target");
  ASSERT_NE(target, nullptr);
  EXPECT_THAT(target->ints(), ElementsAre(2, -1));
  EXPECT_EQ(g.find("target")->dtype, DType::kInt64);
  EXPECT_EQ(g.find("target")->shape, Shape{2});
}

TEST(FoldConstantsTest, IdentityOfAWeightFoldsAway) {
  Graph g;
  add_input(g, "x", {2, 2});
  const NdArray w = NdArray::from<float>({2, 2}, {1, -2, 3, -4});
  add_constant(g, "w", w);
  add_node(g, "Identity", {"w"}, {"w2"});
  add_node(g, "MatMul", {"x", "w2"}, {"y"});
  g.outputs = {"y"};
  EXPECT_EQ(fold_constants(g, Registry::builtin()), 1u);
  EXPECT_THAT(ops_of(g), ElementsAre("MatMul"));
  // The MatMul still reads "w2", so the value has to exist as a constant under that name.
  ASSERT_NE(g.constant("w2"), nullptr);
  EXPECT_EQ(to_array(g.constant("w2")->view), w);
}

TEST(FoldConstantsTest, ShapeOfAStaticComputedTensorFolds) {
  struct Case {
    Shape shape;
    std::map<std::string, AttrValue> attrs;
    int opset;
    bool folds;
    // Compared only when `folds` is true.
    std::vector<int64_t> want;
  };
  // A negative start or end counts from the back, and both are then clamped to the rank. For {2,
  // 3, 5}, -2 to -1 means 1 to 2 and gives {3}; -9 to 9 becomes 0 to 3 and gives the whole shape;
  // start 2 with end 1 gives an empty list. A scalar also folds, to an empty list, while the
  // unknown dimension -1 prevents folding.
  const std::vector<Case> cases = {
      {{2, 3, 5}, {}, 13, true, {2, 3, 5}},
      {{2, 3, 5}, {{"start", int64_t{1}}}, 15, true, {3, 5}},
      {{2, 3, 5}, {{"start", int64_t{-2}}, {"end", int64_t{-1}}}, 15, true,
       {3}},
      {{2, 3, 5}, {{"start", int64_t{-9}}, {"end", int64_t{9}}}, 15, true,
       {2, 3, 5}},
      {{2, 3, 5}, {{"start", int64_t{2}}, {"end", int64_t{1}}}, 15, true, {}},
      {{}, {}, 13, true, {}},
      {{2, -1, 5}, {}, 13, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_text(c.shape));
    Graph g;
    add_input(g, "x", c.shape);
    add_node(g, "Relu", {"x"}, {"r"}, {}, c.opset);
    // "r" is computed by the Relu, so its declared shape is what lets the Shape node fold without
    // a value for "r".
    typed(g, "r", kF32, c.shape);
    add_node(g, "Shape", {"r"}, {"s"}, c.attrs, c.opset);
    g.outputs = {"s"};
    EXPECT_EQ(fold_constants(g, Registry::builtin()), c.folds ? 1u : 0u);
    if (!c.folds) {
      EXPECT_THAT(ops_of(g), ElementsAre("Relu", "Shape"));
      continue;
    }
    EXPECT_THAT(ops_of(g), ElementsAre("Relu"));
    ASSERT_NE(g.constant("s"), nullptr);
    EXPECT_EQ(g.constant("s")->ints(), c.want);
  }
}

TEST(FoldConstantsTest, ANodeWhoseKernelFailsStaysForTheRunToReport) {
  Graph g;
  add_constant(g, "data", NdArray::from<float>({2, 3}, {1, 2, 3, 4, 5, 6}));
  // Six elements cannot take the shape {4}, so the Reshape kernel fails although both of its
  // inputs are constant. That failure must not keep the Neg from being folded, hence the expected
  // count of 1.
  add_constant(g, "bad", NdArray::from<int64_t>({1}, {4}));
  add_node(g, "Reshape", {"data", "bad"}, {"y"});
  add_node(g, "Neg", {"data"}, {"z"});
  g.outputs = {"y", "z"};
  EXPECT_EQ(fold_constants(g, Registry::builtin()), 1u);
  EXPECT_THAT(ops_of(g), ElementsAre("Reshape"));
  EXPECT_EQ(g.constant("y"), nullptr);
  EXPECT_THAT(g.constant("z")->reals(), ElementsAre(-1, -2, -3, -4, -5, -6));
}

// ---------------------------------------------------- dead-node removal

TEST(RemoveDeadNodesTest, KeepsWhatTheOutputsNeedAndDropsUnusedTensors) {
  Graph g;
  add_input(g, "x", {4});
  add_input(g, "unused", {4});
  add_constant(g, "k", NdArray::from<float>({4}, {1, 2, 3, 4}));
  add_constant(g, "dead_k", NdArray::from<float>({4}, {1, 2, 3, 4}));
  add_node(g, "Add", {"x", "k"}, {"a"});
  // Mul feeds a Relu that nobody reads, so it becomes dead only once the Relu counts as dead.
  // Removing unread nodes in a single forward sweep would leave the Mul behind.
  add_node(g, "Mul", {"x", "dead_k"}, {"d1"});
  add_node(g, "Relu", {"d1"}, {"d2"});
  // One output read, the other not: the node stays.
  add_node(g, "Split", {"a"}, {"s0", "s1"}, {{"axis", int64_t{0}}});
  add_node(g, "Neg", {"s0"}, {"y"});
  // Reading a graph output does not make a node needed; its own result is unread, so it goes while
  // "y" stays.
  add_node(g, "Neg", {"y"}, {"after_output"});
  g.outputs = {"y", "a"};
  remove_dead_nodes(g);
  EXPECT_THAT(ops_of(g), ElementsAre("Add", "Split", "Neg"));
  for (const char* gone : {"d1", "d2", "dead_k", "after_output"}) {
    EXPECT_EQ(g.find(gone), nullptr) << gone;
  }
  // "unused" stays because it is a graph input, and dropping it would change what a caller has to
  // pass. "s1" stays because the Split that is kept still writes it.
  for (const char* kept : {"x", "unused", "k", "a", "s0", "s1", "y"}) {
    EXPECT_NE(g.find(kept), nullptr) << kept;
  }
}

// ---------------------------------------------------- batch-norm folding

// x -> Conv(w[, b]) -> "c" -> BatchNormalization -> "y".
Graph conv_bn(int64_t group, bool bias, float epsilon) {
  // Both counts divide by the groups used, 1 and 2, giving weights of {6, 4, 3, 3} or {6, 2, 3,
  // 3}. With a pad of 1 on each side, the 3x3 kernel keeps the 5x5 plane: 5 + 2 - 3 + 1 = 5.
  const int64_t cin = 4, cout = 6;
  Graph g;
  add_input(g, "x", {2, cin, 5, 5});
  add_constant(g, "w", random_floats({cout, cin / group, 3, 3}, 1));
  std::vector<std::string> conv_in = {"x", "w"};
  if (bias) {
    add_constant(g, "b", random_floats({cout}, 2));
    conv_in.push_back("b");
  }
  add_node(g, "Conv", conv_in, {"c"},
           {{"group", group}, {"pads", std::vector<int64_t>{1, 1, 1, 1}}});
  typed(g, "c", kF32, {2, cout, 5, 5});
  add_constant(g, "scale", random_floats({cout}, 3, 0.5f, 2));
  add_constant(g, "shift", random_floats({cout}, 4));
  add_constant(g, "mean", random_floats({cout}, 5));
  // The range 0.1 to 3 keeps the variance positive, as batch normalisation divides by the square
  // root of variance plus epsilon.
  add_constant(g, "var", random_floats({cout}, 6, 0.1f, 3));
  add_node(g, "BatchNormalization", {"c", "scale", "shift", "mean", "var"},
           {"y"}, {{"epsilon", epsilon}}, 15);
  typed(g, "y", kF32, {2, cout, 5, 5});
  g.outputs = {"y"};
  return g;
}

TEST(FoldBatchNormTest, TheFoldedConvComputesWhatConvAndBatchNormDid) {
  struct Case {
    int64_t group;
    bool bias;
    float epsilon;
  };
  // The case without a bias must gain one, since the normalisation adds a constant per channel;
  // three inputs are expected either way. Two groups make the weight's second dimension differ
  // from the input's channel count. An epsilon of 0.5 is large beside the variances, so leaving it
  // out would show clearly in the values.
  for (const Case& c : {Case{1, true, 1e-5f}, Case{1, false, 1e-3f},
                        Case{2, true, 0.5f}}) {
    SCOPED_TRACE("group " + std::to_string(c.group) + " bias " +
                 std::to_string(c.bias));
    const Graph before = conv_bn(c.group, c.bias, c.epsilon);
    Graph after = before;
    fold_batch_norm(after);
    ASSERT_THAT(ops_of(after), ElementsAre("Conv"));
    const Node& conv = after.nodes[0];
    EXPECT_THAT(conv.outputs, ElementsAre("y"));
    ASSERT_EQ(conv.inputs.size(), 3u);
    // The replaced parameters go at once; the model's own weights, which
    // `before` shares, are left as they were.
    EXPECT_NE(conv.inputs[1], "w");
    for (const char* name : {"w", "b", "scale", "shift", "mean", "var"}) {
      EXPECT_EQ(after.find(name), nullptr) << name;
    }
    // The helper builds the weight again from the same seed, so the comparison shows whether the
    // fold wrote into storage that `before` shares.
    EXPECT_EQ(to_array(before.constant("w")->view),
              to_array(conv_bn(c.group, c.bias, c.epsilon).constant("w")->view));

    const std::vector<NdArray> x = {random_floats({2, 4, 5, 5}, 7, -2, 2)};
    // Folding scales the weights before the convolution sums them, which rounds differently from
    // scaling the sum, so a small tolerance is needed.
    EXPECT_TRUE(
        arrays_near(run_unprepared(after, x)[0], run_unprepared(before, x)[0],
                    1e-5));
  }
}

TEST(FoldBatchNormTest, ReplacedParametersThatOthersReadStay) {
  Graph g = conv_bn(1, true, 1e-5f);
  // "w" gains a second reader and "mean" becomes a graph output, so both must outlive the fold,
  // while "var" has no reader left and goes.
  add_node(g, "Neg", {"w"}, {"negated"});
  g.outputs = {"y", "negated", "mean"};
  fold_batch_norm(g);
  ASSERT_THAT(ops_of(g), ElementsAre("Conv", "Neg"));
  EXPECT_NE(g.constant("w"), nullptr);
  EXPECT_NE(g.constant("mean"), nullptr);
  EXPECT_EQ(g.find("var"), nullptr);
}

TEST(FoldBatchNormTest, LeavesTheGraphAloneWhenTheFoldWouldChangeIt) {
  struct Case {
    std::string what;
    void (*change)(Graph& g);
  };
  // A second reader or a graph output still needs the plain Conv result under "c". Computed
  // parameters have no value to fold yet. Training mode normalises with the statistics of the
  // batch, and a running mean is a second result that a Conv cannot deliver.
  const std::vector<Case> cases = {
      {"conv output read twice",
       [](Graph& g) { add_node(g, "Relu", {"c"}, {"r"}); }},
      {"conv output is a graph output",
       [](Graph& g) { g.outputs.push_back("c"); }},
      {"weight computed",
       [](Graph& g) {
         // As a graph input the weight gets its value at run time, too late for a pass that
         // rewrites the graph beforehand.
         g.tensor("w").constant.reset();
         g.inputs.push_back("w");
       }},
      {"mean computed",
       [](Graph& g) {
         g.tensor("mean").constant.reset();
         g.inputs.push_back("mean");
       }},
      {"training mode",
       [](Graph& g) { g.nodes[1].attrs["training_mode"] = int64_t{1}; }},
      {"running mean read",
       [](Graph& g) { g.nodes[1].outputs = {"y", "running_mean", ""}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = conv_bn(1, true, 1e-5f);
    c.change(g);
    // Counted after the change, because one case adds a node of its own.
    const size_t count = g.nodes.size();
    fold_batch_norm(g);
    EXPECT_EQ(g.nodes.size(), count);
    EXPECT_EQ(g.nodes[1].op, "BatchNormalization");
    EXPECT_THAT(g.nodes[0].inputs, ElementsAre("x", "w", "b"));
    EXPECT_THAT(g.nodes[0].outputs, ElementsAre("c"));
  }
}

// --------------------------------------------------- activation fusion

// x [1, 4, 3, 3] -> 1x1 Conv -> "c" (same shape as x).
Graph conv_graph() {
  Graph g;
  add_input(g, "x", {1, 4, 3, 3});
  // Four channels in and out and a 1x1 kernel give "c" the shape of "x", so that "x" can serve as
  // the operand of a residual Add.
  add_constant(g, "w", random_floats({4, 4, 1, 1}, 11));
  add_constant(g, "b", random_floats({4}, 12));
  add_node(g, "Conv", {"x", "w", "b"}, {"c"});
  typed(g, "c", kF32, {1, 4, 3, 3});
  // The graph outputs are still unset; callers name them once they have added the nodes that read
  // "c".
  return g;
}

// Fuses `g` and checks that it computes what it did.
Graph fused_keeping_values(const Graph& g) {
  Graph fused = g;
  fuse_activations(fused);
  const std::vector<NdArray> x = {random_floats({1, 4, 3, 3}, 13, -3, 3)};
  const std::vector<NdArray> want = run_unprepared(g, x);
  const std::vector<NdArray> got = run_unprepared(fused, x);
  for (size_t k = 0; k < want.size(); ++k) {
    // The tolerance is 0 because a post-op applies the same function to the same Conv result, with
    // no reordering that could round differently.
    EXPECT_TRUE(arrays_near(got[k], want[k], 0)) << "output " << k;
  }
  return fused;
}

TEST(FuseActivationsTest, ActivationsBecomePostOpsOfTheConv) {
  using K = PostOp::Kind;
  // The expected value for a lower bound left out: the post-op holds two plain numbers, so a
  // missing minimum has to become one that cuts nothing off.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string what;
    void (*add)(Graph& g);
    K kind;
    // Their meaning depends on the kind: lower and upper bound for a Clip, the slope in alpha for
    // a LeakyRelu. Numbers a kind does not use are expected to be 0.
    float alpha, beta;
  };
  const std::vector<Case> cases = {
      {"Relu", [](Graph& g) { add_node(g, "Relu", {"c"}, {"y"}); },
       K::kRelu, 0, 0},
      {"Clip with constant bounds",
       [](Graph& g) {
         add_constant(g, "lo", NdArray::scalar<float>(-0.5f));
         add_constant(g, "hi", NdArray::scalar<float>(0.25f));
         add_node(g, "Clip", {"c", "lo", "hi"}, {"y"});
       },
       K::kClip, -0.5f, 0.25f},
      {"Clip with its upper bound only",
       [](Graph& g) {
         add_constant(g, "hi", NdArray::scalar<float>(0.25f));
         add_node(g, "Clip", {"c", "", "hi"}, {"y"});
       },
       K::kClip, -kInf, 0.25f},
      {"Clip with attribute bounds",
       [](Graph& g) {
         // At opset 6 the bounds of a Clip are the attributes min and max, not inputs, so the pass
         // has to read them from a second place.
         add_node(g, "Clip", {"c"}, {"y"}, {{"min", 0.0f}, {"max", 0.5f}}, 6);
       },
       K::kClip, 0, 0.5f},
      {"LeakyRelu",
       [](Graph& g) {
         add_node(g, "LeakyRelu", {"c"}, {"y"}, {{"alpha", 0.3f}});
       },
       K::kLeakyRelu, 0.3f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = conv_graph();
    c.add(g);
    g.outputs = {"y"};
    const Graph fused = fused_keeping_values(g);
    ASSERT_THAT(ops_of(fused), ElementsAre("Conv"));
    const Node& conv = fused.nodes[0];
    // The Conv takes over the output name of the node it absorbed, so whatever refers to "y" needs
    // no change.
    EXPECT_THAT(conv.outputs, ElementsAre("y"));
    ASSERT_EQ(conv.post_ops.size(), 1u);
    EXPECT_EQ(conv.post_ops[0].kind, c.kind);
    EXPECT_EQ(conv.post_ops[0].alpha, c.alpha);
    EXPECT_EQ(conv.post_ops[0].beta, c.beta);
  }
}

TEST(FuseActivationsTest, AResidualAddAndTheReluAfterItFuseInOrder) {
  // Addition gives the same sum either way round, so the pass has to find the Conv on both sides
  // and take the other input as the operand.
  for (bool conv_first : {true, false}) {
    SCOPED_TRACE(conv_first ? "Add(c, x)" : "Add(x, c)");
    Graph g = conv_graph();
    add_node(g, "Add", conv_first ? std::vector<std::string>{"c", "x"}
                                  : std::vector<std::string>{"x", "c"},
             {"s"});
    typed(g, "s", kF32, {1, 4, 3, 3});
    add_node(g, "Relu", {"s"}, {"y"});
    g.outputs = {"y"};
    const Graph fused = fused_keeping_values(g);
    ASSERT_THAT(ops_of(fused), ElementsAre("Conv"));
    const std::vector<PostOp>& post = fused.nodes[0].post_ops;
    ASSERT_EQ(post.size(), 2u);
    // The order carries meaning: with c = -2 and x = 1, Relu(c + x) is 0 but Relu(c) + x is 1. The
    // sum therefore has to come first.
    EXPECT_EQ(post[0].kind, PostOp::Kind::kSum);
    EXPECT_EQ(post[0].operand, "x");
    EXPECT_EQ(post[1].kind, PostOp::Kind::kRelu);
    EXPECT_THAT(fused.nodes[0].outputs, ElementsAre("y"));
  }
}

TEST(FuseActivationsTest, MulOfTheConvOutputAndItsSigmoidBecomesOneSwish) {
  for (bool conv_first : {true, false}) {
    SCOPED_TRACE(conv_first ? "Mul(c, s)" : "Mul(s, c)");
    Graph g = conv_graph();
    // "c" has two readers in this pattern, the Sigmoid and the Mul. Fusing is still right because
    // both are part of it, so a test for one sole reader would wrongly reject the match.
    add_node(g, "Sigmoid", {"c"}, {"s"});
    typed(g, "s", kF32, {1, 4, 3, 3});
    add_node(g, "Mul", conv_first ? std::vector<std::string>{"c", "s"}
                                  : std::vector<std::string>{"s", "c"},
             {"y"});
    typed(g, "y", kF32, {1, 4, 3, 3});
    g.outputs = {"y"};
    const Graph fused = fused_keeping_values(g);
    ASSERT_THAT(ops_of(fused), ElementsAre("Conv"));
    // One post-op must replace both nodes: the product needs the Conv result from before the
    // sigmoid, which a plain Sigmoid post-op would already have overwritten.
    ASSERT_EQ(fused.nodes[0].post_ops.size(), 1u);
    EXPECT_EQ(fused.nodes[0].post_ops[0].kind, PostOp::Kind::kSwish);
    EXPECT_THAT(fused.nodes[0].outputs, ElementsAre("y"));
  }
}

TEST(FuseActivationsTest, SwishStaysUnfusedWhenAnotherNodeReadsItsParts) {
  struct Case {
    std::string what;
    void (*add)(Graph& g);
  };
  // In each case something outside the pattern still needs "c" or "s", and neither would be
  // computed under its name after the fusion.
  const std::vector<Case> cases = {
      {"conv output read by a third node",
       [](Graph& g) {
         add_node(g, "Relu", {"c"}, {"r"});
         g.outputs = {"y", "r"};
       }},
      {"sigmoid output read again",
       [](Graph& g) {
         add_node(g, "Relu", {"s"}, {"r"});
         g.outputs = {"y", "r"};
       }},
      {"sigmoid output is a graph output",
       [](Graph& g) { g.outputs = {"y", "s"}; }},
      {"conv output is a graph output",
       [](Graph& g) { g.outputs = {"y", "c"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = conv_graph();
    add_node(g, "Sigmoid", {"c"}, {"s"});
    typed(g, "s", kF32, {1, 4, 3, 3});
    add_node(g, "Mul", {"c", "s"}, {"y"});
    typed(g, "y", kF32, {1, 4, 3, 3});
    c.add(g);
    // No run is needed here: the same operators and no post-ops on the Conv show that the pass
    // left the pattern alone.
    Graph fused = g;
    fuse_activations(fused);
    EXPECT_EQ(ops_of(fused), ops_of(g));
    EXPECT_TRUE(fused.nodes[0].post_ops.empty());
  }
  // The product of a conv output and the sigmoid of another tensor is a
  // channel scaling, not a swish.
  Graph g = conv_graph();
  // "x" has the same shape as "c", so shapes cannot tell this from a swish; the pass has to
  // compare which tensor the Sigmoid reads.
  add_node(g, "Sigmoid", {"x"}, {"s"});
  typed(g, "s", kF32, {1, 4, 3, 3});
  add_node(g, "Mul", {"c", "s"}, {"y"});
  typed(g, "y", kF32, {1, 4, 3, 3});
  g.outputs = {"y"};
  Graph fused = g;
  fuse_activations(fused);
  EXPECT_EQ(ops_of(fused), ops_of(g));
}

TEST(FuseActivationsTest, NothingFusesWhereTheResultWouldDiffer) {
  struct Case {
    std::string what;
    void (*add)(Graph& g);
  };
  const std::vector<Case> cases = {
      {"conv output read twice",
       [](Graph& g) {
         add_node(g, "Relu", {"c"}, {"y"});
         // If the Conv absorbed the Relu, "c" would be gone and this Sigmoid would have no input.
         add_node(g, "Sigmoid", {"c"}, {"y2"});
         g.outputs = {"y", "y2"};
       }},
      {"conv output is a graph output",
       [](Graph& g) {
         add_node(g, "Relu", {"c"}, {"y"});
         g.outputs = {"y", "c"};
       }},
      {"Clip with a computed bound",
       [](Graph& g) {
         // A bound passed in as a graph input has no value yet, while the post-op stores its
         // bounds as numbers.
         add_input(g, "hi", {});
         add_node(g, "Clip", {"c", "", "hi"}, {"y"});
         g.outputs = {"y"};
       }},
      {"Add that broadcasts",
       [](Graph& g) {
         // The Add stretches {1, 4, 1, 1} over the 3x3 plane, so the operand does not have the
         // shape of the Conv output.
         add_input(g, "v", {1, 4, 1, 1});
         add_node(g, "Add", {"c", "v"}, {"y"});
         typed(g, "y", kF32, {1, 4, 3, 3});
         g.outputs = {"y"};
       }},
      {"Add of a tensor computed after the conv",
       [](Graph& g) {
         // This Sigmoid stands after the Conv in node order, so a fused Conv would read "late"
         // before it is written.
         add_node(g, "Sigmoid", {"x"}, {"late"});
         typed(g, "late", kF32, {1, 4, 3, 3});
         add_node(g, "Add", {"c", "late"}, {"y"});
         typed(g, "y", kF32, {1, 4, 3, 3});
         g.outputs = {"y"};
       }},
      {"Add of the conv output to itself",
       [](Graph& g) {
         // The operand would be the Conv's own output, which no longer exists as a tensor once the
         // Add is absorbed.
         add_node(g, "Add", {"c", "c"}, {"y"});
         typed(g, "y", kF32, {1, 4, 3, 3});
         g.outputs = {"y"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = conv_graph();
    c.add(g);
    Graph fused = g;
    fuse_activations(fused);
    EXPECT_EQ(ops_of(fused), ops_of(g));
    // The cases append their nodes, so nodes[0] is still the Conv.
    EXPECT_TRUE(fused.nodes[0].post_ops.empty());
    EXPECT_THAT(fused.nodes[0].outputs, ElementsAre("c"));
  }
}

// --------------------------------------------- Relu folded into a Clip

std::vector<api::GraphNode*> quantiser_rule(
    api::GraphIR& ir, const std::vector<api::GraphNode*>& nodes) {
  // The rule returns a pair, and its first half is the list of redundant nodes that ClipReluRule
  // asks for.
  return api::probe_passes::_p_debug_fuse_relu_into_clip(ir, nodes).first;
}

// x -> Clip(lo, hi) -> "c" -> Relu -> "y".
Graph clip_relu(float lo, float hi) {
  Graph g;
  add_input(g, "x", {8});
  add_constant(g, "lo", NdArray::scalar<float>(lo));
  add_constant(g, "hi", NdArray::scalar<float>(hi));
  add_node(g, "Clip", {"x", "lo", "hi"}, {"c"});
  add_node(g, "Relu", {"c"}, {"y"});
  g.outputs = {"y"};
  return g;
}

std::vector<NdArray> clip_input() {
  // For bounds of -1 and 6 this has values outside (-9, 9), on the bounds (-1, 6) and between
  // them. The -0.5 matters most: the Clip lets it through and the Relu turns it into 0.
  return {NdArray::from<float>({8}, {-9, -1, -0.5f, 0, 0.5f, 5, 6, 9})};
}

TEST(FuseReluIntoClipTest, ClipAndReluBecomeOneClipFromZero) {
  // Relu(Clip(x, -1, 6)) equals Clip(x, 0, 6), so raising the lower bound from -1 to 0 makes the
  // Relu redundant.
  const Graph before = clip_relu(-1, 6);
  Graph g = before;
  fuse_relu_into_clip(g, quantiser_rule);
  ASSERT_THAT(ops_of(g), ElementsAre("Clip"));
  EXPECT_THAT(g.nodes[0].outputs, ElementsAre("y"));
  // Found through the node's inputs, as the pass may keep the bound under a name other than "lo".
  EXPECT_THAT(g.constant(g.nodes[0].inputs[1])->reals(), ElementsAre(0));
  EXPECT_THAT(g.constant(g.nodes[0].inputs[2])->reals(), ElementsAre(6));
  EXPECT_TRUE(arrays_near(run_unprepared(g, clip_input())[0],
                          run_unprepared(before, clip_input())[0], 0));
}

TEST(FuseReluIntoClipTest, ASharedLowerBoundGetsACopyAndTheOtherClipKeepsIt) {
  // The rule replaces constants by name, so raising "lo" in place would also reach its other user:
  // the second Clip would turn -0.5 into 0, or the graph would return 0 where -1 was asked for.
  // The fused Clip therefore needs a bound of its own.
  for (bool shared_is_output : {false, true}) {
    SCOPED_TRACE(shared_is_output ? "bound also a graph output"
                                  : "bound read by another Clip");
    Graph before = clip_relu(-1, 6);
    if (shared_is_output) {
      before.outputs.push_back("lo");
    } else {
      add_node(before, "Clip", {"x", "lo", "hi"}, {"other"});
      before.outputs.push_back("other");
    }
    Graph g = before;
    fuse_relu_into_clip(g, quantiser_rule);
    EXPECT_EQ(g.nodes.size(), before.nodes.size() - 1);
    // Looked up by its output, because in one of the two cases a second Clip is in the graph as
    // well.
    const Node* fused = producer_of(g, "y");
    ASSERT_NE(fused, nullptr);
    EXPECT_EQ(fused->op, "Clip");
    EXPECT_NE(fused->inputs[1], "lo");
    EXPECT_THAT(g.constant(fused->inputs[1])->reals(), ElementsAre(0));
    EXPECT_THAT(g.constant("lo")->reals(), ElementsAre(-1));
    const std::vector<NdArray> want = run_unprepared(before, clip_input());
    const std::vector<NdArray> got = run_unprepared(g, clip_input());
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_TRUE(arrays_near(got[k], want[k], 0)) << "output " << k;
    }
  }
}

TEST(FuseReluIntoClipTest, LeavesTheGraphAloneWhenTheRuleDeclines) {
  struct Case {
    std::string what;
    Graph graph;
  };
  std::vector<Case> cases;
  // Clipping to -3 and -1 leaves negative values, which the Relu makes 0. A lower bound raised to
  // 0 would lie above the upper bound of -1.
  cases.push_back({"upper bound below 0", clip_relu(-3, -1)});
  cases.push_back({"bounds as attributes", [] {
                     Graph g;
                     add_input(g, "x", {8});
                     // These bounds are attributes, so there is no named constant that set_const
                     // could replace.
                     add_node(g, "Clip", {"x"}, {"c"},
                              {{"min", -1.0f}, {"max", 6.0f}}, 6);
                     add_node(g, "Relu", {"c"}, {"y"}, {}, 6);
                     g.outputs = {"y"};
                     return g;
                   }()});
  cases.push_back({"Clip output also a graph output", [] {
                     Graph g = clip_relu(-1, 6);
                     // The caller now also receives "c", including the negative values that a
                     // raised bound would cut off.
                     g.outputs.push_back("c");
                     return g;
                   }()});
  cases.push_back({"Clip output read by a second Relu", [] {
                     Graph g = clip_relu(-1, 6);
                     add_node(g, "Relu", {"c"}, {"z"});
                     g.outputs.push_back("z");
                     return g;
                   }()});
  cases.push_back({"Relu reading the Clip's input, not the Clip", [] {
                     Graph g = clip_relu(-1, 6);
                     // Clip and Relu stay neighbours in the node list, so the pass has to follow
                     // tensor names and not positions.
                     g.nodes[1].inputs[0] = "x";
                     g.outputs.push_back("c");
                     return g;
                   }()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = c.graph;
    fuse_relu_into_clip(g, quantiser_rule);
    ASSERT_EQ(ops_of(g), ops_of(c.graph));
    for (size_t k = 0; k < g.nodes.size(); ++k) {
      EXPECT_EQ(g.nodes[k].inputs, c.graph.nodes[k].inputs) << "node " << k;
      EXPECT_EQ(g.nodes[k].outputs, c.graph.nodes[k].outputs) << "node " << k;
    }
    // The case with attribute bounds has no "lo", hence the null check. The value is compared
    // because a bound changed by a rule that then declines would not show in the node lists.
    if (const Constant* lo = g.constant("lo")) {
      EXPECT_EQ(lo->reals(), c.graph.constant("lo")->reals());
    }
  }
}

TEST(FuseReluIntoClipTest, AFloat64ClipRunsAfterThePass) {
  Graph g;
  add_input(g, "x", {4}, DType::kFloat64);
  // Clip takes its bounds in the type of its input, so a bound written by the rule has to be
  // float64 here too.
  add_constant(g, "lo", NdArray::scalar<double>(-1));
  add_constant(g, "hi", NdArray::scalar<double>(6));
  add_node(g, "Clip", {"x", "lo", "hi"}, {"c"});
  add_node(g, "Relu", {"c"}, {"y"});
  g.outputs = {"y"};
  const std::vector<NdArray> x = {NdArray::from<double>({4}, {-2, 0.5, 3, 7})};
  // Computed first, because the pass changes `g` in place and no copy is kept.
  const std::vector<NdArray> want = run_unprepared(g, x);
  fuse_relu_into_clip(g, quantiser_rule);
  // Checks the values alone and holds whether or not the pair was fused.
  EXPECT_TRUE(arrays_near(run_unprepared(g, x)[0], want[0], 0));
}

}  // namespace
}  // namespace zorv::engine::passes
