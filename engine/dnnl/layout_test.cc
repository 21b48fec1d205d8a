#include "engine/dnnl/layout.h"

#include <gtest/gtest.h>

#include "engine/dnnl/fast_test_util.h"
#include "engine/ops/op_test_util.h"

namespace zorv::engine::dnnl {
namespace {

using engine::testing::random_floats;
using Ints = std::vector<int64_t>;

Node node(const std::string& op, std::vector<std::string> inputs,
          std::string output, std::map<std::string, AttrValue> attrs = {}) {
  Node n;
  n.op = op;
  n.opset = 13;
  n.inputs = std::move(inputs);
  n.outputs = {std::move(output)};
  n.attrs = std::move(attrs);
  return n;
}

void set(Graph& g, const std::string& name, const Shape& shape) {
  TensorInfo& t = g.tensor(name);
  t.dtype = DType::kFloat32;
  t.shape = shape;
}

void constant(Graph& g, const std::string& name, const Shape& shape,
              unsigned seed) {
  set(g, name, shape);
  g.tensor(name).constant = Constant::of(random_floats(shape, seed));
}

// x -> Conv+Relu -> t1 -> MaxPool -> t2 -> Conv -> t3; t4 = t3 + t2;
// t5 = Relu(t4) -> Conv 1x1 -> y (output); t5 -> Flatten -> f (output).
// x has 3 channels, t1 to t5 `c`, y `out`.
Graph small_net(int64_t c = 4, int64_t out = 2) {
  Graph g;
  g.opsets[""] = 13;
  g.inputs = {"x"};
  g.outputs = {"y", "f"};
  const Ints pads = {1, 1, 1, 1};
  g.nodes = {node("Conv", {"x", "wa", "ba"}, "t1", {{"pads", pads}}),
             node("MaxPool", {"t1"}, "t2",
                  {{"kernel_shape", Ints{2, 2}}, {"strides", Ints{2, 2}}}),
             node("Conv", {"t2", "wb", ""}, "t3", {{"pads", pads}}),
             node("Add", {"t3", "t2"}, "t4"),
             node("Relu", {"t4"}, "t5"),
             node("Conv", {"t5", "wc", ""}, "y"),
             node("Flatten", {"t5"}, "f")};
  g.nodes[0].post_ops = {{PostOp::Kind::kRelu}};
  set(g, "x", {1, 3, 8, 8});
  set(g, "t1", {1, c, 8, 8});
  for (const char* t : {"t2", "t3", "t4", "t5"}) set(g, t, {1, c, 4, 4});
  set(g, "y", {1, out, 4, 4});
  set(g, "f", {1, 16 * c});
  constant(g, "wa", {c, 3, 3, 3}, 1);
  constant(g, "ba", {c}, 2);
  constant(g, "wb", {c, c, 3, 3}, 3);
  constant(g, "wc", {out, c, 1, 1}, 4);
  return g;
}

// Runs `g` node by node, on the fast kernel where there is one; returns
// the graph outputs. Channel-last tensors hold channel-last data.
std::vector<NdArray> run(const Graph& g, const NdArray& x) {
  std::map<std::string, NdArray> values = {{"x", x}};
  for (const auto& [name, t] : g.tensors) {
    if (t.constant) values[name] = to_array(t.constant->view);
  }
  for (const Node& n : g.nodes) {
    std::vector<NdArray> inputs;
    std::vector<std::optional<NdArray>> optional;
    for (const std::string& in : n.inputs) {
      inputs.push_back(in.empty() ? NdArray() : values.at(in));
      optional.push_back(in.empty() ? std::nullopt
                                    : std::optional<NdArray>(values.at(in)));
    }
    const OpEntry* e = Registry::builtin().find(n.domain, n.op, n.opset);
    std::unique_ptr<FastKernel> fast =
        e->fast ? e->fast(PrepareContext{n, g, 1}) : nullptr;
    if (fast) {
      testing::ArraysContext ctx(n, inputs);
      fast->run(ctx);
      values[n.outputs[0]] = ctx.result(0);
    } else {
      values[n.outputs[0]] = evaluate_node(n, optional)[0];
    }
  }
  std::vector<NdArray> out;
  for (const std::string& name : g.outputs) out.push_back(values.at(name));
  return out;
}

std::vector<std::string> ops_of(const Graph& g) {
  std::vector<std::string> ops;
  for (const Node& n : g.nodes) ops.push_back(n.op);
  return ops;
}

TEST(AssignChannelLast, ConvertsAtTheEdgesOnly) {
  const Graph before = small_net();
  Graph after = before;
  // x's copy, t1 to t5, and y's before its conversion: the last Conv
  // writes what it reads.
  EXPECT_EQ(assign_channel_last(after), 7u);
  EXPECT_EQ(ops_of(after),
            (std::vector<std::string>{"ToChannelLast", "Conv", "MaxPool",
                                      "Conv", "Add", "Relu", "ToPlain", "Conv",
                                      "ToPlain", "Flatten"}));
  const auto layout = [&](const std::string& name) {
    return after.find(name)->layout;
  };
  for (const char* t : {"t1", "t2", "t3", "t4", "t5"}) {
    EXPECT_EQ(layout(t), Layout::kChannelLast) << t;
  }
  for (const char* t : {"x", "y", "f"}) {
    EXPECT_EQ(layout(t), Layout::kPlain) << t;
  }
  EXPECT_EQ(layout(after.nodes[1].inputs[0]), Layout::kChannelLast);
  EXPECT_EQ(layout(after.nodes[9].inputs[0]), Layout::kPlain);  // Flatten

  const NdArray x = random_floats({1, 3, 8, 8}, 9);
  const std::vector<NdArray> want = run(before, x);
  const std::vector<NdArray> got = run(after, x);
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_TRUE(engine::testing::arrays_near(got[k], want[k], 1e-5)) << k;
  }
}

// With 8 channels between the kernels the whole net goes into blocks of
// 8: the first Conv reads the 3-channel image plain and writes blocks, and
// only the plain readers (the Flatten, the caller of y) get conversions.
TEST(AssignChannelLast, BlocksChannelsWhereEveryTensorFits) {
  const Graph before = small_net(8, 16);
  Graph after = before;
  EXPECT_EQ(assign_channel_last(after), 6u);
  EXPECT_EQ(ops_of(after),
            (std::vector<std::string>{"Conv", "MaxPool", "Conv", "Add", "Relu",
                                      "FromBlocked8", "Conv", "FromBlocked8",
                                      "Flatten"}));
  for (const char* t : {"t1", "t2", "t3", "t4", "t5"}) {
    EXPECT_EQ(after.find(t)->layout, Layout::kBlocked8) << t;
  }
  for (const char* t : {"x", "y", "f"}) {
    EXPECT_EQ(after.find(t)->layout, Layout::kPlain) << t;
  }
  const NdArray x = random_floats({1, 3, 8, 8}, 9);
  const std::vector<NdArray> want = run(before, x);
  const std::vector<NdArray> got = run(after, x);
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_TRUE(engine::testing::arrays_near(got[k], want[k], 1e-5)) << k;
  }
}

