/*
 * Checks the operators that move, join, cut or repeat elements by comparing a node's result with a
 * NumPy expression run on the same inputs. A case for expect_numpy holds a node, its input arrays
 * and Python code, in which x0, x1 and so on are the inputs in order and y is the expected output
 * or list of outputs. A case for expect_errors ends instead with a piece of the error text that
 * must appear. In test_node the numbers after the operator are the input count, the output count
 * and the opset, so the same operator can be tested under older rules. Each test runs its valid
 * cases first and its failing ones after.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "engine/ops/op_test_util.h"

namespace zorv::engine::ops {
namespace {

using testing::ErrorCase;
using testing::expect_errors;
using testing::expect_numpy;
using testing::ints;
using testing::iota;
using testing::OpCase;
using testing::test_node;

using Ints = std::vector<int64_t>;
// The int64 extremes serve as open-ended slice bounds, as steps and as diagonals, where plain
// index arithmetic such as start + step or -step would overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Without perm the axes are reversed, and a scalar comes back as it is. The shapes have unequal
// lengths, so a wrong axis order shows in the output shape: {2, 3, 17, 19} under {0, 2, 3, 1}
// becomes {2, 17, 19, 3}. The {2, 0, 3} case has no elements but must still give shape {3, 2, 0}.
TEST(MovementOps, Transpose) {
  expect_numpy({
      {test_node("Transpose", 1, 1, 13), {iota({2, 3, 4})}, "y = x0.T"},
      {test_node("Transpose", 1, 1, 13, {{"perm", Ints{0, 2, 3, 1}}}),
       {iota({2, 3, 17, 19})}, "y = x0.transpose(0, 2, 3, 1)"},
      {test_node("Transpose", 1, 1, 1, {{"perm", Ints{1, 0, 2}}}),
       {iota({5, 1, 3}, DType::kInt64)}, "y = x0.transpose(1, 0, 2)"},
      {test_node("Transpose", 1, 1, 13, {{"perm", Ints{2, 0, 1}}}),
       {iota({2, 0, 3}, DType::kBool)}, "y = x0.transpose(2, 0, 1)"},
      {test_node("Transpose", 1, 1, 13), {iota({})}, "y = x0"},
  });
  // {0, 0} names axis 0 twice. {1, 0} is a proper permutation, but of two axes, while the input
  // has one.
  expect_errors({
      {test_node("Transpose", 1, 1, 13, {{"perm", Ints{0, 0}}}), {iota({2, 2})},
       "is not a permutation"},
      {test_node("Transpose", 1, 1, 13, {{"perm", Ints{1, 0}}}), {iota({2})},
       "does not fit input of shape [2]"},
  });
}

TEST(MovementOps, Concat) {
  // The three arrays differ only in axis 1, so they can be joined there alone: 3 + 1 + 0 gives
  // length 4, with e adding no elements.
  const NdArray a = iota({2, 3, 4}), b = iota({2, 1, 4}), e = iota({2, 0, 4});
  expect_numpy({
      {test_node("Concat", 3, 1, 13, {{"axis", int64_t{1}}}), {a, b, e},
       "y = np.concatenate((x0, x1, x2), axis=1)"},
      {test_node("Concat", 2, 1, 13, {{"axis", int64_t{-1}}}), {a, a},
       "y = np.concatenate((x0, x1), axis=-1)"},
      {test_node("Concat", 2, 1, 4, {{"axis", int64_t{0}}}), {a, iota({1, 3, 4})},
       "y = np.concatenate((x0, x1), axis=0)"},
      // Before opset 4 the axis defaults to 1.
      {test_node("Concat", 2, 1, 1), {a, b}, "y = np.concatenate((x0, x1), axis=1)"},
      {test_node("Concat", 1, 1, 13, {{"axis", int64_t{0}}}),
       {iota({3}, DType::kInt64)}, "y = x0"},
      {test_node("Concat", 2, 1, 13, {{"axis", int64_t{0}}}),
       {iota({0}, DType::kInt64), iota({2}, DType::kInt64)},
       "y = np.concatenate((x0, x1))"},
      // A 1-D empty placeholder beside inputs of another rank adds nothing.
      {test_node("Concat", 3, 1, 13, {{"axis", int64_t{0}}}),
       {iota({0}), iota({2, 2}), iota({1, 2})},
       "y = np.concatenate((x1, x2))"},
      {test_node("Concat", 2, 1, 13, {{"axis", int64_t{2}}}),
       {iota({2, 0, 1}, DType::kBool), iota({2, 0, 3}, DType::kBool)},
       "y = np.concatenate((x0, x1), axis=2)"},
  });
  // Lengths may differ only along the joined axis: {3, 1, 4} fails against {2, 3, 4} on axis 1
  // because axis 0 is 3 and not 2. The last case leaves out axis at opset 13, where the opset 1
  // default no longer applies.
  expect_errors({
      {test_node("Concat", 2, 1, 13, {{"axis", int64_t{1}}}), {a, iota({3, 1, 4})},
       "input of shape [3, 1, 4]"},
      {test_node("Concat", 2, 1, 13, {{"axis", int64_t{0}}}),
       {a, iota({2, 3, 4}, DType::kInt64)}, "cannot join int64"},
      {test_node("Concat", 2, 1, 13, {{"axis", int64_t{3}}}), {a, a},
       "axis 3 is out of range"},
      {test_node("Concat", 2, 1, 13), {a, a}, "attribute 'axis' is missing"},
  });
}

TEST(MovementOps, Split) {
  const NdArray x = iota({4, 6});
  const std::string by_lengths =
      "y = np.split(x0, np.cumsum(x1)[:-1], axis={})";
  // np.split takes cut points while Split takes piece lengths, so the expected code lists running
  // sums: lengths {1, 0, 5} are cuts at 1 and 1, with an empty middle piece. Lengths come from the
  // second input or the split attribute, depending on the opset; without them the axis is shared
  // among the outputs. With num_outputs the piece length is rounded up: 6 into 4 gives 2, 2, 2, 0.
  expect_numpy({
      {test_node("Split", 1, 3, 13, {{"axis", int64_t{1}}}), {x},
       "y = np.split(x0, 3, axis=1)"},
      {test_node("Split", 2, 3, 13, {{"axis", int64_t{-1}}}), {x, ints({1, 0, 5})},
       "y = np.split(x0, [1, 1], axis=1)"},
      {test_node("Split", 1, 2, 11, {{"split", Ints{3, 1}}}), {x},
       "y = np.split(x0, [3])"},
      {test_node("Split", 1, 2, 2, {{"split", Ints{1, 3}}}),
       {iota({4, 6}, DType::kInt8)}, "y = np.split(x0, [1])"},
      {test_node("Split", 2, 2, 1), {x, ints({2, 2})}, "y = np.split(x0, 2)"},
      // num_outputs leaves a shorter last piece.
      {test_node("Split", 1, 4, 18, {{"axis", int64_t{1}}, {"num_outputs", int64_t{4}}}),
       {x}, "y = np.split(x0, [2, 4, 6], axis=1)"},
      {test_node("Split", 1, 3, 18, {{"num_outputs", int64_t{3}}}), {x},
       "y = np.split(x0, [2, 4])"},
      {test_node("Split", 1, 2, 18), {x}, "y = np.split(x0, 2)"},
  });
  // Lengths {5, -1} add up to 4, the axis length, so a check of the sum alone would let them
  // through. In the last case an axis of length 2 in 4 pieces rounds up to 1 each, and three such
  // pieces already pass the end, leaving -1 for the fourth.
  expect_errors({
      {test_node("Split", 1, 4, 13, {{"axis", int64_t{1}}}), {x},
       "cannot be cut into 4 equal pieces"},
      {test_node("Split", 2, 2, 13), {x, ints({1, 2})},
       "does not cut an axis of length 4"},
      {test_node("Split", 2, 2, 13), {x, ints({5, -1})}, "negative length"},
      {test_node("Split", 1, 3, 18, {{"num_outputs", int64_t{2}}}), {x},
       "num_outputs 2 but 3 outputs"},
      {test_node("Split", 1, 4, 18, {{"axis", int64_t{1}}, {"num_outputs", int64_t{4}}}),
       {iota({2, 2})}, "cannot be cut into 4 pieces"},
  });
}

TEST(MovementOps, Slice) {
  // The axes have different lengths, so a slice applied to the wrong axis changes the output shape
  // or values.
  const NdArray x = iota({5, 6, 7});
  // Builds one Python slice per listed axis from the four index inputs; axes not listed keep
  // slice(None) and pass through whole.
  const std::string python_slices =
      "sl = [slice(None)] * x0.ndim\n"
      "for s, e, a, st in zip(x1, x2, x3, x4):\n"
      "    sl[a] = slice(int(s), int(e), int(st))\n"
      "y = x0[tuple(sl)]";
  std::vector<OpCase> cases;
  // starts, ends, axes, steps: where ONNX's clamping agrees with Python's.
  struct Args {
    // Parallel lists: entry i of each describes the slice of one axis.
    Ints starts, ends, axes, steps;
  };
  // With starts {4, 5}, ends {0, -7} and steps {-2, -3}, axis 0 gives 4, 2, since end 0 is
  // excluded. On axis 1, of length 6, -7 lies before the first element, so the slice gives 5, 2.
  // Steps of kMax and kMin select just the start index, and moving on from it must not overflow.
  for (const auto& [s, e, a, st] : std::vector<Args>{
           {{1}, {3}, {0}, {1}},
           {{0, 2}, {kMax, -1}, {1, 2}, {1, 2}},
           {{-1}, {kMin}, {2}, {-1}},             // reversed
           {{4, 5}, {0, -7}, {0, 1}, {-2, -3}},
           {{10}, {20}, {1}, {1}},                // empty
           {{2}, {2}, {0}, {1}},
           {{-100}, {100}, {-1}, {3}},
           {{100}, {-100}, {0}, {-1}},
           {{1}, {5}, {1}, {kMax}},
           {{3}, {0}, {1}, {kMin}},
           {{0, 0, 0}, {5, 6, 7}, {0, 1, 2}, {1, 1, 1}},  // the whole input
           {{1, 1}, {4, 5}, {2, 1}, {1, 1}},              // contiguous rows
       }) {
    cases.push_back({test_node("Slice", 5, 1, 13),
                     {x, ints(s), ints(e), ints(a), ints(st)}, python_slices});
  }
  // With three inputs the axes default to the leading ones and the steps to 1. Start -3 on axis 1,
  // of length 6, means 3.
  cases.push_back({test_node("Slice", 3, 1, 13), {x, ints({1, -3}), ints({3, kMax})},
                   "y = x0[1:3, -3:]"});
  // Index inputs may be int32 as well as int64. Start -2 on length 4 means 2, and end 100 is
  // clamped to 4.
  cases.push_back({test_node("Slice", 4, 1, 10),
                   {iota({4, 3}, DType::kInt64), NdArray::from<int32_t>({1}, {-2}),
                    NdArray::from<int32_t>({1}, {100}),
                    NdArray::from<int32_t>({1}, {0})},
                   "y = x0[-2:]"});
  // A negative-step start before the first element clamps to it; a Python
  // slice would be empty.
  cases.push_back({test_node("Slice", 5, 1, 13),
                   {x, ints({-100}), ints({kMin}), ints({0}), ints({-1})},
                   "y = x0[0::-1]"});
  // At opset 9 the bounds are attributes and not inputs. End -1 on length 5 stops before index 4,
  // and 1000 is clamped to 7.
  cases.push_back({test_node("Slice", 1, 1, 9,
                             {{"starts", Ints{0, 1}}, {"ends", Ints{-1, 1000}},
                              {"axes", Ints{0, 2}}}),
                   {x}, "y = x0[0:-1, :, 1:]"});
  cases.push_back({test_node("Slice", 1, 1, 1,
                             {{"starts", Ints{1}}, {"ends", Ints{2}}}),
                   {iota({3, 2}, DType::kBool)}, "y = x0[1:2]"});
  expect_numpy(cases);
  // On a rank 3 input axis -2 is axis 1, so {1, -2} is a repeat that shows only after negative
  // axes are brought into range; the error quotes the axis as written. iota gives float32 unless
  // told otherwise, which makes it a wrong type for starts.
  expect_errors({
      {test_node("Slice", 5, 1, 13), {x, ints({0}), ints({1}), ints({0}), ints({0})},
       "step of axis 0 is 0"},
      {test_node("Slice", 4, 1, 13), {x, ints({0, 0}), ints({1, 1}), ints({1, -2})},
       "axis -2 is repeated"},
      {test_node("Slice", 4, 1, 13), {x, ints({0}), ints({1}), ints({3})},
       "axis 3 is out of range"},
      {test_node("Slice", 3, 1, 13), {x, ints({0}), ints({1, 2})}, "differ in length"},
      {test_node("Slice", 3, 1, 13), {x, iota({1}), ints({1})}, "starts is float32"},
  });
}

TEST(MovementOps, Tile) {
  std::vector<OpCase> cases;
  // Repeats hold one count per axis. The pairs cover copying on outer, inner and middle axes, a
  // zero count that empties the output ({2, 3} by {0, 2} gives {0, 6}), a scalar with no counts,
  // and a plain copy.
  for (const auto& [shape, repeats] : std::vector<std::pair<Shape, Ints>>{
           {{2, 3}, {2, 2}}, {{2, 3}, {1, 3}}, {{2, 3}, {3, 1}},
           {{2, 1, 3}, {1, 4, 1}}, {{2, 3}, {0, 2}}, {{}, {}}, {{4}, {1}}}) {
    cases.push_back({test_node("Tile", 2, 1, 13), {iota(shape), ints(repeats)},
                     "y = np.tile(x0, x1)"});
  }
  cases.push_back({test_node("Tile", 2, 1, 6),
                   {iota({2, 2}, DType::kBool), ints({2, 1})}, "y = np.tile(x0, x1)"});
  expect_numpy(cases);
  // np.tile would take {2} for a 2-D input by adding a leading 1, but the operator wants one count
  // per axis, so this must fail.
  expect_errors({
      {test_node("Tile", 2, 1, 13), {iota({2, 3}), ints({2})}, "do not fit input"},
      {test_node("Tile", 2, 1, 13), {iota({2, 3}), ints({2, -1})}, "negative entry"},
  });
}

TEST(MovementOps, DepthToSpaceAndSpaceToDepth) {
  // With block size 2 the 8 channels become 2, and the 2 × 3 plane becomes 4 × 6.
  const NdArray x = iota({2, 8, 2, 3});
  // The block position is the slow part of the channel index: channel 5 is row offset 1, column
  // offset 0, output channel 1, since (1 * 2 + 0) * 2 + 1 = 5.
  const std::string dcr =
      "n, c, h, w = x0.shape; b = 2\n"
      "t = x0.reshape(n, b, b, c // 4, h, w).transpose(0, 3, 4, 1, 5, 2)\n"
      "y = t.reshape(n, c // 4, h * b, w * b)";
  // Here the output channel is the slow part: channel 5 is output channel 1, row offset 0, column
  // offset 1, since 1 * 4 + 0 * 2 + 1 = 5. The same input thus tells the two modes apart.
  const std::string crd =
      "n, c, h, w = x0.shape; b = 2\n"
      "t = x0.reshape(n, c // 4, b, b, h, w).transpose(0, 1, 4, 2, 5, 3)\n"
      "y = t.reshape(n, c // 4, h * b, w * b)";
  // The inverse of the DCR layout: the offsets within a block move in front of the channel, so {2,
  // 3, 4, 6} becomes {2, 12, 2, 3}.
  const std::string s2d =
      "n, c, h, w = x0.shape; b = 2\n"
      "t = x0.reshape(n, c, h // b, b, w // b, b).transpose(0, 3, 5, 1, 2, 4)\n"
      "y = t.reshape(n, c * b * b, h // b, w // b)";
  const std::map<std::string, AttrValue> b2 = {{"blocksize", int64_t{2}}};
  // Adds the mode to a copy, so b2 keeps holding the block size alone for the cases without a
  // mode.
  auto with_mode = [&](const std::string& mode) {
    auto attrs = b2;
    attrs["mode"] = mode;
    return attrs;
  };
  expect_numpy({
      {test_node("DepthToSpace", 1, 1, 13, b2), {x}, dcr},
      {test_node("DepthToSpace", 1, 1, 13, with_mode("DCR")), {x}, dcr},
      {test_node("DepthToSpace", 1, 1, 13, with_mode("CRD")), {x}, crd},
      // The mode attribute arrived in opset 11.
      {test_node("DepthToSpace", 1, 1, 1, with_mode("CRD")), {x}, dcr},
      {test_node("SpaceToDepth", 1, 1, 13, b2), {iota({2, 3, 4, 6})}, s2d},
      {test_node("SpaceToDepth", 1, 1, 1, b2), {iota({1, 2, 2, 2}, DType::kInt64)},
       s2d},
  });
  // An unknown mode is reported as text by the registry for the node alone, with an empty graph
  // and no input data, so it is not among the expect_errors cases.
  const Graph graph;
  EXPECT_EQ(Registry::builtin().refusal(
                test_node("DepthToSpace", 1, 1, 13, with_mode("XYZ")), graph),
            "mode 'XYZ' is not supported");
  // 6 channels do not divide by 2 * 2, and a height of 3 does not divide by 2. A missing blocksize
  // reads as 0.
  expect_errors({
      {test_node("DepthToSpace", 1, 1, 13, b2), {iota({1, 6, 2, 2})},
       "channels 6 are not a multiple of 4"},
      {test_node("DepthToSpace", 1, 1, 13), {x}, "blocksize 0 is not positive"},
      {test_node("SpaceToDepth", 1, 1, 13, b2), {iota({1, 1, 3, 4})},
       "not divisible into blocks of 2"},
      {test_node("SpaceToDepth", 1, 1, 13, b2), {iota({4, 4})}, "is not 4-D"},
  });
}

TEST(MovementOps, Trilu) {
  std::vector<OpCase> cases;
  // The matrices are 3 × 5, so a diagonal beyond ±5 already keeps everything or nothing. The
  // expected code can therefore clamp k to ±10 without changing the answer, while the kernel still
  // receives kMax and kMin unclamped.
  for (int64_t k : Ints{0, 1, -1, 3, -4, 100, -100, kMax, kMin}) {
    for (int64_t upper : {0, 1}) {
      cases.push_back({test_node("Trilu", 2, 1, 14, {{"upper", upper}}),
                       {iota({2, 3, 5}), ints({}, {k})},
                       std::string(upper ? "y = np.triu" : "y = np.tril") +
                           "(x0, max(min(int(x1), 10), -10))"});
    }
  }
  // With neither k nor upper given, the main diagonal and the upper triangle are the defaults.
  cases.push_back({test_node("Trilu", 1, 1, 14), {iota({4, 2}, DType::kBool)},
                   "y = np.triu(x0)"});
  cases.push_back({test_node("Trilu", 1, 1, 14, {{"upper", int64_t{0}}}),
                   {iota({3, 0, 2}, DType::kInt64)}, "y = np.tril(x0)"});
  expect_numpy(cases);
  expect_errors({
      {test_node("Trilu", 1, 1, 14), {iota({3})}, "is not a matrix"},
      {test_node("Trilu", 2, 1, 14), {iota({3, 3}), ints({1, 2})},
       "is not a single value"},
  });
}

TEST(MovementOps, ReverseSequence) {
  // Starts from a copy, so elements past a sequence's length stay where they were. {b} is filled
  // in by with_axis.
  const std::string code =
      "y = x0.copy()\n"
      "b_axis = {b}\n"
      "for b, n in enumerate(x1):\n"
      "    if b_axis == 1: y[:n, b] = x0[:n, b][::-1]\n"
      "    else: y[b, :n] = x0[b, :n][::-1]";
  auto with_axis = [&](int b) {
    std::string c = code;
    c.replace(c.find("{b}"), 3, std::to_string(b));
    return c;
  };
  // By default time is axis 0 and batch axis 1. Lengths {4, 0, 2} reverse column 0 fully, leave
  // column 1 alone and swap the first two rows of column 2.
  expect_numpy({
      {test_node("ReverseSequence", 2, 1, 10), {iota({4, 3, 2}), ints({4, 0, 2})},
       with_axis(1)},
      {test_node("ReverseSequence", 2, 1, 10,
                 {{"batch_axis", int64_t{0}}, {"time_axis", int64_t{1}}}),
       {iota({3, 4}, DType::kInt64), ints({1, 2, 3})}, with_axis(0)},
  });
  // The input has 4 time steps and a batch of 3, so a length of 5 or a list of two lengths is
  // refused.
  expect_errors({
      {test_node("ReverseSequence", 2, 1, 10), {iota({4, 3}), ints({5, 1, 1})},
       "sequence length 5 is outside [0, 4]"},
      {test_node("ReverseSequence", 2, 1, 10), {iota({4, 3}), ints({1, 1})},
       "does not fit batch of 3"},
      {test_node("ReverseSequence", 2, 1, 10, {{"batch_axis", int64_t{2}}}),
       {iota({4, 3, 2}), ints({1, 1, 1})}, "batch_axis 2 and time_axis 0"},
  });
}

}  // namespace
}  // namespace zorv::engine::ops
