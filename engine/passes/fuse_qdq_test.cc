/*
 * Runs fuse_qdq on a small quantised network and checks the nodes it writes, the bias it quantises
 * and the output of whole session runs. qdq_net chains a Conv with Relu, an Add and a MatMul, so
 * three fusions are the full count and two mean that one operation stayed in float. The tests find
 * the parts again by tensor name or node index, which ties them to the names and the node order in
 * qdq_net.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graph_test_util.h"
#include "engine/ops/op_test_util.h"
#include "engine/passes/passes.h"
#include "engine/session.h"

namespace zorv::engine::passes {
namespace {

using engine::testing::add_constant;
using engine::testing::add_input;
using engine::testing::add_node;
using engine::testing::ops_of;
using engine::testing::producer_of;
using engine::testing::random_floats;
using ::testing::ElementsAre;
using Attrs = std::map<std::string, AttrValue>;

// Whole numbers in [lo, hi] as T.
template <typename T>
NdArray ints(const Shape& shape, unsigned seed, int lo, int hi) {
  const NdArray f = random_floats(shape, seed, 0, 1);
  std::vector<T> v(f.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // The + 1 gives hi a share as wide as the others. From -127 to 127, a draw of 0.5 gives 0.5 ·
    // 255 = 127.5, cut to 127, and so 0.
    v[i] = static_cast<T>(lo + static_cast<int>(f.real_at(i) * (hi - lo + 1)));
  }
  return NdArray::from<T>(shape, v);
}

// What the knobs of qdq_net change.
struct Variant {
  // 0 is the lowest uint8, where saturation does the Relu's work. With 3 and the scale 0.2, the
  // integer 0 would stand for -0.6, so negative values would get through.
  int relu_zero = 0;  // the zero point after the Conv's Relu
  bool conv_read_twice = false;
  bool uint8_weights = false;
  // Any value but 1 breaks the equality of scales that int_bias asks for.
  float bias_scale_factor = 1;  // the bias's DQ scale over x_scale · w_scale
};

// x -> Q -> DQ -> Conv(DQ(w), DQ(b)) -> Relu -> Q -> yq; the sum of two
// DQ(yq) -> Q -> aq -> DQ -> MatMul(DQ(wm)) -> Q -> DQ -> y (float out).
Graph qdq_net(const Variant& v = {}) {
  Graph g;
  add_input(g, "x", {1, 8, 6, 6});
  g.outputs = {"y"};
  const std::vector<int64_t> pads = {1, 1, 1, 1};
  const NdArray ws = random_floats({16}, 3, 0.002f, 0.01f);
  const float s0 = 0.05f;
  std::vector<float> bs(16);
  for (int c = 0; c < 16; ++c) {
    // int_bias compares scales with !=, so this must be the same float product it forms, s0 times
    // the channel's weight scale; a factor of 1 leaves it unchanged.
    bs[c] = s0 * reinterpret_cast<const float*>(ws.bytes().data())[c] *
            v.bias_scale_factor;
  }
  add_constant(g, "s0", NdArray::scalar(s0));
  // With scale 0.05 this covers -6.4 to 6.35, so the inputs from -6 to 6 that run() draws do not
  // saturate.
  add_constant(g, "z0", NdArray::scalar<uint8_t>(128));
  add_constant(g, "s1", NdArray::scalar(0.2f));
  add_constant(g, "z1", NdArray::scalar<uint8_t>(v.relu_zero));
  add_constant(g, "s2", NdArray::scalar(0.3f));
  add_constant(g, "z2", NdArray::scalar<uint8_t>(10));
  add_constant(g, "s3", NdArray::scalar(0.5f));
  add_constant(g, "z3", NdArray::scalar<uint8_t>(120));
  add_constant(g, "wq",
               v.uint8_weights ? ints<uint8_t>({16, 8, 3, 3}, 1, 0, 255)
                               : ints<int8_t>({16, 8, 3, 3}, 1, -127, 127));
  add_constant(g, "ws", ws);
  add_constant(g, "bq", ints<int32_t>({16}, 2, -3000, 3000));
  add_constant(g, "bs", NdArray::from<float>({16}, bs));
  add_constant(g, "wm", ints<int8_t>({6, 4}, 4, -127, 127));
  add_constant(g, "wms", NdArray::scalar(0.01f));
  add_node(g, "QuantizeLinear", {"x", "s0", "z0"}, {"xq"});
  add_node(g, "DequantizeLinear", {"xq", "s0", "z0"}, {"xf"});
  // There is one scale per output channel, and a Conv's output channels are axis 0 of its weights.
  // The operator's default axis is 1, which the pass would turn down here.
  add_node(g, "DequantizeLinear", {"wq", "ws"}, {"wf"}, {{"axis", int64_t{0}}});
  add_node(g, "DequantizeLinear", {"bq", "bs"}, {"bf"}, {{"axis", int64_t{0}}});
  add_node(g, "Conv", {"xf", "wf", "bf"}, {"c"}, {{"pads", pads}});
  add_node(g, "Relu", {"c"}, {"r"});
  add_node(g, "QuantizeLinear", {"r", "s1", "z1"}, {"yq"});
  add_node(g, "DequantizeLinear", {"yq", "s1", "z1"}, {"ya"});
  // A second DequantizeLinear over the same integers gives each operand of the Add a float tensor
  // of its own; the fused node then names yq twice.
  add_node(g, "DequantizeLinear", {"yq", "s1", "z1"}, {"yb"});
  add_node(g, "Add", {"ya", "yb"}, {"a"});
  add_node(g, "QuantizeLinear", {"a", "s2", "z2"}, {"aq"});
  add_node(g, "DequantizeLinear", {"aq", "s2", "z2"}, {"af"});
  add_node(g, "DequantizeLinear", {"wm", "wms"}, {"wmf"});
  add_node(g, "MatMul", {"af", "wmf"}, {"m"});
  add_node(g, "QuantizeLinear", {"m", "s3", "z3"}, {"mq"});
  add_node(g, "DequantizeLinear", {"mq", "s3", "z3"}, {"y"});
  // A second reader of the Conv's float output: folding the Conv into an integer operator would
  // leave c without a producer.
  if (v.conv_read_twice) {
    add_node(g, "Identity", {"c"}, {"c2"});
    g.outputs.push_back("c2");
  }
  return g;
}

std::vector<NdArray> run(Graph g, bool fuse) {
  const NdArray x = random_floats({1, 8, 6, 6}, 9, -6, 6);
  const Tensor in = view_of(x);
  // The graph arrives unfused in both runs, so keep_all is all that differs between them.
  Session s(std::move(g), {.fast_kernels = false, .keep_all = !fuse});
  return s.run({&in, 1});
}

TEST(FuseQdqTest, PatternsBecomeTheIntegerOperators) {
  Graph g = qdq_net();
  EXPECT_EQ(fuse_qdq(g), 3u);
  // fuse_qdq drops the QuantizeLinear and Relu nodes it absorbs but leaves the DequantizeLinear
  // nodes whose outputs nobody reads any more; they must go before the list is compared.
  remove_dead_nodes(g);
  EXPECT_THAT(ops_of(g),
              ElementsAre("QuantizeLinear", "QLinearConv", "QLinearAdd",
                          "QLinearMatMul", "DequantizeLinear"));
  // The weights have no zero point, which leaves the sixth input empty. The bias was int32
  // already, so bq is reused under its own name.
  EXPECT_THAT(producer_of(g, "yq")->inputs,
              ElementsAre("xq", "s0", "z0", "wq", "ws", "", "s1", "z1", "bq"));
  EXPECT_THAT(producer_of(g, "yq")->ints("pads"), ElementsAre(1, 1, 1, 1));
  EXPECT_THAT(producer_of(g, "aq")->inputs,
              ElementsAre("yq", "s1", "z1", "yq", "s1", "z1", "s2", "z2"));
  EXPECT_EQ(producer_of(g, "aq")->domain, "com.microsoft");
  EXPECT_THAT(producer_of(g, "mq")->inputs,
              ElementsAre("aq", "s2", "z2", "wm", "wms", "", "s3", "z3"));
  // The integer path and the float one differ by rounding alone: a few
  // steps of the last scale at most.
  const std::vector<NdArray> fused = run(qdq_net(), true);
  const std::vector<NdArray> plain = run(qdq_net(), false);
  ASSERT_EQ(fused.size(), 1u);
  // Three steps are 1.5; the remaining 0.1 leaves room for float rounding.
  EXPECT_TRUE(engine::testing::arrays_near(fused[0], plain[0], 1.6))
      << "within 3 steps of 0.5";
}

// A float bias is quantised as the int8 graph writer does.
TEST(FuseQdqTest, AFloatBiasBecomesInt32) {
  Graph g = qdq_net();
  // Guards the index used below against a change in the order of qdq_net.
  ASSERT_EQ(g.nodes[4].op, "Conv");
  std::vector<float> b(16);
  for (int c = 0; c < 16; ++c) b[c] = 0.37f * static_cast<float>(c - 8);
  add_constant(g, "bfloat", NdArray::from<float>({16}, b));
  // A constant has no DequantizeLinear producer, which sends int_bias to its float branch.
  g.nodes[4].inputs[2] = "bfloat";
  ASSERT_EQ(fuse_qdq(g), 3u);
  const Node* q = producer_of(g, "yq");
  // Input 8 is the bias. Its name comes from fresh_name, so it is read off the node rather than
  // spelled out.
  const Constant* bias = g.constant(q->inputs[8]);
  ASSERT_NE(bias, nullptr);
  ASSERT_EQ(bias->view.dtype, DType::kInt32);
  const float* ws = g.constant("ws")->view.as<float>();
  for (int c = 0; c < 16; ++c) {
    // Repeats the arithmetic of int_bias: the scales multiply as floats, the division is in
    // double, and ties round to even. With a weight scale of 0.005, a bias of 0.37 becomes 0.37 /
    // 0.00025 = 1480.
    EXPECT_EQ(bias->view.as<int32_t>()[c],
              static_cast<int32_t>(
                  std::nearbyint(static_cast<double>(b[c]) / (0.05f * ws[c]))))
        << c;
  }
}

TEST(FuseQdqTest, NothingFusesWhereTheIntegersWouldDiffer) {
  const struct {
    Variant variant;
    const char* why;
  } cases[] = {
      {{.relu_zero = 3}, "a Relu the output's saturation does not apply"},
      {{.conv_read_twice = true}, "the Conv's float output read elsewhere"},
      {{.uint8_weights = true}, "uint8 weights"},
      {{.bias_scale_factor = 2}, "a bias in another scale"},
  };
  for (const auto& c : cases) {
    Graph g = qdq_net(c.variant);
    // The Add and the MatMul still fuse, since each variant touches the Conv's pattern alone.
    EXPECT_EQ(fuse_qdq(g), 2u) << c.why;
    EXPECT_EQ(producer_of(g, "yq")->op, "QuantizeLinear") << c.why;
  }
}

}  // namespace
}  // namespace zorv::engine::passes
