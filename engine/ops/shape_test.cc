/*
 * Runs the shape operators on single-node cases and compares the outputs with NumPy. A case pairs
 * a node (operator, input and output counts, opset, attributes) with its input arrays and a Python
 * snippet that computes the expected `y` from `x0`, `x1` and so on. Error cases carry a fragment
 * of the expected message in place of the snippet. The tests share no state, and much of their
 * range lies in the opset number, since it decides which attributes and inputs a kernel reads.
 */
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

TEST(ShapeOps, ReshapeAndFlatten) {
  const NdArray x = iota({2, 3, 4});
  // NumPy's reshape does not copy dimensions for 0, so the snippet substitutes them first.
  // x0.shape is indexed only where the entry is 0, so the target may have more entries than the
  // input: [0, 0, -1, 2] on [2, 3, 4] becomes [2, 3, -1, 2], and the -1 resolves to 2.
  const std::string onnx_zero =
      "s = [x0.shape[i] if v == 0 else v for i, v in enumerate(x1)]\n"
      "y = x0.reshape(s)";
  // The Flatten results are written out as plain shapes. Axis -1 on [2, 0, 4] splits into 2 · 0 =
  // 0 and 4, which also covers an input without elements.
  expect_numpy({
      {test_node("Reshape", 2, 1, 13), {x, ints({4, -1})}, "y = x0.reshape(x1)"},
      {test_node("Reshape", 2, 1, 5), {x, ints({0, 0, -1, 2})}, onnx_zero},
      {test_node("Reshape", 2, 1, 14), {x, ints({-1})}, "y = x0.reshape(-1)"},
      {test_node("Reshape", 2, 1, 13), {iota({2, 3}, DType::kInt64), ints({0, -1})},
       onnx_zero},
      // allowzero keeps a 0 as a dimension of length 0.
      {test_node("Reshape", 2, 1, 14, {{"allowzero", int64_t{1}}}),
       {iota({0, 3}), ints({3, 0})}, "y = x0.reshape(x1)"},
      // Before opset 14 the attribute does not exist: 0 copies.
      {test_node("Reshape", 2, 1, 13, {{"allowzero", int64_t{1}}}),
       {iota({2, 3}), ints({0, 3})}, "y = x0.reshape(2, 3)"},
      {test_node("Reshape", 2, 1, 14), {iota({}), ints({1, 1})},
       "y = x0.reshape(1, 1)"},
      {test_node("Flatten", 1, 1, 13), {x}, "y = x0.reshape(2, 12)"},
      {test_node("Flatten", 1, 1, 13, {{"axis", int64_t{0}}}), {x},
       "y = x0.reshape(1, 24)"},
      {test_node("Flatten", 1, 1, 13, {{"axis", int64_t{3}}}), {x},
       "y = x0.reshape(24, 1)"},
      {test_node("Flatten", 1, 1, 11, {{"axis", int64_t{-1}}}),
       {iota({2, 0, 4}, DType::kUInt8)}, "y = x0.reshape(0, 4)"},
  });
  // 24 elements do not divide by 5, so [5, -1] fails. In the allowzero case the kept 0 leaves the
  // -1 without a definite length, although input and target are both empty.
  expect_errors({
      {test_node("Reshape", 2, 1, 13), {x, ints({5, -1})}, "cannot reshape"},
      {test_node("Reshape", 2, 1, 13), {x, ints({-1, -1})}, "two -1"},
      {test_node("Reshape", 2, 1, 13), {x, ints({2, -2, 3})}, "negative entry -2"},
      {test_node("Reshape", 2, 1, 13), {iota({6}), ints({6, 0})},
       "copies dimension 1"},
      {test_node("Reshape", 2, 1, 14, {{"allowzero", int64_t{1}}}),
       {iota({0, 3}), ints({0, -1})}, "cannot reshape"},
      {test_node("Flatten", 1, 1, 13, {{"axis", int64_t{4}}}), {x},
       "axis 4 is out of range"},
  });
}