// x -> Conv -> t1; t2 = Relu(Conv(t1) + t1), the Add and Relu fused into
// the second Conv; t2 -> Conv -> y and t2 -> Flatten -> f. The fused sum
// reads t1 as input 3 and as its operand: both must stay one tensor, so
// that the Conv runs fast on channel-last data, and a plain reader of its
// output must still see plain data.
TEST(AssignChannelLast, KeepsAFusedSumChannelLast) {
  Graph g;
  g.opsets[""] = 13;
  g.inputs = {"x"};
  g.outputs = {"y", "f"};
  const Ints pads = {1, 1, 1, 1};
  g.nodes = {node("Conv", {"x", "wa", ""}, "t1", {{"pads", pads}}),
             node("Conv", {"t1", "wb", "bb", "t1"}, "t2", {{"pads", pads}}),
             node("Conv", {"t2", "wc", ""}, "y"),
             node("Flatten", {"t2"}, "f")};
  g.nodes[1].post_ops = {{PostOp::Kind::kSum, 0, 0, "t1"},
                         {PostOp::Kind::kRelu}};
  set(g, "x", {1, 3, 5, 5});
  for (const char* t : {"t1", "t2"}) set(g, t, {1, 4, 5, 5});
  set(g, "y", {1, 2, 5, 5});
  set(g, "f", {1, 100});
  constant(g, "wa", {4, 3, 3, 3}, 1);
  constant(g, "wb", {4, 4, 3, 3}, 2);
  constant(g, "bb", {4}, 3);
  constant(g, "wc", {2, 4, 1, 1}, 4);

  Graph after = g;
  assign_channel_last(after);
  for (const Node& n : after.nodes) {
    if (n.op != "Conv") continue;
    for (const PostOp& op : n.post_ops) {
      if (op.kind == PostOp::Kind::kSum) {
        EXPECT_EQ(op.operand, n.inputs[3]);
      }
    }
    const OpEntry* e = Registry::builtin().find(n.domain, n.op, n.opset);
    EXPECT_NE(e->fast(PrepareContext{n, after, 1}), nullptr) << n.label();
  }
  EXPECT_EQ(after.find("t1")->layout, Layout::kChannelLast);
  EXPECT_EQ(after.find("t2")->layout, Layout::kChannelLast);

  const NdArray x = random_floats({1, 3, 5, 5}, 9);
  const std::vector<NdArray> want = run(g, x);
  const std::vector<NdArray> got = run(after, x);
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_TRUE(engine::testing::arrays_near(got[k], want[k], 1e-5)) << k;
  }
}

