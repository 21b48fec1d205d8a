/*
 * Builds one-node cases for the reductions and for ArgMax and ArgMin, runs them through
 * evaluate_node and checks the first output. Broad coverage takes its expected values from numpy:
 * each case becomes a short script, numpy_eval runs them all in one call, and a second loop
 * compares the results by index. Edge cases such as empty axes, wrapping integers, bad axes and
 * NaN use small tables with expected values written by hand. The opset given to each node matters
 * throughout, since the kernels use it to decide where axes come from and which attributes count.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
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

// Pairs an operator with the numpy expression that defines its result. The expression is pasted
// into a script that has already set `a` and `k`, so it must use exactly those names.
struct ReduceOp {
  std::string op;
  std::string numpy;  // of x0 over axes `a`, keeping dims when `k`
  bool positive;      // needs inputs above 0
};

const std::vector<ReduceOp> kReduceOps = {
    {"ReduceSum", "np.sum(x0, axis=a, keepdims=k)", false},
    {"ReduceMean", "np.mean(x0, axis=a, keepdims=k)", false},
    {"ReduceMax", "np.max(x0, axis=a, keepdims=k)", false},
    {"ReduceMin", "np.min(x0, axis=a, keepdims=k)", false},
    {"ReduceProd", "np.prod(x0, axis=a, keepdims=k)", false},
    {"ReduceL1", "np.sum(np.abs(x0), axis=a, keepdims=k)", false},
    {"ReduceL2", "np.sqrt(np.sum(x0 * x0, axis=a, keepdims=k))", false},
    {"ReduceLogSum", "np.log(np.sum(x0, axis=a, keepdims=k))", true},
    {"ReduceLogSumExp", "np.log(np.sum(np.exp(x0), axis=a, keepdims=k))",
     false},
    {"ReduceSumSquare", "np.sum(x0 * x0, axis=a, keepdims=k)", false},
};

// Every reduction against numpy, with the axes as an attribute (opset 11)
// and as an input (opset 18), for one axis, negative and unsorted axes, and
// the default of all axes.
TEST(ReduceTest, MatchesNumpy) {
  // An empty `axes` means the node gets neither attribute nor input, and numpy gets None.
  struct Axes {
    std::vector<int64_t> axes;
    bool keepdims;
  };
  // With rank 3, {-1, 0} means axes 2 and 0 and leaves shape {3}; {2, -3} means the same axes, but
  // with keepdims gives {1, 3, 1}.
  const std::vector<Axes> configs = {
      {{1}, true}, {{-1, 0}, false}, {{2, -3}, true}, {{}, true}, {{}, false}};
  const Shape shape = {2, 3, 4};
  // These three grow together, one entry per case, so index c names the same case in each of them
  // and in the numpy results.
  std::vector<Node> nodes;
  std::vector<std::vector<std::optional<NdArray>>> inputs;
  std::vector<NumpyCase> cases;
  unsigned seed = 0;
  for (const ReduceOp& op : kReduceOps) {
    for (const Axes& c : configs) {
      // Opset 11 is below and 18 at or above the switch to an axes input for every operator: 13
      // for ReduceSum, 18 for the others.
      for (int opset : {11, 18}) {
        const NdArray x = op.positive ? random_floats(shape, ++seed, 0.1f, 2)
                                      : random_floats(shape, ++seed, -2, 2);
        std::map<std::string, AttrValue> attrs = {
            {"keepdims", int64_t{c.keepdims}}};
        std::vector<std::optional<NdArray>> in = {x};
        if (opset < 18 && !c.axes.empty()) attrs["axes"] = c.axes;
        if (opset >= 18 && !c.axes.empty()) {
          in.push_back(NdArray::from<int64_t>(
              {static_cast<int64_t>(c.axes.size())}, c.axes));
        }
        // The input count is taken from `in`, so the node must be built after the axes tensor has
        // been appended.
        nodes.push_back(test_node(op.op, in.size(), 1, opset, attrs));
        inputs.push_back(in);
        std::string a = "None";
        if (!c.axes.empty()) {
          a = "(";
          // The trailing comma keeps a single axis a Python tuple: {1} becomes "(1,)".
          for (int64_t v : c.axes) a += std::to_string(v) + ",";
          a += ")";
        }
        cases.push_back({{x}, "a = " + a + "\nk = " +
                                  (c.keepdims ? "True" : "False") +
                                  "\ny = (" + op.numpy + ").astype(x0.dtype)"});
      }
    }
  }
  const auto want = numpy_eval(cases);
  // Must stop the test on a mismatch, because the loop below indexes `want` by case.
  ASSERT_EQ(want.size(), cases.size());
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(nodes[c].op + " at opset " + std::to_string(nodes[c].opset) +
                 ", case " + std::to_string(c));
    const auto got = evaluate_node(nodes[c], inputs[c]);
    EXPECT_TRUE(arrays_near(got[0], want[c][0]));
  }
}

// Empty axes: with noop_with_empty_axes the input passes unchanged (even
// for a reduction that would transform it), else every axis is reduced. A
// scalar reduced over all its (zero) axes is still transformed.
TEST(ReduceTest, EmptyAxes) {
  const NdArray x = NdArray::from<float>({2, 2}, {1, -2, 3, 4});
  // A present but zero-length axes tensor, which the kernel treats like an absent one.
  const NdArray none = NdArray::from<int64_t>({0}, {});
  struct Case {
    std::string op;
    int opset;
    int64_t noop;
    bool axes_input;
    NdArray input;
    NdArray want;
  };
  // The flag counts from opset 13 for ReduceSum but from 18 for the others, so ReduceMax at 13
  // still reduces everything to 4. The scalar row has an empty axis mask, which yields the single
  // offset 0, so its one element is still squared: 3 gives 9.
  const std::vector<Case> table = {
      {"ReduceSum", 13, 1, true, x, x},
      {"ReduceSumSquare", 18, 1, true, x, x},
      {"ReduceSum", 13, 0, true, x, NdArray::from<float>({1, 1}, {6})},
      {"ReduceSum", 13, 1, false, x, x},
      // Before the axes became an input, the flag does not exist.
      {"ReduceMax", 13, 1, false, x, NdArray::from<float>({1, 1}, {4})},
      {"ReduceSumSquare", 11, 0, false, NdArray::scalar<float>(3),
       NdArray::scalar<float>(9)},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.op + " at opset " + std::to_string(c.opset));
    Node node = test_node(c.op, c.axes_input ? 2 : 1, 1, c.opset,
                          {{"noop_with_empty_axes", c.noop}});
    std::vector<std::optional<NdArray>> in = {c.input};
    if (c.axes_input) in.push_back(none);
    EXPECT_TRUE(arrays_near(evaluate_node(node, in)[0], c.want));
  }
}

// A reduction over a zero-sized axis gives the operation's identity.
TEST(ReduceTest, EmptySetGivesIdentity) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Reducing axis 1 leaves 2 * 1 * 3 = 6 outputs, each over no elements, so the kernel does not
  // return early. The mean is then 0.0 / 0, which is NaN, and the log of a zero sum is -inf.
  const NdArray x(DType::kFloat32, {2, 0, 3});
  const std::vector<std::pair<std::string, float>> table = {
      {"ReduceSum", 0},        {"ReduceProd", 1},     {"ReduceMax", -inf},
      {"ReduceMin", inf},      {"ReduceMean", nan},   {"ReduceL1", 0},
      {"ReduceL2", 0},         {"ReduceLogSum", -inf}, {"ReduceLogSumExp", -inf},
      {"ReduceSumSquare", 0}};
  for (const auto& [op, value] : table) {
    SCOPED_TRACE(op);
    const Node node = test_node(op, 1, 1, 11, {{"axes", std::vector<int64_t>{1}}});
    EXPECT_TRUE(arrays_near(evaluate_node(node, {x})[0],
                            NdArray::from<float>({2, 1, 3},
                                                 std::vector<float>(6, value))));
  }
  // Integers have no infinity, so the maximum over nothing is the type's lowest value.
  const Node int_max = test_node("ReduceMax", 1, 1, 11,
                                 {{"axes", std::vector<int64_t>{1}}});
  EXPECT_EQ(evaluate_node(int_max, {NdArray(DType::kInt32, {1, 0})})[0],
            NdArray::from<int32_t>({1, 1}, {std::numeric_limits<int32_t>::lowest()}));
}

// Integer reductions stay in the element type: sums wrap, means truncate.
TEST(ReduceTest, Integers) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string op;
    NdArray x;
    NdArray want;
  };
  // The mean is -7 / 3 = -2.33, truncated to -2 where flooring would give -3. For L1, 128 + 5 =
  // 133 wraps to -123 in int8. The 200 would be negative if uint8 were read as signed. No axes are
  // given, so each row reduces fully and keeps one dimension.
  const std::vector<Case> table = {
      {"ReduceSum", NdArray::from<int64_t>({2}, {big, 1}),
       NdArray::from<int64_t>({1}, {std::numeric_limits<int64_t>::min()})},
      {"ReduceProd", NdArray::from<int32_t>({3}, {-2, 3, 4}),
       NdArray::from<int32_t>({1}, {-24})},
      {"ReduceMean", NdArray::from<int32_t>({3}, {-1, -2, -4}),
       NdArray::from<int32_t>({1}, {-2})},
      {"ReduceL1", NdArray::from<int8_t>({2}, {-128, 5}),
       NdArray::from<int8_t>({1}, {-123})},
      {"ReduceMin", NdArray::from<uint8_t>({3}, {7, 200, 3}),
       NdArray::from<uint8_t>({1}, {3})},
      {"ReduceL2", NdArray::from<int64_t>({2}, {3, 4}),
       NdArray::from<int64_t>({1}, {5})},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(evaluate_node(test_node(c.op, 1, 1, 13), {c.x})[0], c.want);
  }
}

// For rank 2 the valid axes are -2 to 1, so 2 and -3 are out of range, while {1, -1} names axis 1
// twice. ReduceMean at opset 13 still reads the attribute. The error must carry both node name and
// operator.
TEST(ReduceTest, BadAxesNameTheNode) {
  const NdArray x(DType::kFloat32, {2, 3});
  for (const std::vector<int64_t>& axes :
       {std::vector<int64_t>{2}, std::vector<int64_t>{-3},
        std::vector<int64_t>{1, -1}}) {
    Node node = test_node("ReduceMean", 1, 1, 13, {{"axes", axes}});
    node.name = "mean_7";
    try {
      evaluate_node(node, {x});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("'mean_7' (ReduceMean)"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(ArgTest, MatchesNumpy) {
  struct Case {
    std::string op;
    int64_t axis;
    int64_t keepdims;
    int64_t last;
  };
  const std::vector<Case> table = {
      {"ArgMax", 0, 1, 0}, {"ArgMax", -1, 0, 0}, {"ArgMax", 1, 1, 1},
      {"ArgMin", 2, 0, 0}, {"ArgMin", -2, 1, 1}, {"ArgMin", 0, 0, 1},
  };
  std::vector<NumpyCase> cases;
  std::vector<NdArray> xs;
  for (size_t c = 0; c < table.size(); ++c) {
    // Few distinct values, so that ties decide between first and last.
    NdArray x = random_floats({3, 4, 5}, static_cast<unsigned>(c), -2, 2);
    float* p = reinterpret_cast<float*>(x.bytes().data());
    // Rounding comes before x is stored, so the kernel and numpy see the same ties.
    for (size_t i = 0; i < x.size(); ++i) p[i] = std::round(p[i]);
    xs.push_back(x);
    const std::string f = table[c].op == "ArgMax" ? "np.argmax" : "np.argmin";
    const std::string ax = std::to_string(table[c].axis);
    // numpy returns the first extreme, so the last is found on the flipped axis and mapped back:
    // {1, 5, 5} flips to {5, 5, 1}, index 0, giving 3 - 1 - 0 = 2.
    const std::string first = table[c].last
        ? "x0.shape[" + ax + "] - 1 - " + f + "(np.flip(x0, " + ax + "), " + ax + ")"
        : f + "(x0, " + ax + ")";
    // expand_dims puts the searched axis back with size 1, matching keepdims; squeeze drops it
    // again.
    cases.push_back({{x}, "y = np.expand_dims(" + first + ", " + ax + ")" +
                              (table[c].keepdims ? "" : ".squeeze(" + ax + ")")});
  }
  const auto want = numpy_eval(cases);
  ASSERT_EQ(want.size(), table.size());
  for (size_t c = 0; c < table.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    const Node node = test_node(table[c].op, 1, 1, 13,
                                {{"axis", table[c].axis},
                                 {"keepdims", table[c].keepdims},
                                 {"select_last_index", table[c].last}});
    EXPECT_EQ(evaluate_node(node, {xs[c]})[0], want[c][0]);
  }
}

// NaN is the extreme for both, as in numpy; select_last_index only exists
// from opset 12.
TEST(ArgTest, NanAndOpset) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const NdArray x = NdArray::from<float>({5}, {1, nan, 9, nan, 1});
  const NdArray ties = NdArray::from<float>({3}, {1, 1, 1});
  // With keepdims 0 the only axis disappears, so these results are scalars.
  const std::map<std::string, AttrValue> last = {{"select_last_index", int64_t{1}},
                                                 {"keepdims", int64_t{0}}};
  // The NaN at 1 wins over the 9, and the later NaN does not replace it.
  EXPECT_EQ(evaluate_node(test_node("ArgMax", 1, 1, 13), {x})[0],
            NdArray::from<int64_t>({1}, {1}));
  // Here the later NaN at 3 does replace the first, and the 1 after it cannot.
  EXPECT_EQ(evaluate_node(test_node("ArgMin", 1, 1, 13, last), {x})[0],
            NdArray::scalar<int64_t>(3));
  // Equal values replace the best at opset 12, giving index 2; at 11 the flag is ignored and index
  // 0 stays.
  EXPECT_EQ(evaluate_node(test_node("ArgMin", 1, 1, 12, last), {ties})[0],
            NdArray::scalar<int64_t>(2));
  EXPECT_EQ(evaluate_node(test_node("ArgMin", 1, 1, 11, last), {ties})[0],
            NdArray::scalar<int64_t>(0));
}

}  // namespace
}  // namespace zorv::engine
