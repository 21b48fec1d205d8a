/*
 * Checks fuse_layer_norm from both sides: patterns it must reduce to one LayerNormalization node,
 * and near misses it must leave as they are. Both tests build their graphs from a Pattern through
 * written_out. The first runs the graph before and after the pass on the same input and compares
 * the outputs; the second breaks one condition per case and compares the fusion count and the
 * operator list.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/graph_test_util.h"
#include "engine/ops/op_test_util.h"
#include "engine/passes/passes.h"
#include "engine/session.h"

namespace zorv::engine::passes {
namespace {

using ::testing::ElementsAre;
using engine::testing::add_constant;
using engine::testing::add_input;
using engine::testing::add_node;
using engine::testing::arrays_near;
using engine::testing::ops_of;
using engine::testing::random_floats;

struct Pattern {
  Shape x = {2, 3, 8};
  std::vector<int64_t> axes = {-1};
  int opset = 13;  // from 18 the axes are an input
  Shape scale = {8};  // {} leaves out the Mul
  Shape bias = {8};   // {} leaves out the Add
};

// Layer normalisation written out as an exporter writes it before
// opset 17, reading graph input "x" and writing graph output "y".
Graph written_out(const Pattern& p) {
  Graph g;
  add_input(g, "x", p.x);
  const auto mean = [&](const std::string& in, const std::string& out) {
    if (p.opset < 18) {
      // keepdims stays at its default of 1: the mean of {2, 3, 8} over axis -1 is {2, 3, 1}, which
      // broadcasts against x in the Sub.
      add_node(g, "ReduceMean", {in}, {out}, {{"axes", p.axes}}, p.opset);
      return;
    }
    // Named after the output, so the two means get separate constants, "mean/axes" and "var/axes".
    add_constant(g, out + "/axes",
                 NdArray::from<int64_t>({static_cast<int64_t>(p.axes.size())},
                                        p.axes));
    add_node(g, "ReduceMean", {in, out + "/axes"}, {out}, {}, p.opset);
  };
  // The order of the nodes matters: the second test reaches the two means as nodes[0] and
  // nodes[3].
  mean("x", "mean");
  add_node(g, "Sub", {"x", "mean"}, {"d"}, {}, p.opset);
  add_constant(g, "two", NdArray::scalar<float>(2));
  add_node(g, "Pow", {"d", "two"}, {"p"}, {}, p.opset);
  mean("p", "var");
  // LayerNormalization's own default is 1e-5, so a fused node that did not carry this value over
  // would compute something else.
  add_constant(g, "eps", NdArray::scalar<float>(1e-3f));
  add_node(g, "Add", {"var", "eps"}, {"v"}, {}, p.opset);
  add_node(g, "Sqrt", {"v"}, {"s"}, {}, p.opset);
  add_node(g, "Div", {"d", "s"}, {"n"}, {}, p.opset);
  // Holds the name of the last tensor written, so leaving out the Mul or the Add simply shortens
  // the chain.
  std::string y = "n";
  if (!p.scale.empty()) {
    add_constant(g, "scale", random_floats(p.scale, 2, 0.5, 2));
    add_node(g, "Mul", {y, "scale"}, {"scaled"}, {}, p.opset);
    y = "scaled";
  }
  if (!p.bias.empty()) {
    add_constant(g, "bias", random_floats(p.bias, 3));
    // The constant is the first operand here but the second in the Mul, so the pass has to find it
    // on either side.
    add_node(g, "Add", {"bias", y}, {"shifted"}, {}, p.opset);
    y = "shifted";
  }
  add_node(g, "Identity", {y}, {"y"}, {}, p.opset);
  g.outputs = {"y"};
  return g;
}

std::vector<NdArray> run(const Graph& g, const NdArray& x) {
  Session session(g, {.fast_kernels = false, .keep_all = true});
  const std::vector<Tensor> inputs = {view_of(x)};
  return session.run(inputs);
}

// A scale that would widen the normalised axes is no LayerNormalization
// scale: its Mul stays after the fused node.
TEST(FuseLayerNormTest, OneLayerNormalizationComputesWhatThePatternDid) {
  struct Case {
    Pattern pattern;
    std::vector<std::string> ops = {"LayerNormalization", "Identity"};
  };
  const std::vector<Case> cases = {
      {{}},
      {{.x = {2, 3, 8}, .axes = {2, 1}, .scale = {8}, .bias = {3, 8}}},
      {{.opset = 18}},
      {{.scale = {1}, .bias = {}}},
      {{.scale = {}, .bias = {}}},
      {{.scale = {3, 8}, .bias = {}},
       {"LayerNormalization", "Mul", "Identity"}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE("case " + std::to_string(k));
    const Graph before = written_out(cases[k].pattern);
    // The pass rewrites its argument in place; `before` stays as the reference to run against.
    Graph after = before;
    EXPECT_EQ(fuse_layer_norm(after), 1u);
    ASSERT_EQ(ops_of(after), cases[k].ops);
    const NdArray x = random_floats(cases[k].pattern.x, 7 + k, -3, 3);
    EXPECT_TRUE(arrays_near(run(after, x)[0], run(before, x)[0], 1e-5));
  }
}

TEST(FuseLayerNormTest, LeavesTheGraphAloneWhereTheResultWouldDiffer) {
  struct Case {
    std::string what;
    Pattern pattern;
    void (*change)(Graph& g);
  };
  // For the case whose Pattern alone already rules the fusion out.
  const auto none = [](Graph&) {};
  // LayerNormalization normalises from one axis through the last, so a mean over axis 1 of {2, 3,
  // 8} alone has no equivalent.
  const std::vector<Case> cases = {
      {"mean over a leading axis", {.axes = {1}, .scale = {}, .bias = {}}, none},
      {"the two means over other axes", {},
       [](Graph& g) { g.nodes[3].attrs["axes"] = std::vector<int64_t>{1, 2}; }},
      {"mean without kept axes", {},
       [](Graph& g) { g.nodes[0].attrs["keepdims"] = int64_t{0}; }},
      {"difference read elsewhere", {},
       [](Graph& g) { add_node(g, "Relu", {"d"}, {"r"}); }},
      {"standard deviation is a graph output", {},
       [](Graph& g) { g.outputs.push_back("s"); }},
      {"cube instead of square", {},
       [](Graph& g) {
         // The Pow node itself stays, so only the exponent's value can tell the pass that this is
         // no variance.
         g.tensor("two").constant = Constant::of(NdArray::scalar<float>(3));
       }},
      {"epsilon computed", {},
       [](Graph& g) {
         // Without its constant, eps becomes a graph input whose value is unknown when the pass
         // runs.
         g.tensor("eps").constant.reset();
         g.inputs.push_back("eps");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g = written_out(c.pattern);
    c.change(g);
    // Taken after the change, so that the Relu one case adds is part of the expected list.
    const std::vector<std::string> ops = ops_of(g);
    EXPECT_EQ(fuse_layer_norm(g), 0u);
    EXPECT_EQ(ops_of(g), ops);
  }
}

}  // namespace
}  // namespace zorv::engine::passes