// SiLU and squeeze-excitation between convolutions: c = Conv(x);
// m = c * Sigmoid(c); e = Sigmoid(Conv(GlobalAveragePool(m))), [1, 4, 1, 1];
// y = Conv(m * e). Everything stays channel-last: the only conversions are
// at the graph's input and output.
TEST(AssignChannelLast, KeepsSiluAndScalingChannelLast) {
  Graph g;
  g.opsets[""] = 13;
  g.inputs = {"x"};
  g.outputs = {"y"};
  g.nodes = {node("Conv", {"x", "wa", ""}, "c"),
             node("Sigmoid", {"c"}, "s"),
             node("Mul", {"c", "s"}, "m"),
             node("GlobalAveragePool", {"m"}, "p"),
             node("Conv", {"p", "wb", ""}, "e"),
             node("Mul", {"e", "m"}, "z"),
             node("Conv", {"z", "wc", ""}, "y")};
  g.nodes[4].post_ops = {{PostOp::Kind::kSigmoid}};
  set(g, "x", {1, 3, 5, 5});
  for (const char* t : {"c", "s", "m", "z"}) set(g, t, {1, 4, 5, 5});
  for (const char* t : {"p", "e"}) set(g, t, {1, 4, 1, 1});
  set(g, "y", {1, 2, 5, 5});
  constant(g, "wa", {4, 3, 1, 1}, 1);
  constant(g, "wb", {4, 4, 1, 1}, 2);
  constant(g, "wc", {2, 4, 1, 1}, 3);

  Graph after = g;
  assign_channel_last(after);
  EXPECT_EQ(ops_of(after),
            (std::vector<std::string>{"ToChannelLast", "Conv", "Sigmoid",
                                      "Mul", "GlobalAveragePool", "Conv",
                                      "Mul", "Conv", "ToPlain"}));
  for (const char* t : {"c", "s", "m", "z"}) {
    EXPECT_EQ(after.find(t)->layout, Layout::kChannelLast) << t;
  }
  const NdArray x = random_floats({1, 3, 5, 5}, 9);
  EXPECT_TRUE(
      engine::testing::arrays_near(run(after, x)[0], run(g, x)[0], 1e-5));
}