TEST(ShapeOps, SqueezeAndUnsqueeze) {
  // The axes of length 1 are 0 and 2, which are the ones {-2, 0} names, since -2 + 4 = 2.
  const NdArray x = iota({1, 3, 1, 2});
  const std::vector<int64_t> negative = {-2, 0};
  // The Unsqueeze snippets spell out axes as positions in the output: {0, -1} on a rank 2 input
  // makes rank 4, so -1 becomes 3. The Squeeze case of shape [1, 1] without axes ends as a scalar.
  expect_numpy({
      {test_node("Squeeze", 1, 1, 11), {x}, "y = np.squeeze(x0)"},
      {test_node("Squeeze", 1, 1, 11, {{"axes", negative}}), {x},
       "y = np.squeeze(x0, axis=(0, 2))"},
      {test_node("Squeeze", 2, 1, 13), {x, ints({2})},
       "y = np.squeeze(x0, axis=2)"},
      {test_node("Squeeze", 1, 1, 13), {x}, "y = np.squeeze(x0)"},
      {test_node("Squeeze", 1, 1, 13), {iota({1, 1}, DType::kBool)},
       "y = np.squeeze(x0)"},
      {test_node("Unsqueeze", 1, 1, 11, {{"axes", std::vector<int64_t>{0, -1}}}),
       {iota({3, 2})}, "y = np.expand_dims(x0, axis=(0, 3))"},
      {test_node("Unsqueeze", 2, 1, 13), {iota({3, 2}), ints({3, 1, -5})},
       "y = np.expand_dims(x0, axis=(0, 1, 3))"},
      {test_node("Unsqueeze", 2, 1, 13), {iota({}, DType::kInt64), ints({0})},
       "y = np.expand_dims(x0, 0)"},
  });
  // 0 and -4 are the same axis at rank 4, so they count as a repeat. Unsqueeze with one axis on
  // rank 4 has output rank 5, which makes 5 the first position out of range.
  expect_errors({
      {test_node("Squeeze", 2, 1, 13), {x, ints({1})},
       "cannot squeeze axis 1 of length 3"},
      {test_node("Squeeze", 2, 1, 13), {x, ints({0, -4})}, "axis -4 is repeated"},
      {test_node("Squeeze", 2, 1, 13), {x, ints({4})}, "axis 4 is out of range"},
      {test_node("Unsqueeze", 2, 1, 13), {x, ints({1, 1})}, "axis 1 is repeated"},
      {test_node("Unsqueeze", 2, 1, 13), {x, ints({5})}, "axis 5 is out of range"},
      {test_node("Unsqueeze", 1, 1, 13), {x}, "axes are missing"},
  });
}

TEST(ShapeOps, ShapeAndSize) {
  // The axis of length 0 makes Size 0 while Shape must still report every dimension.
  const NdArray x = iota({2, 3, 0, 5});
  std::vector<OpCase> cases = {
      {test_node("Shape", 1, 1, 1), {x}, "y = np.array(x0.shape, np.int64)"},
      {test_node("Shape", 1, 1, 15), {iota({})}, "y = np.zeros(0, np.int64)"},
      {test_node("Size", 1, 1, 13), {x}, "y = np.array(x0.size, np.int64)"},
      {test_node("Size", 1, 1, 13), {iota({})}, "y = np.array(1, np.int64)"},
  };
  // start and end clamp as Python slices do.
  for (auto [start, end] : std::vector<std::pair<int64_t, int64_t>>{
           {1, 3}, {-3, -1}, {-10, 10}, {3, 1}, {2, 2}, {0, -5}, {10, 12}}) {
    // The bounds are pasted into a Python slice, so NumPy settles the clamping. On rank 4, {-3,
    // -1} selects positions 1 and 2, the lengths 3 and 0, while {3, 1} and {10, 12} select
    // nothing.
    cases.push_back({test_node("Shape", 1, 1, 15,
                               {{"start", start}, {"end", end}}),
                     {x},
                     "y = np.array(x0.shape[" + std::to_string(start) + ":" +
                         std::to_string(end) + "], np.int64)"});
  }
  // Before opset 15 start and end are not read.
  cases.push_back({test_node("Shape", 1, 1, 13, {{"start", int64_t{1}}}), {x},
                   "y = np.array(x0.shape, np.int64)"});
  expect_numpy(cases);
}

TEST(ShapeOps, Expand) {
  // np.broadcast_to accepts no target smaller than the input, as in {2, 3} with {}, so the common
  // shape is worked out first. The copy turns NumPy's repeated view into an array with its own
  // elements.
  const std::string code =
      "y = np.broadcast_to(x0, np.broadcast_shapes(x0.shape, tuple(x1))).copy()";
  std::vector<OpCase> cases;
  for (auto [shape, target] : std::vector<std::pair<Shape, std::vector<int64_t>>>{
           {{3, 1}, {2, 1, 6}},     // broadcast along the last axis
           {{1, 4}, {3, 1}},        // both sides broadcast
           {{2, 1, 3}, {2, 4, 3}},  // contiguous runs repeated
           {{}, {2, 3}},
           {{2, 3}, {}},
           {{3, 1}, {3, 0}},
           {{4}, {1, 1, 4}},
       }) {
    cases.push_back({test_node("Expand", 2, 1, 13), {iota(shape), ints(target)}, code});
  }
  // These two cases use one-byte elements: the first repeats each element along a row, the second
  // repeats a whole row.
  cases.push_back({test_node("Expand", 2, 1, 8),
                   {iota({2, 1}, DType::kBool), ints({2, 3})}, code});
  cases.push_back({test_node("Expand", 2, 1, 8),
                   {iota({1, 3}, DType::kInt8), ints({2, 3})}, code});
  expect_numpy(cases);
  // 3 against 4 cannot broadcast, as neither is 1. The -1 is refused before any broadcasting is
  // tried.
  expect_errors({
      {test_node("Expand", 2, 1, 13), {iota({3}), ints({2, 4})},
       "cannot be expanded to [2, 4]"},
      {test_node("Expand", 2, 1, 13), {iota({3}), ints({-1, 3})},
       "negative entry"},
  });
}

}  // namespace
}  // namespace zorv::engine::ops
