/*
 * Checks the quantized operators of the engine against reference answers computed by numpy, and in
 * places torch. Most tests build three parallel lists, of nodes, inputs and Python scripts, and
 * pass them to expect_numpy, which runs both sides and demands equal results with zero tolerance.
 * Entry c of each list belongs to the same case, so a case has to be added or removed in all three
 * at once. The remaining tests compare inferred types and shapes with those a session produces,
 * and check the text of errors thrown for bad parameters.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/graph_test_util.h"
#include "engine/ops/op_test_util.h"
#include "engine/passes/passes.h"
#include "engine/session.h"

namespace zorv::engine {
namespace {

using ::testing::HasSubstr;
using testing::arrays_near;
using testing::numpy_eval;
using testing::NumpyCase;
using testing::random_floats;
using testing::test_node;

// Whole numbers spread over [lo, hi] as T.
template <typename T>
NdArray ints(const Shape& shape, unsigned seed, int lo, int hi) {
  // Draws lie in [0, 1] and are stretched over hi - lo + 1 steps, so that hi gets as wide a share
  // as the other values. With lo = -128 and hi = 127 there are 256 steps: a draw of 0.5 gives -128
  // + 128 = 0, and 0.999 gives -128 + 255 = 127.
  const NdArray f = random_floats(shape, seed, 0, 1);
  std::vector<T> v(f.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // The inner cast truncates, which equals rounding down because the product is not negative; lo
    // is added only afterwards. Adding a negative lo before the cast would truncate towards zero
    // and favour 0.
    v[i] = static_cast<T>(lo + static_cast<int>(f.real_at(i) * (hi - lo + 1)));
  }
  return NdArray::from<T>(shape, v);
}

using Inputs = std::vector<std::optional<NdArray>>;

// Runs each case's node and compares with numpy's answer exactly.
void expect_numpy(const std::vector<Node>& nodes,
                  const std::vector<Inputs>& inputs,
                  const std::vector<std::string>& code) {
  // The scripts read their inputs as x0, x1 and so on. Absent optional inputs are left out here,
  // so a script's numbering counts only the inputs that are present, while the node still receives
  // the full list with its gaps.
  std::vector<NumpyCase> cases;
  for (size_t c = 0; c < nodes.size(); ++c) {
    NumpyCase nc{{}, code[c]};
    for (const auto& a : inputs[c]) {
      if (a) nc.inputs.push_back(*a);
    }
    cases.push_back(nc);
  }
  // The cases go to numpy in a single call, and want[c][k] is then output k of case c.
  const auto want = numpy_eval(cases);
  for (size_t c = 0; c < nodes.size(); ++c) {
    const auto got = evaluate_node(nodes[c], inputs[c]);
    // A count mismatch has to stop the loop, since want[c][k] would be read out of range below.
    // ASSERT_EQ returns from this helper only, so the calling test carries on with whatever
    // follows its call.
    ASSERT_EQ(got.size(), want[c].size()) << "case " << c;
    for (size_t k = 0; k < got.size(); ++k) {
      // Tolerance 0 means that the scripts must follow the kernels' arithmetic step by step,
      // including where float32 is used and where rounding happens.
      EXPECT_TRUE(arrays_near(got[k], want[c][k], 0)) << "case " << c;
    }
  }
}

// With scale 0.5 and zero point 128, 1.25 becomes 2.5, rounds to 2 and is stored as 130, while
// 1.75 becomes 3.5, rounds to 4 and is stored as 132. The value 63.25 becomes 126.5 and gives 126
// + 128 = 254; rounding halves away from zero would give 255 and look like saturation. 500 and
// -500 end at 255 and 0.
TEST(QuantizeLinearTest, RoundsHalfToEvenSaturatesAndScalesPerAxis) {
  // x / 0.5 meets every tie: 2.5, 3.5, -0.5, -1.5 and the saturation ends.
  const NdArray ties = NdArray::from<float>(
      {8}, {1.25f, 1.75f, -0.25f, -0.75f, 500.0f, -500.0f, 0.0f, 63.25f});
  const NdArray x = random_floats({2, 3, 4}, 1, -40, 40);
  // The numbers after the operator name are the input count, the output count and the opset. The
  // input count must agree with the matching row of inputs: two where the zero point is left out,
  // three otherwise.
  const std::vector<Node> nodes = {
      test_node("QuantizeLinear", 3, 1, 10),
      test_node("QuantizeLinear", 3, 1, 13),
      test_node("QuantizeLinear", 2, 1, 13),
      test_node("QuantizeLinear", 3, 1, 13),
      test_node("QuantizeLinear", 3, 1, 13, {{"axis", int64_t{-1}}}),
      test_node("QuantizeLinear", 3, 1, 13),
      test_node("DequantizeLinear", 3, 1, 13),
      test_node("DequantizeLinear", 3, 1, 13, {{"axis", int64_t{2}}}),
      test_node("DequantizeLinear", 2, 1, 10),
  };
  // The per-axis rows rely on the shape {2, 3, 4}: three scales fit the default axis 1, and four
  // fit the last axis, written as -1 or 2. The int32 row is quantized too: with scale 2 and zero
  // point 1, -7 gives -3.5, then -4, then -3; 9 gives 4.5, then 4, then 5; and 1000 gives 501,
  // which is clipped to 127.
  const std::vector<Inputs> inputs = {
      {ties, NdArray::scalar(0.5f), NdArray::scalar<uint8_t>(128)},
      {ties, NdArray::scalar(0.5f), NdArray::scalar<int8_t>(-3)},
      {ties, NdArray::scalar(0.5f)},
      {x, NdArray::from<float>({3}, {0.5f, 0.25f, 0.125f}),
       NdArray::from<int8_t>({3}, {0, -10, 20})},
      {x, NdArray::from<float>({4}, {0.5f, 0.25f, 0.3f, 1.0f}),
       NdArray::from<uint8_t>({4}, {128, 0, 255, 7})},
      {NdArray::from<int32_t>({4}, {-7, 3, 9, 1000}), NdArray::scalar(2.0f),
       NdArray::scalar<int8_t>(1)},
      {ints<uint8_t>({2, 3, 4}, 2, 0, 255), NdArray::scalar(0.05f),
       NdArray::scalar<uint8_t>(100)},
      {ints<int8_t>({2, 3, 4}, 3, -128, 127),
       NdArray::from<float>({4}, {0.5f, 0.25f, 0.3f, 1.0f}),
       NdArray::from<int8_t>({4}, {-128, 0, 127, 7})},
      {ints<int32_t>({5}, 4, -100000, 100000), NdArray::scalar(0.001f)},
  };
  // The zero point is added after rounding, and the order shows when it is odd: 2.5 with zero
  // point -3 gives 2 - 3 = -1, whereas rounding the sum -0.5 would give 0. Clipping comes before
  // the cast so that values out of range saturate instead of wrapping. The type of z decides the
  // output type.
  const std::string q =
      "lo, hi = np.iinfo(z.dtype).min, np.iinfo(z.dtype).max\n"
      "y = np.clip(np.rint(x0.astype(np.float32) / s) + z, lo, hi)"
      ".astype(z.dtype)";
  // The subtraction is done in int64 because uint8 arithmetic would wrap: a stored 0 with zero
  // point 100 must give -100, not 156.
  const std::string dq =
      "y = ((x0.astype(np.int64) - z).astype(np.float32) * s)"
      ".astype(np.float32)";
  // Each script first binds s and z, then runs the shared body. Three parameters on axis 1 are
  // reshaped to (3, 1) so that they broadcast across the last axis; four on the last axis
  // broadcast as they are. A missing zero point becomes np.uint8(0) when quantizing, as the body
  // reads the output type from it.
  const std::vector<std::string> code = {
      "s, z = x1, x2\n" + q,
      "s, z = x1, x2\n" + q,
      "s, z = x1, np.uint8(0)\n" + q,
      "s, z = x1.reshape(3, 1), x2.reshape(3, 1)\n" + q,
      "s, z = x1, x2\n" + q,
      "s, z = x1, x2\n" + q,
      "s, z = x1, x2\n" + dq,
      "s, z = x1, x2\n" + dq,
      "s, z = x1, 0\n" + dq,
  };
  expect_numpy(nodes, inputs, code);
}

// The range is widened to include 0 so that real 0 has an exact code. For data spanning exactly -2
// to 5, the scale is 7 / 255, about 0.02745, and the zero point is 2 / 0.02745 = 72.86, rounded to
// 73.
TEST(QuantizeLinearTest, DynamicQuantizationCoversZero) {
  const std::vector<Node> nodes(3, test_node("DynamicQuantizeLinear", 1, 3, 11));
  const std::vector<Inputs> inputs = {
      {random_floats({3, 4}, 1, -2, 5)},
      {random_floats({7}, 2, 1, 3)},  // all positive: the range starts at 0
      {NdArray(DType::kFloat32, {2, 2})},
  };
  // When the minimum and maximum are both 0 the scale is 0 and dividing by it would be
  // meaningless, so the expected answer is then all zeros with scale 0 and zero point 0. In the
  // other branch z stays a float until the end, so that the sum with it is clipped and does not
  // wrap.
  const std::string code =
      "lo, hi = min(0.0, float(x0.min())), max(0.0, float(x0.max()))\n"
      "s = np.float32((np.float32(hi) - np.float32(lo)) / np.float32(255))\n"
      "if s == 0:\n"
      "    y = (np.zeros(x0.shape, np.uint8), np.array(s), np.array(np.uint8(0)))\n"
      "else:\n"
      "    z = np.clip(np.rint(np.float32(0) - np.float32(lo) / s), 0, 255)\n"
      "    q = np.clip(np.rint(x0 / s) + z, 0, 255).astype(np.uint8)\n"
      "    y = (q, np.array(s), np.array(np.uint8(z)))";
  std::vector<NumpyCase> cases;
  for (const Inputs& in : inputs) cases.push_back({{*in[0]}, code});
  const auto want = numpy_eval(cases);
  // The outputs are checked one by one, not through expect_numpy, because the scale and the zero
  // point come back from numpy in another shape than the node gives them.
  for (size_t c = 0; c < nodes.size(); ++c) {
    const auto got = evaluate_node(nodes[c], inputs[c]);
    EXPECT_TRUE(arrays_near(got[0], want[c][0], 0)) << "case " << c;
    // numpy saves 0-d results as [1]; compare the single value.
    EXPECT_EQ(got[1].shape(), Shape{});
    EXPECT_EQ(got[1].real_at(0), want[c][1].real_at(0)) << "case " << c;
    EXPECT_EQ(got[2].real_at(0), want[c][2].real_at(0)) << "case " << c;
  }
}

// What the int8 graph writer emits: uint8 or int8 activations with zero
// points, per-channel int8 weights, an int32 bias.
TEST(QLinearTest, IntegerProductsMatchNumpy) {
  using I = std::vector<int64_t>;
  // The weights span -127 to 127, leaving out -128, while the int8 activations use the full range.
  // With two groups, the 4 channels of x match the 2 input channels of w, and the 6 filters give 6
  // output channels.
  const NdArray x = ints<int8_t>({1, 4, 5, 6}, 1, -128, 127);
  const NdArray w = ints<int8_t>({6, 2, 3, 3}, 2, -127, 127);
  const NdArray xu = ints<uint8_t>({2, 3, 4}, 3, 0, 255);
  const NdArray bu = ints<uint8_t>({4, 5}, 4, 0, 255);
  const NdArray bi = ints<int8_t>({4, 5}, 5, -127, 127);
  // ONNX lists pads as all begins and then all ends, here {top, left, bottom, right}. torch's
  // F.pad starts from the last axis and pairs begin with end, so {1, 0, 1, 2} appears in the
  // script as [0, 2, 1, 1]. The result has height (5 + 2 - 3) / 1 + 1 = 5 and width (6 + 2 - 3) /
  // 2 + 1 = 3, rounded down.
  const std::vector<Node> nodes = {
      test_node("QLinearConv", 9, 1, 10,
                {{"group", int64_t{2}}, {"pads", I{1, 0, 1, 2}},
                 {"strides", I{1, 2}}}),
      test_node("ConvInteger", 4, 1, 10, {{"pads", I{1, 1, 1, 1}}}),
      test_node("QLinearMatMul", 8, 1, 10),
      test_node("MatMulInteger", 4, 1, 10),
  };
  // Convolution weights carry one scale and zero point per output channel. For QLinearMatMul the
  // three parameters of the left operand go with its rows and the five of the right operand with
  // its columns, so each output element has its own pair of scales.
  const std::vector<Inputs> inputs = {
      {x, NdArray::scalar(0.02f), NdArray::scalar<int8_t>(-5), w,
       random_floats({6}, 6, 0.001f, 0.01f), NdArray(DType::kInt8, {6}),
       NdArray::scalar(0.03f), NdArray::scalar<int8_t>(3),
       ints<int32_t>({6}, 7, -3000, 3000)},
      {ints<uint8_t>({1, 2, 4, 4}, 8, 0, 255),
       ints<uint8_t>({3, 2, 2, 2}, 9, 0, 255), NdArray::scalar<uint8_t>(120),
       NdArray::from<uint8_t>({3}, {1, 128, 250})},
      {xu, NdArray::from<float>({3}, {0.01f, 0.02f, 0.03f}),
       NdArray::from<uint8_t>({3}, {100, 128, 7}), bi,
       random_floats({5}, 10, 0.001f, 0.01f), NdArray(DType::kInt8, {5}),
       NdArray::scalar(0.2f), NdArray::scalar<uint8_t>(128)},
      {xu, bu, NdArray::scalar<uint8_t>(3), NdArray::from<uint8_t>({5}, {0, 1, 2, 200, 255})},
  };
  // Zero points are subtracted before conv is called, so the zeros that F.pad adds stand for real
  // 0, as if the input were padded with its own zero point. The sums run in float64, which holds
  // integers exactly up to 2^53, so going back to int64 loses nothing here.
  const std::string conv =
      "import torch, torch.nn.functional as F\n"
      "def conv(x, w, pads, stride, group):\n"
      "    t = F.pad(torch.from_numpy(x.astype(np.float64)), pads)\n"
      "    return F.conv2d(t, torch.from_numpy(w.astype(np.float64)),\n"
      "                    stride=stride, groups=group).numpy().astype(np.int64)\n";
  // The accumulator is turned into float32 before it is scaled. Multiplying in double precision
  // could fall on the other side of a tie and differ by one from the kernel.
  const std::string requant =
      "def requant(acc, scale, z):\n"
      "    lo, hi = np.iinfo(z.dtype).min, np.iinfo(z.dtype).max\n"
      "    v = np.rint(acc.astype(np.float32) * scale) + z\n"
      "    return np.clip(v, lo, hi).astype(z.dtype)\n";
  // The bias is added to the integer sum before scaling, as it is already in units of input scale
  // times weight scale. The combined scale is formed as x1 * x4 / x6 in that order, because
  // another order can change the last bit of a float32. The reshapes line up per-channel values
  // with axis 0 of the weights and axis 1 of the result.
  const std::vector<std::string> code = {
      conv + requant +
          "acc = conv(x0.astype(np.int64) - x2, x3.astype(np.int64) - "
          "x5.reshape(6, 1, 1, 1), [0, 2, 1, 1], (1, 2), 2)\n"
          "acc = acc + x8.reshape(1, 6, 1, 1)\n"
          "scale = (np.float32(x1) * x4 / np.float32(x6)).astype(np.float32)\n"
          "y = requant(acc, scale.reshape(1, 6, 1, 1), x7)",
      conv +
          "y = conv(x0.astype(np.int64) - x2, x1.astype(np.int64) - "
          "x3.reshape(3, 1, 1, 1), [1, 1, 1, 1], 1, 1).astype(np.int32)",
      requant +
          "acc = (x0.astype(np.int64) - x2.reshape(3, 1)) @ "
          "(x3.astype(np.int64) - x5)\n"
          "scale = (x1.reshape(3, 1) * x4 / x6).astype(np.float32)\n"
          "y = requant(acc, scale, x7)",
      "y = ((x0.astype(np.int64) - x2) @ (x1.astype(np.int64) - x3))"
      ".astype(np.int32)",
  };
  expect_numpy(nodes, inputs, code);
}

// Shapes that reach every part of the blocked integer product: output
// channels and positions that are not whole tiles, 1-D, 1×1 and 3-D
// windows with groups and dilations, 8-bit values at both ends of their
// range, and sums past 2^31 that wrap as numpy's int32 does. Each case
// must give the same bits on one thread and on four.
TEST(QLinearTest, BlockedProductsMatchNumpyOnAnyThreadCount) {
  using I = std::vector<int64_t>;
  // Row 0 times column 0 in the long MatMulInteger case has zero points 0, so its sum is 40000 ·
  // 65025 = 2601000000. That exceeds 2147483647 and wraps to 2601000000 - 4294967296 =
  // -1693967296. Shortening kLong below 33026 would lose the overflow.
  constexpr int64_t kLong = 40000;  // 40000 · 255² > 2^31
  // The 3-D case has pads {0, 1, 1, 1, 0, 0}, which the script gives to F.pad as [1, 0, 1, 0, 0,
  // 1]. Dilation 2 makes the kernel of 3 span 5 cells, so the output sizes are (5 + 1 - 2) / 2 + 1
  // = 3, 6 + 1 - 5 + 1 = 3 and (7 + 1 - 2) / 2 + 1 = 4.
  const std::vector<Node> nodes = {
      test_node("QLinearConv", 8, 1, 10, {{"pads", I{1, 2, 1, 0}}}),
      test_node("QLinearConv", 9, 1, 10),
      test_node("ConvInteger", 4, 1, 10,
                {{"group", int64_t{2}}, {"dilations", I{1, 2, 1}},
                 {"strides", I{2, 1, 2}}, {"pads", I{0, 1, 1, 1, 0, 0}}}),
      test_node("MatMulInteger", 4, 1, 10),
      test_node("QLinearMatMul", 8, 1, 10),
  };
  // Zero points at the ends of the type push the differences to their limits: uint8 with 255 gives
  // -255 to 0, and int8 with -128 gives 0 to 255, neither of which fits in 8 signed bits. The last
  // row also broadcasts batch axes, {2, 1} against {3}, for a result of shape {2, 3, 5, 9}.
  const std::vector<Inputs> inputs = {
      {ints<uint8_t>({2, 16, 9, 11}, 1, 0, 255), NdArray::scalar(0.01f),
       NdArray::scalar<uint8_t>(255), ints<uint8_t>({7, 16, 3, 3}, 2, 0, 255),
       NdArray::scalar(0.002f), NdArray::scalar<uint8_t>(0),
       NdArray::scalar(40.0f), NdArray::scalar<uint8_t>(100)},
      {ints<int8_t>({1, 6, 40}, 3, -128, 127), NdArray::scalar(0.05f),
       NdArray::scalar<int8_t>(-128), ints<int8_t>({37, 6, 1}, 4, -128, 127),
       random_floats({37}, 5, 0.001f, 0.01f),
       ints<int8_t>({37}, 6, -128, 127), NdArray::scalar(0.5f),
       NdArray::scalar<int8_t>(-7), ints<int32_t>({37}, 7, -50000, 50000)},
      {ints<uint8_t>({1, 4, 5, 6, 7}, 8, 0, 255),
       ints<uint8_t>({6, 2, 2, 3, 2}, 9, 0, 255), NdArray::scalar<uint8_t>(9),
       NdArray::from<uint8_t>({6}, {0, 255, 1, 128, 77, 200})},
      {NdArray::from<uint8_t>({2, kLong},
                              std::vector<uint8_t>(2 * kLong, 255)),
       NdArray::from<uint8_t>({kLong, 3},
                              std::vector<uint8_t>(3 * kLong, 255)),
       NdArray::from<uint8_t>({2}, {0, 255}),
       NdArray::from<uint8_t>({3}, {0, 255, 128})},
      {ints<int8_t>({2, 1, 5, 70}, 10, -128, 127), NdArray::scalar(0.02f),
       NdArray::scalar<int8_t>(5), ints<int8_t>({3, 70, 9}, 11, -128, 127),
       NdArray::scalar(0.01f), NdArray::scalar<int8_t>(-3),
       NdArray::scalar(0.3f), NdArray::scalar<int8_t>(0)},
  };
  // The torch function is picked by the number of spatial axes: an input of 3 dimensions uses
  // conv1d, one of 5 uses conv3d. Strides, dilations and groups pass through as keywords and keep
  // torch's defaults when a script omits them.
  const std::string conv =
      "import torch, torch.nn.functional as F\n"
      "def conv(x, w, pads, **kw):\n"
      "    t = F.pad(torch.from_numpy(x.astype(np.float64)), pads)\n"
      "    f = getattr(F, 'conv%dd' % (x.ndim - 2))\n"
      "    return f(t, torch.from_numpy(w.astype(np.float64)),\n"
      "             **kw).numpy().astype(np.int64)\n";
  const std::string requant =
      "def requant(acc, scale, z):\n"
      "    lo, hi = np.iinfo(z.dtype).min, np.iinfo(z.dtype).max\n"
      "    v = np.rint(acc.astype(np.float32) * scale) + z\n"
      "    return np.clip(v, lo, hi).astype(z.dtype)\n";
  // Products are summed in int64 and only then cast to int32, which keeps the low 32 bits and so
  // gives the same value as an accumulator that wraps along the way.
  const std::vector<std::string> code = {
      conv + requant +
          "acc = conv(x0.astype(np.int64) - x2, x3.astype(np.int64) - x5,\n"
          "           [2, 0, 1, 1])\n"
          "y = requant(acc, np.float32(x1) * x4 / np.float32(x6), x7)",
      conv + requant +
          "acc = conv(x0.astype(np.int64) - x2, x3.astype(np.int64) - "
          "x5.reshape(37, 1, 1), [0, 0])\n"
          "acc = (acc + x8.reshape(1, 37, 1)).astype(np.int32)\n"
          "scale = (np.float32(x1) * x4 / np.float32(x6)).astype(np.float32)\n"
          "y = requant(acc, scale.reshape(1, 37, 1), x7)",
      conv +
          "y = conv(x0.astype(np.int64) - x2, x1.astype(np.int64) - "
          "x3.reshape(6, 1, 1, 1, 1), [1, 0, 1, 0, 0, 1], groups=2,\n"
          "         dilation=(1, 2, 1), stride=(2, 1, 2)).astype(np.int32)",
      "y = ((x0.astype(np.int64) - x2.reshape(2, 1)) @ "
      "(x1.astype(np.int64) - x3)).astype(np.int32)",
      requant +
          "acc = (x0.astype(np.int64) - x2) @ (x3.astype(np.int64) - x5)\n"
          "y = requant(acc, np.float32(x1) * x4 / np.float32(x6), x7)",
  };
  expect_numpy(nodes, inputs, code);
  // Agreement with numpy is checked above; this loop compares two runs of the engine with each
  // other, so a result that depends on how the work is split shows up by itself. The rows must
  // have all their inputs present, since each optional is dereferenced.
  for (size_t c = 0; c < nodes.size(); ++c) {
    std::vector<Tensor> views;
    for (const auto& a : inputs[c]) views.push_back(view_of(*a));
    // The pointers are taken only after views is complete. Taking them while it still grows could
    // leave them dangling when the vector reallocates.
    std::vector<const Tensor*> in;
    for (const Tensor& v : views) in.push_back(&v);
    // The last argument is the thread count, and it is the only difference between the two runs.
    const auto one = evaluate_node(nodes[c], in, Registry::builtin(), 1);
    const auto four = evaluate_node(nodes[c], in, Registry::builtin(), 4);
    EXPECT_TRUE(one[0] == four[0]) << "case " << c;
  }
}

TEST(QLinearTest, AddAndGlobalAveragePoolMatchNumpy) {
  const std::string ms = "com.microsoft";
  const std::vector<Node> nodes = {
      test_node("QLinearAdd", 8, 1, 1, {}, ms),
      test_node("QLinearAdd", 8, 1, 1, {}, ms),
      test_node("QLinearGlobalAveragePool", 5, 1, 1, {}, ms),
      test_node("QLinearGlobalAveragePool", 5, 1, 1,
                {{"channels_last", int64_t{1}}}, ms),
  };
  // Each operand of QLinearAdd is followed by its scale and zero point, and the output's pair
  // comes last. The second row stretches both sides: {3, 1} and {2, 1, 5} give {2, 3, 5}.
  const std::vector<Inputs> inputs = {
      {ints<int8_t>({2, 3, 4}, 1, -128, 127), NdArray::scalar(0.05f),
       NdArray::scalar<int8_t>(-3), ints<int8_t>({4}, 2, -128, 127),
       NdArray::scalar(0.2f), NdArray::scalar<int8_t>(10),
       NdArray::scalar(0.1f), NdArray::scalar<int8_t>(0)},
      {ints<uint8_t>({3, 1}, 3, 0, 255), NdArray::scalar(0.5f),
       NdArray::scalar<uint8_t>(128), ints<uint8_t>({2, 1, 5}, 4, 0, 255),
       NdArray::scalar(0.5f), NdArray::scalar<uint8_t>(0),
       NdArray::scalar(0.25f), NdArray::scalar<uint8_t>(100)},
      {ints<int8_t>({2, 3, 5, 7}, 5, -128, 127), NdArray::scalar(0.1f),
       NdArray::scalar<int8_t>(4), NdArray::scalar(0.02f),
       NdArray::scalar<int8_t>(-1)},
      {ints<uint8_t>({2, 4, 3, 5}, 6, 0, 255), NdArray::scalar(0.1f),
       NdArray::scalar<uint8_t>(128), NdArray::scalar(0.03f),
       NdArray::scalar<uint8_t>(120)},
  };
  const std::string sat =
      "lo, hi = np.iinfo(x0.dtype).min, np.iinfo(x0.dtype).max\n";
  // Both operands are brought to real values, added, and divided once by the output scale. In the
  // second case, stored values 200 and 10 give 36 + 5 = 41, then 41 / 0.25 + 100 = 264, which is
  // clipped to 255.
  const std::string add =
      sat +
      "a = (x0.astype(np.int32) - x2).astype(np.float32) * x1\n"
      "b = (x3.astype(np.int32) - x5).astype(np.float32) * x4\n"
      "y = np.clip(np.rint((a + b) / x6) + x7, lo, hi).astype(x0.dtype)";
  // The sum stays an integer and is rounded once, after scaling. The number of averaged cells
  // comes from the sizes: {2, 3, 5, 7} has 210 elements and 6 sums, so count is 35. The zero point
  // is taken off as count times its value instead of once per element.
  const std::string pool =
      sat +
      "s = x0.astype(np.int64).sum(axis=axes, keepdims=True)\n"
      "count = x0.size // s.size\n"
      "v = np.rint((s - count * int(x2)) * (float(x1) / (count * float(x3))))\n"
      "y = np.clip(v + x4, lo, hi).astype(x0.dtype)";
  // The axes line must come before the pool script, which reads it. Channels-last input {2, 4, 3,
  // 5} averages over axes 1 and 2 and keeps the 5 channels at the end.
  expect_numpy(nodes, inputs,
               {add, add, "axes = (2, 3)\n" + pool, "axes = (1, 2)\n" + pool});
}

// The com.microsoft operators the int8 graph writer emits beside the
// products: element-wise products with broadcasting, joins of operands in
// different scales, windowed averages with and without padding counted,
// and the table-driven activations.
TEST(QLinearTest, MulConcatPoolAndActivationsMatchNumpy) {
  using I = std::vector<int64_t>;
  const std::string ms = "com.microsoft";
  const NdArray u = ints<uint8_t>({2, 3, 5, 4}, 1, 0, 255);
  const NdArray s = ints<int8_t>({1, 2, 7, 6}, 2, -128, 127);
  // All 256 byte values are fed to the activations, so each possible input code is checked. The
  // int8 array reuses the same bytes: 200 turns into -56.
  std::vector<uint8_t> every(256);
  for (int v = 0; v < 256; ++v) every[v] = static_cast<uint8_t>(v);
  const NdArray u256 = NdArray::from<uint8_t>({2, 128}, every);
  const NdArray s256 = NdArray::from<int8_t>(
      {256}, std::vector<int8_t>(every.begin(), every.end()));
  // The zero-point helpers differ in element type on purpose, because the scripts and the type
  // check on DequantizeLinear both treat that type as meaningful. Each returns a scalar array.
  const auto f = [](float v) { return NdArray::scalar(v); };
  const auto zu = [](int v) { return NdArray::scalar<uint8_t>(v); };
  const auto zs = [](int v) { return NdArray::scalar<int8_t>(v); };
  // QLinearConcat takes the output's scale and zero point first and then three inputs per operand,
  // so 11 inputs mean three operands and 8 mean two. The pooling attributes here are repeated by
  // hand in the pool_case calls further down, and the two must be kept in step.
  const std::vector<Node> nodes = {
      test_node("QLinearMul", 8, 1, 1, {}, ms),
      test_node("QLinearMul", 8, 1, 1, {}, ms),
      // Operands in Y's scale are copied, the others requantised.
      test_node("QLinearConcat", 11, 1, 1, {{"axis", int64_t{1}}}, ms),
      test_node("QLinearConcat", 8, 1, 1, {{"axis", int64_t{-1}}}, ms),
      test_node("QLinearAveragePool", 5, 1, 1,
                {{"kernel_shape", I{3, 3}}, {"pads", I{1, 1, 1, 1}},
                 {"strides", I{2, 2}}},
                ms),
      test_node("QLinearAveragePool", 5, 1, 1,
                {{"kernel_shape", I{3, 2}}, {"pads", I{1, 0, 0, 1}},
                 {"strides", I{2, 1}}, {"count_include_pad", int64_t{1}},
                 {"ceil_mode", int64_t{1}}},
                ms),
      test_node("QLinearAveragePool", 5, 1, 1,
                {{"kernel_shape", I{2, 3}}, {"auto_pad", std::string("SAME_UPPER")},
                 {"channels_last", int64_t{1}}},
                ms),
      test_node("QLinearAveragePool", 5, 1, 1, {{"kernel_shape", I{4}}}, ms),
      test_node("QLinearLeakyRelu", 5, 1, 1, {{"alpha", 0.1f}}, ms),
      test_node("QLinearLeakyRelu", 5, 1, 1, {}, ms),
      test_node("QLinearSigmoid", 5, 1, 1, {}, ms),
      test_node("QLinearSigmoid", 5, 1, 1, {}, ms),
  };
  // In the first concat row, only u shares the output's 0.05 and 128. The second operand, with
  // scale 0.2 and zero point 0, is converted: a stored 10 is 2.0 in real terms and becomes 2 /
  // 0.05 + 128 = 168. The channels add up to 3 + 1 + 2 = 6.
  const std::vector<Inputs> inputs = {
      {u, f(0.05f), zu(128), ints<uint8_t>({3, 1, 4}, 4, 0, 255), f(0.02f),
       zu(7), f(0.01f), zu(100)},
      {s, f(0.1f), zs(-3), ints<int8_t>({6}, 5, -128, 127), f(0.04f), zs(0),
       f(0.03f), zs(-128)},
      {f(0.05f), zu(128), u, f(0.05f), zu(128),
       ints<uint8_t>({2, 1, 5, 4}, 6, 0, 255), f(0.2f), zu(0),
       ints<uint8_t>({2, 2, 5, 4}, 7, 0, 255), f(0.01f), zu(255)},
      {f(0.07f), zs(5), ints<int8_t>({2, 3}, 8, -128, 127), f(0.5f), zs(-20),
       ints<int8_t>({2, 4}, 9, -128, 127), f(0.07f), zs(5)},
      {u, f(0.1f), zu(120), f(0.05f), zu(10)},
      {s, f(0.1f), zs(-7), f(0.08f), zs(3)},
      {ints<uint8_t>({2, 5, 7, 3}, 10, 0, 255), f(0.02f), zu(0), f(0.03f),
       zu(128)},
      {ints<int8_t>({2, 3, 9}, 11, -128, 127), f(0.3f), zs(100), f(0.01f),
       zs(0)},
      {u256, f(0.05f), zu(100), f(0.02f), zu(50)},
      {s256, f(0.1f), zs(0), f(0.1f), zs(0)},
      {u256, f(0.05f), zu(128), f(1.0f / 256), zu(0)},
      {s256, f(0.04f), zs(-10), f(1.0f / 255), zs(-128)},
  };
  const std::string sat =
      "lo, hi = np.iinfo(x0.dtype).min, np.iinfo(x0.dtype).max\n"
      "def dq(x, s, z):\n"
      "    return (x.astype(np.int32) - z).astype(np.float32) * s\n"
      "def q(v, s, z):\n"
      "    return np.clip(np.rint(v / s) + z, lo, hi).astype(z.dtype)\n";
  const std::string mul = sat + "y = q(dq(x0, x1, x2) * dq(x3, x4, x5), x6, x7)";
  // The arguments are walked from index 2 in steps of three, after the output's own pair. Limits
  // come from x1, the output zero point, because x0 is a float scale in this operator and has no
  // integer range.
  const std::string concat =
      "lo, hi = np.iinfo(x1.dtype).min, np.iinfo(x1.dtype).max\n"
      "parts = []\n"
      "for k in range(2, len(args), 3):\n"
      "    x, s, z = args[k:k + 3]\n"
      "    if s == args[0] and z == args[1]:\n"
      "        parts.append(x)\n"
      "    else:\n"
      "        v = (x.astype(np.int32) - z).astype(np.float32) * s\n"
      "        parts.append(np.clip(np.rint(v / args[0]) + args[1], lo, hi)"
      ".astype(x.dtype))\n"
      "y = np.concatenate(parts, axis=axis)";
  // An independent average: the window's box sliced out of the input.
  const std::string pool =
      "import itertools\n"
      "lo, hi = np.iinfo(x0.dtype).min, np.iinfo(x0.dtype).max\n"
      "x = np.moveaxis(x0, -1, 1) if last else x0\n"
      "sp = x.shape[2:]\n"
      "n = len(k)\n"
      "if same:\n"
      "    out = [-(-sp[d] // s[d]) for d in range(n)]\n"
      "    tot = [max(0, (out[d] - 1) * s[d] + k[d] - sp[d]) for d in range(n)]\n"
      "    pb, pe = [t // 2 for t in tot], [t - t // 2 for t in tot]\n"
      "else:\n"
      "    out = []\n"
      "    for d in range(n):\n"
      "        span = sp[d] + pb[d] + pe[d] - k[d]\n"
      "        o = (-(-span // s[d]) if ceil else span // s[d]) + 1\n"
      "        if ceil and (o - 1) * s[d] >= sp[d] + pb[d]:\n"
      "            o -= 1\n"
      "        out.append(o)\n"
      "v = x.astype(np.int64) - int(x2)\n"
      "res = np.zeros(x.shape[:2] + tuple(out), x0.dtype)\n"
      "for idx in itertools.product(*[range(o) for o in out]):\n"
      "    sl, inside, padded = [], 1, 1\n"
      "    for d in range(n):\n"
      "        st = idx[d] * s[d] - pb[d]\n"
      "        en = st + k[d]\n"
      "        a, b = max(st, 0), min(en, sp[d])\n"
      "        sl.append(slice(a, b))\n"
      "        inside *= max(b - a, 0)\n"
      "        padded *= min(en, sp[d] + pe[d]) - st\n"
      "    t = v[(slice(None), slice(None)) + tuple(sl)].sum(axis=tuple(range(2, 2 + n)))\n"
      "    c = padded if include else inside\n"
      "    r = np.rint(t * (float(x1) / (c * float(x3)))).astype(np.float32)\n"
      "    res[(slice(None), slice(None)) + idx] = np.clip(r + x4, lo, hi)\n"
      "y = np.moveaxis(res, 1, -1) if last else res";
  // Puts the parameters in front of the pool script, with flags as 1 or 0. Height of the ceil
  // case: 7 + 1 - 3 = 5, and 5 / 2 rounded up, plus 1, gives 4 windows. The last one covers cells
  // 5 to 7 but the padded input ends after 6, so its divisor counts 2 cells along that axis, not
  // 3. A window that would start beyond the input and its leading pad is dropped.
  const auto pool_case = [&](const std::string& k, const std::string& st,
                             const std::string& pb, const std::string& pe,
                             bool ceil, bool include, bool same, bool last) {
    return "k, s, pb, pe = " + k + ", " + st + ", " + pb + ", " + pe + "\n" +
           "ceil, include, same, last = " + (ceil ? "1" : "0") + ", " +
           (include ? "1" : "0") + ", " + (same ? "1" : "0") + ", " +
           (last ? "1" : "0") + "\n" + pool;
  };
  // Only negative real values are multiplied by alpha. The sign is tested after the zero point is
  // removed, so a stored value of 50 with zero point 100 counts as negative.
  const std::string leaky =
      sat + "d = dq(x0, x1, x2)\n"
            "y = q(np.where(d >= 0, d, d * np.float32(alpha)), x3, x4)";
  // Output scale 1/256 can overshoot the top code: a stored 255 with scale 0.05 and zero point 128
  // is 6.35, whose sigmoid is about 0.99826. Times 256 that is 255.55, rounded to 256 and clipped
  // to 255.
  const std::string sigmoid =
      sat + "d = dq(x0, x1, x2)\n"
            "y = q(np.float32(1) / (np.float32(1) + np.exp(-d)), x3, x4)";
  // For the SAME_UPPER case the pad lists are placeholders that the script replaces: kernel {2, 3}
  // over 5 by 7 cells needs 1 and 2 cells of padding, split as 0 before and 1 after, and 1 on each
  // side. The second leaky case sets no attribute, so its 0.01 checks the operator's default.
  const std::vector<std::string> code = {
      mul,
      mul,
      "axis = 1\nargs = [x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10]\n" +
          concat,
      "axis = -1\nargs = [x0, x1, x2, x3, x4, x5, x6, x7]\n" + concat,
      pool_case("[3, 3]", "[2, 2]", "[1, 1]", "[1, 1]", false, false, false,
                false),
      pool_case("[3, 2]", "[2, 1]", "[1, 0]", "[0, 1]", true, true, false,
                false),
      pool_case("[2, 3]", "[1, 1]", "[0, 0]", "[0, 0]", false, false, true,
                true),
      pool_case("[4]", "[1]", "[0]", "[0]", false, false, false, false),
      "alpha = 0.1\n" + leaky,
      "alpha = 0.01\n" + leaky,
      sigmoid,
      sigmoid,
  };
  expect_numpy(nodes, inputs, code);
}

// libonnx infers nothing past a com.microsoft operator; the registry's
// inference gives every output the type and shape the kernels write.
TEST(QLinearTest, InferenceGivesTheTypesAndShapesTheKernelsWrite) {
  using engine::testing::add_constant;
  using engine::testing::add_input;
  using engine::testing::add_node;
  const std::string ms = "com.microsoft";
  // The branches have to meet again in matching shapes. The convolution gives {2, 6, 4, 7};
  // MaxPool and QLinearAveragePool both turn that into {2, 6, 2, 4}, so QLinearMul can combine
  // them. Without ceil_mode MaxPool would give width 3 and the shapes would clash. Joining on axis
  // 1 gives {2, 12, 2, 4}, whose last axis of 4 fits the 4 rows of b.
  Graph g;
  add_input(g, "x", {2, 4, 9, 9});
  add_constant(g, "s", NdArray::scalar(0.1f));
  add_constant(g, "z", NdArray::scalar<int8_t>(3));
  add_constant(g, "w", ints<int8_t>({6, 2, 3, 3}, 1, -127, 127));
  add_constant(g, "b", ints<int8_t>({4, 3}, 2, -127, 127));
  add_node(g, "QuantizeLinear", {"x", "s", "z"}, {"q"});
  add_node(g, "QLinearConv", {"q", "s", "z", "w", "s", "", "s", "z"}, {"c"},
           {{"group", int64_t{2}}, {"strides", std::vector<int64_t>{2, 1}}});
  add_node(g, "MaxPool", {"c"}, {"p"},
           {{"kernel_shape", std::vector<int64_t>{2, 2}},
            {"ceil_mode", int64_t{1}}, {"strides", std::vector<int64_t>{2, 2}}});
  add_node(g, "QLinearAveragePool", {"c", "s", "z", "s", "z"}, {"a"},
           {{"kernel_shape", std::vector<int64_t>{3, 3}},
            {"pads", std::vector<int64_t>{1, 1, 1, 1}},
            {"strides", std::vector<int64_t>{2, 2}}})
      .domain = ms;
  add_node(g, "QLinearMul", {"a", "s", "z", "p", "s", "z", "s", "z"}, {"m"})
      .domain = ms;
  add_node(g, "QLinearConcat", {"s", "z", "m", "s", "z", "a", "s", "z"},
           {"j"}, {{"axis", int64_t{1}}})
      .domain = ms;
  add_node(g, "QLinearLeakyRelu", {"j", "s", "z", "s", "z"}, {"l"}).domain = ms;
  add_node(g, "QLinearGlobalAveragePool", {"l", "s", "z", "s", "z"}, {"v"})
      .domain = ms;
  add_node(g, "QLinearMatMul", {"l", "s", "z", "b", "s", "", "s", "z"}, {"r"});
  add_node(g, "DequantizeLinear", {"r", "s", "z"}, {"y"});
  g.outputs = {"y", "v"};
  // This must run after the domains are set above, since it tells the two operator sets apart by
  // them: nodes with no domain get opset 13, the others 1.
  for (Node& n : g.nodes) n.opset = n.domain.empty() ? 13 : 1;
  g.opsets[ms] = 1;
  // Inference works on a copy, so the session below is built from the graph without those results
  // and its shapes come from a separate run.
  Graph inferred = g;
  passes::infer_shapes(inferred, Registry::builtin());
  Session session(g, {.fast_kernels = false, .keep_all = true});
  const NdArray x = random_floats({2, 4, 9, 9}, 3, -5, 5);
  const Tensor in = view_of(x);
  // The loop follows what the session returns, and looks each name up in the inferred graph. Type
  // and shape are compared, not the values.
  for (const auto& [name, value] : session.run_all({&in, 1})) {
    const TensorInfo& t = inferred.tensor(name);
    EXPECT_EQ(t.dtype, value.dtype()) << name;
    EXPECT_EQ(t.shape, value.shape()) << name;
  }
}

TEST(QuantizeLinearTest, ErrorsNameTheNodeAndTheParameters) {
  struct Bad {
    Node node;
    Inputs inputs;
    std::string message;
  };
  const NdArray x = random_floats({2, 3}, 1);
  // Each row breaks one rule. x has 3 columns, so 2 scales do not fit axis 1; 3 scales would fit,
  // but opset 10 takes a single one. In the matrix product the 3 scales match the rows of b, where
  // its 4 columns are what counts. In the last row the operands have 2 and 3 rows, which cannot
  // join along axis 1.
  const std::vector<Bad> table = {
      {test_node("QuantizeLinear", 2, 1, 13),
       {x, NdArray::from<float>({2}, {1, 2})}, "scale [2] is neither"},
      {test_node("QuantizeLinear", 2, 1, 10),
       {x, NdArray::from<float>({3}, {1, 2, 3})}, "scale [3] is neither"},
      {test_node("QuantizeLinear", 3, 1, 13),
       {x, NdArray::from<float>({3}, {1, 2, 3}), NdArray::scalar<uint8_t>(0)},
       "differ in size"},
      {test_node("DequantizeLinear", 3, 1, 13),
       {NdArray::from<int8_t>({2}, {1, 2}), NdArray::scalar(1.0f),
        NdArray::scalar<uint8_t>(0)},
       "x_zero_point of type uint8 does not match"},
      {test_node("QLinearMatMul", 8, 1, 10),
       {ints<uint8_t>({2, 3}, 1, 0, 9), NdArray::scalar(1.0f),
        NdArray::scalar<uint8_t>(0), ints<uint8_t>({3, 4}, 2, 0, 9),
        NdArray::from<float>({3}, {1, 1, 1}), NdArray::scalar<uint8_t>(0),
        NdArray::scalar(1.0f), NdArray::scalar<uint8_t>(0)},
       "b_scale has shape [3], not one value or 4"},
      {test_node("QLinearConcat", 8, 1, 1, {{"axis", int64_t{1}}},
                 "com.microsoft"),
       {NdArray::scalar(1.0f), NdArray::scalar<uint8_t>(0),
        ints<uint8_t>({2, 3}, 1, 0, 9), NdArray::scalar(1.0f),
        NdArray::scalar<uint8_t>(0), ints<uint8_t>({3, 3}, 2, 0, 9),
        NdArray::scalar(1.0f), NdArray::scalar<uint8_t>(0)},
       "X1 of shape [3, 3] does not join [2, 3] along axis 1"},
  };
  // Rows are copied because the table is const and the node is given a name, which the message
  // must then quote.
  for (Bad t : table) {
    t.node.name = "q1";
    try {
      evaluate_node(t.node, t.inputs);
      // Reached only when no exception was thrown. The failure is recorded and the loop goes on to
      // the remaining rows.
      ADD_FAILURE() << t.message;
    } catch (const Error& e) {
      // The message must hold both the node's name and its operator, as in 'q1' (QuantizeLinear),
      // besides the text about the parameter itself.
      EXPECT_THAT(e.what(), HasSubstr("'q1' (" + t.node.op + ")"));
      EXPECT_THAT(e.what(), HasSubstr(t.message));
    }
  }
}

}  // namespace
}  // namespace zorv::engine