// A batch normalisation left unfused (as calibration runs it) between two
// convolutions keeps their layout, channel-last or blocks of 8: no
// conversion around it.
TEST(AssignChannelLast, KeepsAnUnfusedBatchNormInTheLayout) {
  for (const int64_t c : {4, 8}) {
    SCOPED_TRACE(c);
    Graph g;
    g.opsets[""] = 13;
    g.inputs = {"x"};
    g.outputs = {"y"};
    g.nodes = {node("Conv", {"x", "wa", ""}, "a"),
               node("BatchNormalization", {"a", "s", "b", "m", "v"}, "n"),
               node("Conv", {"n", "wb", ""}, "y")};
    set(g, "x", {1, 3, 5, 5});
    for (const char* t : {"a", "n"}) set(g, t, {1, c, 5, 5});
    set(g, "y", {1, 8, 5, 5});
    constant(g, "wa", {c, 3, 1, 1}, 1);
    constant(g, "wb", {8, c, 1, 1}, 2);
    for (const char* t : {"s", "b", "m"}) constant(g, t, {c}, 3);
    set(g, "v", {c});
    g.tensor("v").constant = Constant::of(random_floats({c}, 4, 0.5f, 1.5f));

    Graph after = g;
    assign_channel_last(after);
    // The first Conv reads the 3-channel image plain when it writes blocks.
    const std::vector<std::string> blocked = {"Conv", "BatchNormalization",
                                              "Conv", "FromBlocked8"};
    const std::vector<std::string> channel_last = {
        "ToChannelLast", "Conv", "BatchNormalization", "Conv", "ToPlain"};
    EXPECT_EQ(ops_of(after), c == 8 ? blocked : channel_last);
    EXPECT_EQ(after.find("n")->layout,
              c == 8 ? Layout::kBlocked8 : Layout::kChannelLast);
    const NdArray x = random_floats({1, 3, 5, 5}, 9);
    EXPECT_TRUE(
        engine::testing::arrays_near(run(after, x)[0], run(g, x)[0], 1e-5));
  }
}

// A graph with no node taking channel-last data is left alone.
TEST(AssignChannelLast, LeavesOtherGraphsAlone) {
  Graph g;
  g.inputs = {"a"};
  g.outputs = {"c"};
  g.nodes = {node("Relu", {"a"}, "b"), node("Add", {"b", "a"}, "c")};
  for (const char* t : {"a", "b", "c"}) set(g, t, {1, 2, 3, 3});
  EXPECT_EQ(assign_channel_last(g), 0u);
  EXPECT_EQ(ops_of(g), (std::vector<std::string>{"Relu", "Add"}));
}

TEST(LayoutOps, RoundTrip) {
  const auto layout_op = [](const char* op) {
    return engine::testing::test_node(op, 1, 1, 1, {}, "zorv.engine");
  };
  const NdArray x = random_floats({2, 3, 4, 5}, 3);
  const NdArray last = evaluate_node(layout_op("ToChannelLast"), {x})[0];
  EXPECT_EQ(last, testing::to_channel_last(x));
  EXPECT_EQ(evaluate_node(layout_op("ToPlain"), {last})[0], x);

  const NdArray wide = random_floats({2, 16, 3, 5}, 4);
  const NdArray blocks = evaluate_node(layout_op("ToBlocked8"), {wide})[0];
  EXPECT_EQ(blocks, testing::to_blocked8(wide));
  EXPECT_EQ(evaluate_node(layout_op("FromBlocked8"), {blocks})[0], wide);
  // Element 1 of block 1 of batch 1 at row 2, column 4.
  EXPECT_EQ(blocks.real_at(((1 * 2 + 1) * 15 + 2 * 5 + 4) * 8 + 1),
            wide.real_at(((1 * 16 + 9) * 3 + 2) * 5 + 4));

  try {
    evaluate_node(layout_op("ToBlocked8"), {x});
    ADD_FAILURE() << "3 channels went into blocks of 8";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("multiple of 8"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zorv::engine::dnnl
