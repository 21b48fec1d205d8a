/*
 * Checks the normalization operators on small pseudo-random arrays whose fixed seeds make each run
 * repeat. The first test describes its cases as table rows pairing a node with numpy code, has
 * numpy compute the answers for the whole table in one go, then evaluates each node and compares
 * output by output. The other two cover what must not run: nodes the built-in registry turns down
 * before evaluation, and parameters that make evaluation throw.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ops/op_test_util.h"

namespace zorv::engine {
namespace {

using testing::arrays_near;
using testing::numpy_eval;
using testing::NumpyCase;
using testing::random_floats;
using testing::test_node;

// Each input must hold a value, because the loop that builds the numpy cases dereferences it
// unchecked. An operator's optional input is dropped by giving the node fewer inputs, as the layer
// norm row without bias does.
struct NormCase {
  std::string name;
  Node node;
  std::vector<std::optional<NdArray>> inputs;
  std::string numpy;  // reads x0.. (absent inputs are not passed)
};

// Variances for batch norm: staying in [0.5, 2) keeps the square root real and the divisor well
// away from zero.
NdArray positive(const Shape& s, unsigned seed) {
  return random_floats(s, seed, 0.5f, 2);
}

TEST(NormTest, MatchesNumpy) {
  const NdArray x4 = random_floats({2, 6, 3, 4}, 1, -2, 2);
  const NdArray x3 = random_floats({2, 3, 5}, 2, -2, 2);
  const NdArray c6 = random_floats({6}, 3), c6b = random_floats({6}, 4);
  const NdArray g3 = random_floats({3}, 5), g3b = random_floats({3}, 6);
  // A row must set e before this text. For a 4-D x0, s is (-1, 1, 1), so six parameters become (6,
  // 1, 1) and broadcast along axis 1; for a 2-D x0 it is just (-1,).
  const std::string bn =
      "s = (-1,) + (1,) * (x0.ndim - 2)\n"
      "y = (x0 - x3.reshape(s)) / np.sqrt(x4.reshape(s) + e) * x1.reshape(s) "
      "+ x2.reshape(s)";
  // A row sets G first and computes y from r afterwards. With x0 of shape {2, 6, 3, 4} and G = 3,
  // r is (2, 3, 24): two channels of 12 values share each mean and variance. G = 6 leaves one
  // channel per group, which is instance norm.
  const std::string group =
      "n, c = x0.shape[:2]\n"
      "r = x0.reshape(n, G, -1).astype(np.float64)\n"
      "r = (r - r.mean(-1, keepdims=True)) / np.sqrt(r.var(-1, keepdims=True) + 1e-5)\n"
      "r = r.reshape(x0.shape)\n";
  // A row sets A first. The modulo turns a negative axis into a positive one: A = -1 on a 4-D
  // input gives a = (3,), while A = 1 gives (1, 2, 3).
  const std::string ln =
      "a = tuple(range(A % x0.ndim, x0.ndim))\n"
      "m = x0.astype(np.float64).mean(a, keepdims=True)\n"
      "v = x0.astype(np.float64).var(a, keepdims=True)\n"
      "i = 1 / np.sqrt(v + 1e-5)\n";
  // In the LRN rows the padding places the channel window. Size 4 pads one before and two after,
  // so channel c sums the squares of channels c-1 to c+2, with zeros past the ends.
  const std::vector<NormCase> table = {
      {"batch norm", test_node("BatchNormalization", 5, 1, 15, {{"epsilon", 1e-3f}}),
       {x4, c6, c6b, random_floats({6}, 7), positive({6}, 8)},
       "e = np.float32(1e-3)\n" + bn},
      {"batch norm, 2-D input and unnamed training outputs",
       [] {
         Node n = test_node("BatchNormalization", 5, 5, 9);
         // Blank names leave outputs 1 to 4 unrequested, so the node still counts as inference
         // although it lists five outputs.
         for (size_t k = 1; k < 5; ++k) n.outputs[k] = "";
         return n;
       }(),
       {random_floats({4, 3}, 9), g3, g3b, random_floats({3}, 10), positive({3}, 11)},
       "e = np.float32(1e-5)\n" + bn},
      {"batch norm, not spatial",
       test_node("BatchNormalization", 5, 1, 7, {{"spatial", int64_t{0}}}),
       {x3, random_floats({3, 5}, 12), random_floats({3, 5}, 13),
        random_floats({3, 5}, 14), positive({3, 5}, 15)},
       "y = (x0 - x3) / np.sqrt(x4 + np.float32(1e-5)) * x1 + x2"},
      {"instance norm", test_node("InstanceNormalization", 3, 1, 6, {{"epsilon", 1e-5f}}),
       {x4, c6, c6b},
       "G = 6\n" + group + "y = r * x1.reshape(1, -1, 1, 1) + x2.reshape(1, -1, 1, 1)"},
      {"group norm, parameters per group",
       test_node("GroupNormalization", 3, 1, 18, {{"num_groups", int64_t{3}}}),
       {x4, g3, g3b},
       "G = 3\n" + group +
           "s = np.repeat(x1, 2).reshape(1, -1, 1, 1)\n"
           "b = np.repeat(x2, 2).reshape(1, -1, 1, 1)\ny = r * s + b"},
      {"group norm, parameters per channel",
       test_node("GroupNormalization", 3, 1, 21, {{"num_groups", int64_t{2}}}),
       {x4, c6, c6b},
       "G = 2\n" + group +
           "y = r * x1.reshape(1, -1, 1, 1) + x2.reshape(1, -1, 1, 1)"},
      {"layer norm, last axis, all outputs",
       test_node("LayerNormalization", 3, 3, 17),
       {x4, random_floats({4}, 16), random_floats({4}, 17)},
       "A = -1\n" + ln + "y = ((x0 - m) * i * x1 + x2, m, i)"},
      {"layer norm, axis 1, broadcast scale, no bias",
       test_node("LayerNormalization", 2, 1, 17, {{"axis", int64_t{1}}}),
       {x4, random_floats({3, 1}, 18)},
       "A = 1\n" + ln + "y = (x0 - m) * i * x1"},
      {"mean variance norm, default axes",
       test_node("MeanVarianceNormalization", 1, 1, 13), {x4},
       "m = x0.mean((0, 2, 3), keepdims=True)\n"
       "y = (x0 - m) / (np.sqrt(((x0 - m) ** 2).mean((0, 2, 3), keepdims=True)) + 1e-9)"},
      {"mean variance norm, axes -1 and 1",
       test_node("MeanVarianceNormalization", 1, 1, 9,
                 {{"axes", std::vector<int64_t>{-1, 1}}}),
       {x3},
       "m = x0.mean((1, 2), keepdims=True)\n"
       "y = (x0 - m) / (np.sqrt(((x0 - m) ** 2).mean((1, 2), keepdims=True)) + 1e-9)"},
      {"L2 norm", test_node("LpNormalization", 1, 1, 1), {x3},
       "y = x0 / np.sqrt((x0 * x0).sum(-1, keepdims=True))"},
      {"L1 norm, axis 1",
       test_node("LpNormalization", 1, 1, 1, {{"axis", int64_t{1}}, {"p", int64_t{1}}}),
       {x3}, "y = x0 / np.abs(x0).sum(1, keepdims=True)"},
      {"LRN, even size",
       test_node("LRN", 1, 1, 13,
                 {{"size", int64_t{4}}, {"alpha", 0.02f}, {"beta", 0.6f}, {"bias", 2.0f}}),
       {x4},
       "sq = np.pad(x0 ** 2, ((0, 0), (1, 2), (0, 0), (0, 0)))\n"
       "s = sum(sq[:, k:k + x0.shape[1]] for k in range(4))\n"
       "y = x0 / (2.0 + 0.02 / 4 * s) ** 0.6"},
      {"LRN, odd size, 3-D",
       test_node("LRN", 1, 1, 1, {{"size", int64_t{3}}}), {x3},
       "sq = np.pad(x0 ** 2, ((0, 0), (1, 1), (0, 0)))\n"
       "s = sum(sq[:, k:k + x0.shape[1]] for k in range(3))\n"
       "y = x0 / (1.0 + 1e-4 / 3 * s) ** 0.75"},
  };
  // Order is kept, so want[c] below belongs to table[c].
  std::vector<NumpyCase> cases;
  for (const NormCase& c : table) {
    std::vector<NdArray> given;
    for (const auto& in : c.inputs) given.push_back(*in);
    cases.push_back({given, c.numpy});
  }
  const auto want = numpy_eval(cases);
  ASSERT_EQ(want.size(), table.size());
  for (size_t c = 0; c < table.size(); ++c) {
    SCOPED_TRACE(table[c].name);
    const auto got = evaluate_node(table[c].node, table[c].inputs);
    // A node may return more outputs than numpy computed, as the blank-named batch norm row
    // allows; only those numpy gave are compared.
    ASSERT_GE(got.size(), want[c].size());
    for (size_t k = 0; k < want[c].size(); ++k) {
      // Every output is float32, whatever numpy computed it in.
      NdArray w = want[c][k];
      // arrays_near rejects differing element types before looking at values, so the float64
      // results of the group and layer norm formulas are narrowed first.
      if (w.dtype() == DType::kFloat64) {
        std::vector<float> v(w.size());
        for (size_t i = 0; i < w.size(); ++i) v[i] = static_cast<float>(w.real_at(i));
        w = NdArray::from<float>(w.shape(), v);
      }
      // The tolerance is relative only above magnitude 1: a wanted 0.01 may be off by 1e-4, a
      // wanted 5 by 5e-4.
      EXPECT_TRUE(arrays_near(got[k], w, 1e-4)) << "output " << k;
    }
  }
}

// An empty refusal text means the registry accepts the node.
TEST(NormTest, Refusals) {
  const Graph graph;
  const Registry& r = Registry::builtin();
  const Node training = test_node("BatchNormalization", 5, 1, 15,
                                  {{"training_mode", int64_t{1}}});
  EXPECT_NE(r.refusal(training, graph), "");
  // This and the next check differ only in output count, so the named extra outputs are what gets
  // the node refused.
  EXPECT_NE(r.refusal(test_node("BatchNormalization", 5, 3, 14), graph), "");
  EXPECT_EQ(r.refusal(test_node("BatchNormalization", 5, 1, 14), graph), "");
  EXPECT_NE(r.refusal(test_node("LpNormalization", 1, 1, 1, {{"p", int64_t{3}}}),
                      graph),
            "");
  EXPECT_NE(r.refusal(test_node("LayerNormalization", 2, 1, 17,
                                {{"stash_type", int64_t{11}}}),
                      graph),
            "");
}

// Six channels cannot be split into four groups, while four scales and biases do match num_groups,
// leaving the split as the mismatch. The node gets its own name because test_node would otherwise
// reuse the operator's.
TEST(NormTest, BadParametersNameTheNode) {
  const NdArray x = random_floats({1, 6, 2}, 1);
  const NdArray four = random_floats({4}, 2);
  Node group = test_node("GroupNormalization", 3, 1, 18, {{"num_groups", int64_t{4}}});
  group.name = "gn_1";
  testing::expect_errors({{group, {x, four, four}, "num_groups 4"}});
  // Instance norm needs one scale and bias per channel, here six, so four must throw; only the
  // exception type is checked.
  EXPECT_THROW(evaluate_node(test_node("InstanceNormalization", 3, 1, 6),
                             {x, four, four}),
               Error);
}

}  // namespace
}  // namespace zorv::engine
