/*
 * Runs activation operators as single nodes and compares the results with numpy, with values
 * worked out by hand, or with the same activation fused into another node. The numpy tests go in
 * two passes: they first collect a list of cases and evaluate it in one numpy_eval call, then run
 * the engine and compare by index. Both passes have to walk their tables in the same order, or
 * results are compared with the wrong case. Tests of refused input look for a part of the error
 * text.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph.h"
#include "engine/node_eval.h"
#include "engine/ops/op_test_util.h"

namespace zorv::engine {
namespace {

using testing::arrays_near;
using testing::convert;
using testing::numpy_eval;
using testing::NumpyCase;
using testing::random_floats;
using testing::test_node;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Values where the formulas change course or lose accuracy: NaN, the infinities, both zeros, the
// thresholds 0.5, 1 and 3 that operators below switch at, tiny values where exp(x) - 1 cancels,
// and 100, whose exponential overflows in float.
NdArray edge_floats() {
  return NdArray::from<float>(
      {3, 6}, {kNaN, kInf, -kInf, 0.0f, -0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 3.0f,
               -3.0f, 6.0f, 1e-8f, -1e-8f, 50.0f, -50.0f, 100.0f, -100.0f});
}

// One operator with its attributes and the numpy code for the same result. A default is left out
// of `attrs`, so entries without it also test the kernel's own default values.
struct Op {
  std::string op;
  int opset;
  std::string numpy;  // y from x0; z is x0's scalar type
  std::map<std::string, AttrValue> attrs = {};
};

TEST(ActivationTest, FloatActivationsAgreeWithNumpy) {
  // Constants such as np.float32(0.1) are rounded to float before z() widens them, because the
  // attributes are floats. For a double input the slope is then 0.1f, about 0.1000000015, and not
  // 0.1. Clip at opset 6 without attributes uses the float32 limits for both input types for the
  // same reason.
  const std::vector<Op> ops = {
      {"Relu", 6, "y = np.maximum(x0, z(0))"},
      {"Relu", 14, "y = np.maximum(x0, z(0))"},
      {"LeakyRelu", 16, "y = np.where(x0 >= 0, x0, x0 * z(0.01))"},
      {"LeakyRelu", 6, "y = np.where(x0 >= 0, x0, x0 * z(np.float32(0.1)))",
       {{"alpha", 0.1f}}},
      {"Elu", 6, "y = np.where(x0 < 0, z(np.float32(0.5)) * np.expm1(x0), x0)",
       {{"alpha", 0.5f}}},
      {"Selu", 6,
       "a, g = z(np.float32(1.6732632)), z(np.float32(1.050701))\n"
       "y = np.where(x0 > 0, g * x0, g * a * np.expm1(x0))"},
      {"Celu", 12,
       "a = z(2)\n"
       "y = np.maximum(z(0), x0) + np.minimum(z(0), a * np.expm1(x0 / a))",
       {{"alpha", 2.0f}}},
      {"Sigmoid", 13, "y = z(1) / (z(1) + np.exp(-x0))"},
      {"HardSigmoid", 6,
       "y = np.clip(z(np.float32(0.3)) * x0 + z(np.float32(0.4)), z(0), z(1))",
       {{"alpha", 0.3f}, {"beta", 0.4f}}},
      {"HardSigmoid", 6,
       "y = np.clip(z(np.float32(0.2)) * x0 + z(0.5), z(0), z(1))"},
      {"HardSwish", 14, "y = x0 * np.clip(x0 / z(6) + z(0.5), z(0), z(1))"},
      {"Softplus", 1, "y = np.logaddexp(z(0), x0)"},
      {"Softsign", 1, "y = x0 / (z(1) + np.abs(x0))"},
      {"Tanh", 13, "y = np.tanh(x0)"},
      {"ThresholdedRelu", 10,
       "y = np.where(x0 > z(np.float32(0.5)), x0, z(0))", {{"alpha", 0.5f}}},
      {"ThresholdedRelu", 10, "y = np.where(x0 > z(1), x0, z(0))"},
      {"Shrink", 9,
       "y = np.where(x0 < -1, x0 + z(0.5), np.where(x0 > 1, x0 - z(0.5), z(0)))",
       {{"lambd", 1.0f}, {"bias", 0.5f}}},
      {"Shrink", 9,
       "y = np.where(x0 < -0.5, x0, np.where(x0 > 0.5, x0, z(0)))"},
      {"Mish", 18, "y = x0 * np.tanh(np.logaddexp(z(0), x0))"},
      {"Clip", 6, "y = np.clip(x0, z(-0.5), z(1.5))",
       {{"min", -0.5f}, {"max", 1.5f}}},
      {"Clip", 6,
       "m = z(np.finfo(np.float32).max)\ny = np.clip(x0, -m, m)"},
      {"Clip", 1, "y = np.clip(x0, z(-1), z(1))",
       {{"min", -1.0f}, {"max", 1.0f}}},
      {"Clip", 13, "y = x0"},
  };
  // Besides the edge values and a random block, a scalar without dimensions and a tensor with no
  // elements, whose shape {4, 0} must still come through.
  const std::vector<NdArray> base = {
      edge_floats(), random_floats({2, 3, 5}, 11, -6, 6),
      NdArray::from<float>({}, {-0.25f}), NdArray(DType::kFloat32, {4, 0})};
  std::vector<NumpyCase> cases;
  std::vector<std::pair<const Op*, NdArray>> runs;
  for (const Op& op : ops) {
    for (const NdArray& x : base) {
      // Each input runs as float32 and as float64, so a kernel that computed doubles in float
      // would differ from numpy.
      for (const NdArray& input : {x, convert(x, DType::kFloat64)}) {
        // The edge values overflow or produce NaN on purpose, so numpy's floating-point warnings
        // are switched off. `z` makes constants of the input's own type, which keeps numpy from
        // computing a float32 case in another precision.
        cases.push_back({{input}, "np.seterr(all='ignore')\nz = x0.dtype.type\n" +
                                      op.numpy});
        // Filled in step with `cases`, so runs[c] belongs to want[c]. The pointer stays valid
        // because `ops` is const and outlives the loop below.
        runs.emplace_back(&op, input);
      }
    }
  }
  const auto want = numpy_eval(cases);
  for (size_t c = 0; c < runs.size(); ++c) {
    const auto& [op, input] = runs[c];
    const auto got =
        evaluate_node(test_node(op->op, 1, 1, op->opset, op->attrs), {input});
    // Uses the default tolerance, as exp, tanh and the like may round differently in the two
    // libraries. The tests of exact operations pass 0 instead.
    EXPECT_TRUE(arrays_near(got[0], want[c][0]))
        << op->op << " at opset " << op->opset << " on "
        << dtype_name(input.dtype()) << " " << shape_text(input.shape());
  }
}

// Clip from opset 11 reads its bounds from optional inputs; from opset 12
// it also takes integers.
TEST(ActivationTest, ClipBoundsFromInputsAgreeWithNumpy) {
  const NdArray f = random_floats({3, 4}, 5, -2, 2);
  // Values on the bounds -3 and 4 used below, outside them and between them, and the smallest
  // int32.
  const NdArray i32 = NdArray::from<int32_t>(
      {6}, {std::numeric_limits<int32_t>::min(), -4, -3, 0, 4, 9});
  const NdArray u8 = NdArray::from<uint8_t>({4}, {0, 9, 10, 255});
  struct Case {
    int opset;
    std::vector<std::optional<NdArray>> inputs;
    std::string numpy;
  };
  // Covers a missing minimum, a missing maximum, bounds of each input's own type, and a bound of
  // shape {1} in place of a scalar.
  const std::vector<Case> table = {
      {11, {f, NdArray::scalar<float>(-0.2f), std::nullopt},
       "y = np.maximum(x0, x1)"},
      {11, {f, std::nullopt, NdArray::scalar<float>(0.3f)},
       "y = np.minimum(x0, x1)"},
      {13, {f, NdArray::scalar<float>(0.5f), NdArray::scalar<float>(-0.5f)},
       "y = np.clip(x0, x1, x2)"},  // min above max: every value is max
      {13,
       {convert(f, DType::kFloat64), NdArray::scalar<double>(-1),
        NdArray::scalar<double>(1)},
       "y = np.clip(x0, x1, x2)"},
      {12, {i32, NdArray::scalar<int32_t>(-3), NdArray::scalar<int32_t>(4)},
       "y = np.clip(x0, x1, x2)"},
      {13, {u8, NdArray::scalar<uint8_t>(10), std::nullopt},
       "y = np.maximum(x0, x1)"},
      {13, {i32, std::nullopt, NdArray::from<int32_t>({1}, {0})},
       "y = np.minimum(x0, x1)"},
  };
  std::vector<NumpyCase> cases;
  for (const Case& c : table) {
    NumpyCase n;
    for (const auto& in : c.inputs) {
      // Left-out inputs are skipped here but keep their place in the node's inputs. A maximum
      // given alone is therefore x1 for numpy, while the kernel finds it at input 2.
      if (in) n.inputs.push_back(*in);
    }
    // numpy sees only the bounds given, as x1 (and x2).
    n.code = c.numpy;
    cases.push_back(n);
  }
  const auto want = numpy_eval(cases);
  for (size_t c = 0; c < table.size(); ++c) {
    const auto got = evaluate_node(test_node("Clip", 3, 1, table[c].opset),
                                   table[c].inputs);
    // Clip returns either an element or a bound and computes nothing, so the results have to be
    // equal exactly.
    EXPECT_TRUE(arrays_near(got[0], want[c][0], 0)) << "case " << c;
  }
}

TEST(ActivationTest, ClipRefusesBoundsOfAnotherTypeOrSize) {
  const NdArray x = NdArray::from<float>({2}, {1, 2});
  // The first has two values for the minimum, the second a double maximum for a float input.
  const std::vector<std::optional<NdArray>> bad[] = {
      {x, NdArray::from<float>({2}, {0, 1}), std::nullopt},
      {x, std::nullopt, NdArray::scalar<double>(1)},
  };
  for (const auto& inputs : bad) {
    try {
      evaluate_node(test_node("Clip", 3, 1, 13), inputs);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The text ends in "m" because the message goes on with "min" in one case and "max" in the
      // other.
      EXPECT_NE(std::string(e.what()).find("node 'Clip' (Clip): m"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(ActivationTest, PReluSlopeBroadcastsToTheInput) {
  const NdArray x = random_floats({2, 3, 4, 5}, 2, -2, 2);
  // With the slope {2, -3, 4} below, the first row becomes 0, 15, 0: the smallest int32 times 2
  // wraps to 0, and numpy wraps in the same way.
  const NdArray ix = NdArray::from<int32_t>(
      {2, 3}, {std::numeric_limits<int32_t>::min(), -5, 0, 7, -1, 3});
  // The slopes line up with the last dimensions of the input: {3, 1, 1} has one value per channel,
  // {5} one per position in the last dimension, and {4, 1} one per row. The uint32 input is never
  // negative, so it must come back unchanged.
  const std::vector<std::pair<NdArray, NdArray>> table = {
      {x, random_floats({3, 1, 1}, 3)},
      {x, random_floats({5}, 4)},
      {x, random_floats({1}, 5)},
      {x, random_floats({}, 6)},
      {x, random_floats({2, 3, 4, 5}, 7)},
      {convert(x, DType::kFloat64),
       convert(random_floats({4, 1}, 8), DType::kFloat64)},
      {ix, NdArray::from<int32_t>({3}, {2, -3, 4})},
      {NdArray::from<int64_t>({3}, {-4, 0, 5}), NdArray::scalar<int64_t>(-2)},
      {NdArray::from<uint32_t>({2}, {0, 7}), NdArray::scalar<uint32_t>(3)},
  };
  std::vector<NumpyCase> cases;
  for (const auto& [in, slope] : table) {
    cases.push_back({{in, slope}, "y = np.where(x0 < 0, x0 * x1, x0)"});
  }
  const auto want = numpy_eval(cases);
  for (size_t c = 0; c < table.size(); ++c) {
    const auto got = evaluate_node(test_node("PRelu", 2, 1, 16),
                                   {table[c].first, table[c].second});
    // At most one multiplication per element, which IEEE arithmetic rounds in one way only, so no
    // tolerance is needed.
    EXPECT_TRUE(arrays_near(got[0], want[c][0], 0)) << "case " << c;
  }
}

// The slope {2} does not broadcast to {1, 2, 3} as it stands; it works because opset 6 reads it
// per channel. The first channel -1, -2, 3 is scaled by 0.5 to -0.5, -1, 3, and the second, -4, 5,
// -6, by 2 to -8, 5, -12.
TEST(ActivationTest, PReluBeforeOpset7HasOneSlopePerChannel) {
  const NdArray x = NdArray::from<float>({1, 2, 3}, {-1, -2, 3, -4, 5, -6});
  const NdArray slope = NdArray::from<float>({2}, {0.5f, 2});
  EXPECT_EQ(evaluate_node(test_node("PRelu", 2, 1, 6), {x, slope})[0],
            NdArray::from<float>({1, 2, 3}, {-0.5f, -1, 3, -8, 5, -12}));
}

TEST(ActivationTest, PReluRefusesASlopeThatWidensTheInput) {
  const NdArray x = random_floats({2, 3}, 1);
  // {2} meets the last dimension 3 and does not fit at all. {4, 1, 3} does broadcast, but to {4,
  // 2, 3}, which is larger than the input. Both have to end in an error that names the node.
  for (const NdArray& slope : {random_floats({2}, 1), random_floats({4, 1, 3}, 1)}) {
    try {
      evaluate_node(test_node("PRelu", 2, 1, 9), {x, slope});
      ADD_FAILURE() << "no error for slope " << shape_text(slope.shape());
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("node 'PRelu' (PRelu)"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(ActivationTest, IntegerReluAndShrinkAgreeWithNumpy) {
  const std::vector<NdArray> inputs = {
      NdArray::from<int8_t>({5}, {-128, -2, 0, 2, 127}),
      NdArray::from<int32_t>({2, 3}, {-7, -1, 0, 1, 2, 100}),
      NdArray::from<int64_t>({2}, {std::numeric_limits<int64_t>::min(), 5}),
  };
  std::vector<NumpyCase> cases;
  // Two cases per input, so want[2 * k] is Relu and want[2 * k + 1] is Shrink for inputs[k].
  for (const NdArray& x : inputs) {
    cases.push_back({{x}, "y = np.maximum(x0, 0).astype(x0.dtype)"});
    cases.push_back(
        {{x},
         "y = np.where(x0 < -1.5, x0 + 2, np.where(x0 > 1.5, x0 - 2, 0))"
         ".astype(x0.dtype)"});
  }
  // Unsigned input goes through Shrink alone, since Relu is registered for signed and float types.
  // Its numpy code needs no negative side. With lambd 1.5 and bias 2, the values 0, 1, 2, 3, 255
  // become 0, 0, 0, 1, 253.
  const NdArray u8 = NdArray::from<uint8_t>({5}, {0, 1, 2, 3, 255});
  cases.push_back({{u8}, "y = np.where(x0 > 1.5, x0 - 2, 0).astype(x0.dtype)"});
  const auto want = numpy_eval(cases);
  // lambd is a fraction on purpose: the integer kernel must compare with 1.5 itself and not with a
  // truncated 1.
  const Node shrink =
      test_node("Shrink", 1, 1, 9, {{"lambd", 1.5f}, {"bias", 2.0f}});
  for (size_t k = 0; k < inputs.size(); ++k) {
    EXPECT_TRUE(arrays_near(
        evaluate_node(test_node("Relu", 1, 1, 14), {inputs[k]})[0],
        want[2 * k][0], 0));
    EXPECT_TRUE(arrays_near(evaluate_node(shrink, {inputs[k]})[0],
                            want[2 * k + 1][0], 0));
  }
  // The uint8 case was added last, after the pairs, hence back().
  EXPECT_TRUE(arrays_near(evaluate_node(shrink, {u8})[0], want.back()[0], 0));
}

// A node whose activation is fused into the node before it computes the
// same values as the standalone operator.
TEST(ActivationTest, FusedPostOpsMatchTheStandaloneKernels) {
  NdArray x = random_floats({4, 50}, 9, -8, 8);
  const std::vector<float> edges = {kInf, -kInf, 0.0f, -0.0f, 3.0f, -3.0f,
                                    -2.5f, 2.5f, 1e-8f, 100.0f, -100.0f};
  // Overwrites the first 11 of the 200 random values in place; the cast relies on x being float32.
  std::copy(edges.begin(), edges.end(),
            reinterpret_cast<float*>(x.bytes().data()));
  using K = PostOp::Kind;
  // `bounds` are the further inputs of the standalone node after x. The post-op carries its
  // parameters itself, so a Clip with bounds 0 and 6 as inputs is compared with one that has them
  // built in.
  struct Case {
    Node standalone;
    PostOp post_op;
    std::vector<std::optional<NdArray>> bounds = {};
  };
  const std::vector<Case> table = {
      {test_node("Relu", 1, 1, 14), {K::kRelu}},
      {test_node("LeakyRelu", 1, 1, 16, {{"alpha", 0.2f}}), {K::kLeakyRelu, 0.2f}},
      {test_node("Sigmoid", 1, 1, 13), {K::kSigmoid}},
      {test_node("Tanh", 1, 1, 13), {K::kTanh}},
      {test_node("HardSigmoid", 1, 1, 6, {{"alpha", 0.3f}, {"beta", 0.4f}}),
       {K::kHardSigmoid, 0.3f, 0.4f}},
      {test_node("HardSwish", 1, 1, 14), {K::kHardSwish}},
      {test_node("Clip", 1, 1, 6, {{"min", -0.5f}, {"max", 6.0f}}),
       {K::kClip, -0.5f, 6.0f}},
      {test_node("Clip", 3, 1, 13), {K::kClip, 0.0f, 6.0f},
       {NdArray::scalar<float>(0), NdArray::scalar<float>(6)}},
  };
  for (const Case& c : table) {
    std::vector<std::optional<NdArray>> inputs = {x};
    inputs.insert(inputs.end(), c.bounds.begin(), c.bounds.end());
    const NdArray want = evaluate_node(c.standalone, inputs)[0];
    // Identity passes x through, so the output shows the effect of the post-op and nothing else.
    Node fused = test_node("Identity", 1, 1, 16);
    fused.post_ops = {c.post_op};
    // Tolerance 0, because fusing an activation must not change the result even in the last bit.
    EXPECT_TRUE(arrays_near(evaluate_node(fused, {x})[0], want, 0))
        << c.standalone.op;
  }
}

}  // namespace
}  // namespace zorv::engine
