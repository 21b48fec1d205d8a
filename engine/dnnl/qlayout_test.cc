/*
 * Tests assign_int8_channel_last on one small quantised network, first by the graph it leaves and
 * then by the numbers a session computes. small_net builds the network for both tests, through
 * helpers that fill in a node, a tensor's type and shape, or a constant. The first test runs the
 * pass directly and checks the order of the nodes, the layouts and which tensor a reader takes.
 * The second compares a session with fast kernels against one without, with no tolerance, and uses
 * the profile to see that the fast kernels really ran.
 */
#include "engine/dnnl/qlayout.h"

#include <gtest/gtest.h>

#include "engine/graph_test_util.h"
#include "engine/ops/op_test_util.h"
#include "engine/session.h"

namespace zorv::engine::dnnl {
namespace {

using engine::testing::random_floats;
using Ints = std::vector<int64_t>;

Node node(const std::string& op, std::vector<std::string> inputs,
          std::string output, std::map<std::string, AttrValue> attrs = {},
          const std::string& domain = "") {
  Node n;
  n.op = op;
  n.domain = domain;
  n.opset = domain.empty() ? 13 : 1;
  n.inputs = std::move(inputs);
  n.outputs = {std::move(output)};
  n.attrs = std::move(attrs);
  return n;
}

void set(Graph& g, const std::string& name, DType dtype, const Shape& shape) {
  TensorInfo& t = g.tensor(name);
  t.dtype = dtype;
  t.shape = shape;
}

void constant(Graph& g, const std::string& name, NdArray value) {
  set(g, name, value.dtype(), value.shape());
  // Moving `value` comes last: its type and shape are read above, and an array already moved from
  // need not have them.
  g.tensor(name).constant = Constant::of(std::move(value));
}

// Weights in [-64, 64] (see qkernels_test.cc), as int8.
NdArray weights(const Shape& shape, unsigned seed) {
  const NdArray f = random_floats(shape, seed, -64.5f, 64.5f);
  std::vector<int8_t> v(f.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // 64.5 · 0.99 = 63.855 rounds to 64, so two weights of one sign add up to 128 at most.
    // int8_products_exact takes such pairs with or without VNNI, which keeps these layers eligible
    // for oneDNN's int8 products.
    v[i] = static_cast<int8_t>(std::lround(f.real_at(i) * 0.99));
  }
  return NdArray::from<int8_t>(shape, v);
}

// x -> QuantizeLinear -> q -> QLinearConv -> t1 -> MaxPool -> t2 ->
// QLinearConv -> t3; t4 = QLinearAdd(t3, t2) (an output) ->
// QLinearGlobalAveragePool -> t5 -> Flatten -> f -> QLinearMatMul -> m ->
// DequantizeLinear -> y (an output). With `u8_input` the graph's input is
// q itself; without `shapes`, only the inputs' and constants' types and
// shapes are given, the rest left to the engine's inference.
Graph small_net(bool u8_input = false, bool shapes = true) {
  const std::string ms = "com.microsoft";
  Graph g;
  g.opsets[""] = 13;
  g.opsets[ms] = 1;
  g.inputs = {u8_input ? "q" : "x"};
  g.outputs = {"y", "t4"};
  const Ints pads = {1, 1, 1, 1};
  // MaxPool takes no scale or zero point and leaves the quantisation alone, so the readers of t2
  // are given t1's s1 and z0. t2 has two readers, the second QLinearConv and QLinearAdd.
  g.nodes = {
      node("QuantizeLinear", {"x", "s", "z"}, "q"),
      node("QLinearConv", {"q", "s", "z", "wa", "ws", "", "s1", "z0", "ba"},
           "t1", {{"pads", pads}}),
      node("MaxPool", {"t1"}, "t2",
           {{"kernel_shape", Ints{2, 2}}, {"strides", Ints{2, 2}}}),
      node("QLinearConv", {"t2", "s1", "z0", "wb", "ws", "", "s2", "z", ""},
           "t3", {{"pads", pads}}),
      node("QLinearAdd", {"t3", "s2", "z", "t2", "s1", "z0", "s3", "z"}, "t4",
           {}, ms),
      node("QLinearGlobalAveragePool", {"t4", "s3", "z", "s3", "z"}, "t5", {},
           ms),
      node("Flatten", {"t5"}, "f"),
      node("QLinearMatMul", {"f", "s3", "z", "wc", "s", "", "s", "z"}, "m"),
      node("DequantizeLinear", {"m", "s", "z"}, "y"),
  };
  if (u8_input) g.nodes.erase(g.nodes.begin());
  for (const Node& n : g.nodes) g.tensor(n.outputs[0]);  // as imported
  set(g, "x", DType::kFloat32, {1, 16, 8, 8});
  set(g, "q", DType::kUInt8, {1, 16, 8, 8});
  // A 3 x 3 kernel with padding 1 keeps 8 rows (8 + 2 - 3 + 1), and the 2 x 2 pooling of stride 2
  // halves them to (8 - 2) / 2 + 1 = 4.
  if (shapes) {
    set(g, "t1", DType::kUInt8, {1, 16, 8, 8});
    for (const char* t : {"t2", "t3", "t4"}) {
      set(g, t, DType::kUInt8, {1, 16, 4, 4});
    }
    set(g, "t5", DType::kUInt8, {1, 16, 1, 1});
    set(g, "f", DType::kUInt8, {1, 16});
    set(g, "m", DType::kUInt8, {1, 5});
    set(g, "y", DType::kFloat32, {1, 5});
  }
  constant(g, "s", NdArray::scalar(0.05f));
  constant(g, "s1", NdArray::scalar(0.3f));
  constant(g, "s2", NdArray::scalar(0.4f));
  constant(g, "s3", NdArray::scalar(0.6f));
  constant(g, "z", NdArray::scalar<uint8_t>(128));
  constant(g, "z0", NdArray::scalar<uint8_t>(0));
  // One scale per output channel, shared by both convolutions; wc goes with the single scale s.
  constant(g, "ws", random_floats({16}, 3, 0.002f, 0.01f));
  constant(g, "wa", weights({16, 16, 3, 3}, 1));
  constant(g, "wb", weights({16, 16, 3, 3}, 2));
  constant(g, "wc", weights({16, 5}, 4));
  std::vector<int32_t> bias(16);
  for (int k = 0; k < 16; ++k) bias[k] = (k - 8) * 300;
  constant(g, "ba", NdArray::from<int32_t>({16}, bias));
  return g;
}

TEST(Int8Layout, KeepsActivationsChannelLastBetweenKernels) {
  Graph g = small_net();
  EXPECT_EQ(assign_int8_channel_last(g), 6u);  // q, t1, t2, t3, t4's, t5
  // t4 is an output of the graph, so its ToPlain stands right after the addition; the second one
  // turns t5 back for Flatten.
  const std::vector<std::string> want = {"QuantizeLinear",
                                         "QLinearConv",
                                         "MaxPool",
                                         "QLinearConv",
                                         "QLinearAdd",
                                         "ToPlain",
                                         "QLinearGlobalAveragePool",
                                         "ToPlain",
                                         "Flatten",
                                         "QLinearMatMul",
                                         "DequantizeLinear"};
  EXPECT_EQ(engine::testing::ops_of(g), want);
  for (const char* t : {"q", "t1", "t2", "t3", "t5"}) {
    EXPECT_EQ(g.tensor(t).layout, Layout::kChannelLast) << t;
  }
  // The graph's outputs keep their names and stay plain.
  EXPECT_EQ(g.nodes[5].outputs[0], "t4");
  EXPECT_EQ(g.tensor("t4").layout, Layout::kPlain);
  // The pooling reads the sum as QLinearAdd stored it, not the plain t4, so no conversion back is
  // spent on it.
  EXPECT_EQ(g.nodes[6].inputs[0], g.nodes[4].outputs[0]);
  EXPECT_EQ(g.tensor("x").layout, Layout::kPlain);

  // A plain 8-bit input is converted once, before its first reader.
  Graph h = small_net(true);
  assign_int8_channel_last(h);
  EXPECT_EQ(h.nodes[0].op, "ToChannelLast");
  EXPECT_EQ(h.nodes[0].inputs[0], "q");
  EXPECT_EQ(h.nodes[1].inputs[0], h.nodes[0].outputs[0]);
  // The copy has a name of its own; q stays as the caller passes it.
  EXPECT_EQ(h.tensor("q").layout, Layout::kPlain);
}

TEST(Int8Layout, SessionGivesTheReferenceIntegers) {
  // At scale 0.05 and zero point 128, -6 and 6 become 8 and 248, so the input spreads over uint8
  // without saturating.
  const NdArray x = random_floats({1, 16, 8, 8}, 7, -6, 6);
  const Tensor in = view_of(x);
  SessionOptions reference;
  reference.fast_kernels = false;
  Session slow(small_net(), reference);
  Profile profile;
  SessionOptions options;
  options.profile = &profile;
  Session fast(small_net(false, false), options);
  const std::vector<NdArray> want = slow.run({&in, 1});
  const std::vector<NdArray> got = fast.run({&in, 1});
  ASSERT_EQ(got.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_TRUE(engine::testing::arrays_near(got[k], want[k], 0)) << k;
  }
  // Every integer node runs its fast kernel, the types and shapes the
  // graph left out inferred, and no conversion precedes the first Conv.
  for (const Profile::NodeTime& t : profile.nodes) {
    EXPECT_NE(t.op, "ToChannelLast");
    if (t.op.starts_with("QLinear") || t.op == "MaxPool" ||
        t.op == "QuantizeLinear") {
      EXPECT_EQ(t.kernel, Profile::Kernel::kFast) << t.node;
    }
  }
}

}  // namespace
}  // namespace zorv::engine::dnnl
