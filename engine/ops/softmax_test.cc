/*
 * Checks Softmax, LogSoftmax and Hardmax against numpy over a table of opsets, shapes and axes.
 * The main test first builds a node, an input and a numpy script for every pairing of operator and
 * table row, then has numpy evaluate the whole batch in one call. The results are matched up by
 * position, so the three lists must grow together. Two smaller tests pin down ties in Hardmax and
 * axes beyond the rank.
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

// numpy of x0 over axis `a`; before opset 13 the rows are everything from
// `a` on, so the tests reshape to 2-D first.
const std::vector<std::pair<std::string, std::string>> kOps = {
    {"Softmax", "e = np.exp(r - r.max(-1, keepdims=True))\n"
                "y = e / e.sum(-1, keepdims=True)"},
    {"LogSoftmax", "m = r - r.max(-1, keepdims=True)\n"
                   "y = m - np.log(np.exp(m).sum(-1, keepdims=True))"},
    {"Hardmax", "y = np.eye(r.shape[-1], dtype=r.dtype)[np.argmax(r, -1)]"},
};

TEST(SoftmaxTest, MatchesNumpy) {
  struct Case {
    int opset;
    Shape shape;
    std::optional<int64_t> axis;  // absent: the opset's default
  };
  const std::vector<Case> table = {
      {13, {2, 3, 4}, std::nullopt}, {13, {2, 3, 4}, 0}, {13, {2, 3, 4}, 1},
      {13, {2, 3, 4}, -2},           {13, {5}, std::nullopt},
      {11, {2, 3, 4}, std::nullopt}, {11, {2, 3, 4}, 0}, {11, {2, 3, 4}, -1},
      {1, {3, 4}, std::nullopt},     {11, {2, 3}, 2},
  };
  std::vector<NumpyCase> cases;
  std::vector<Node> nodes;
  std::vector<NdArray> xs;
  unsigned seed = 0;
  for (const auto& [op, code] : kOps) {
    for (const Case& c : table) {
      std::map<std::string, AttrValue> attrs;
      if (c.axis) attrs["axis"] = *c.axis;
      nodes.push_back(test_node(op, 1, 1, c.opset, attrs));
      // Large values: subtracting the maximum is what keeps them finite.
      xs.push_back(random_floats(c.shape, ++seed, -100, 100));
      const int64_t axis = c.axis.value_or(c.opset < 13 ? 1 : -1);
      const std::string a = std::to_string(axis);
      // For shape {2, 3, 4} and axis -1 at opset 11, a becomes 2 and r is 6 x 4. At axis 0 the
      // product is over an empty shape, which numpy gives as the float 1.0, hence the int().
      const std::string r =
          c.opset < 13
              ? "a = " + a + "\na = a + x0.ndim if a < 0 else a\n"
                "r = x0.reshape(int(np.prod(x0.shape[:a])), -1)\n"
              : "r = np.moveaxis(x0, " + a + ", -1)\n";
      const std::string back =
          c.opset < 13 ? "y = y.reshape(x0.shape)"
                       : "y = np.moveaxis(y, -1, " + a + ")";
      cases.push_back({{xs.back()}, r + code + "\n" + back});
    }
  }
  const auto want = numpy_eval(cases);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t c = 0; c < cases.size(); ++c) {
    // Each operator adds the whole table in turn, so the remainder is the table row: case 13 is
    // row 3 of the second operator.
    SCOPED_TRACE(nodes[c].op + " case " + std::to_string(c % table.size()));
    EXPECT_TRUE(arrays_near(evaluate_node(nodes[c], {xs[c]})[0], want[c][0]));
  }
}

TEST(SoftmaxTest, HardmaxMarksFirstMaximumAndDoubles) {
  const NdArray x = NdArray::from<double>({2, 3}, {1, 5, 5, 7, 7, 7});
  EXPECT_EQ(evaluate_node(test_node("Hardmax", 1, 1, 13), {x})[0],
            NdArray::from<double>({2, 3}, {0, 1, 0, 1, 0, 0}));
}

TEST(SoftmaxTest, AxisOutOfRangeNamesTheNode) {
  const NdArray x(DType::kFloat32, {2, 3});
  // For rank 2 the highest axis is 2 at opset 11 and 1 at opset 13, so 3 is refused under both
  // rules.
  for (int opset : {11, 13}) {
    const Node node = test_node("Softmax", 1, 1, opset, {{"axis", int64_t{3}}});
    EXPECT_THROW(evaluate_node(node, {x}), Error);
  }
}

}  // namespace
}  // namespace zorv::engine
