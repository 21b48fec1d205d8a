/*
 * Checks the comparison, boolean, bitwise and Where operators on single-node cases. Most tests
 * collect OpCase entries, each a node, its inputs and a line of numpy code that computes y from
 * x0, x1 and x2, and hand the whole list to expect_numpy. The inputs come from random_values, with
 * a seed counter that moves on for every array so that the operands of a case differ. NaN, odd
 * bool bytes and error messages are checked apart from numpy, by calling run and comparing with
 * literal results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/ops/op_test_util.h"
#include "engine/registry.h"

namespace zorv::engine {
namespace {

using testing::expect_numpy;
using testing::OpCase;
using testing::random_floats;
using testing::run;
using testing::test_node;

// Random values of `shape` as `dtype`: whole numbers in [lo, hi) for the
// integer types and for float32, so that ties occur; bool is value >= 0.
NdArray random_values(DType dtype, const Shape& shape, unsigned seed,
                      float lo = -4, float hi = 4) {
  const NdArray f = random_floats(shape, seed, lo, hi);
  NdArray a(dtype, shape);
  for (size_t i = 0; i < a.size(); ++i) {
    // With the default range, floor leaves the eight values -4 to 3, few enough for Equal to meet
    // equal pairs.
    const float v = std::floor(f.at<float>(i));
    // Writes x as raw bytes at element i. The offset uses sizeof(T), so each case below must first
    // cast to a type exactly as wide as an element of `dtype`.
    auto put = [&]<typename T>(T x) {
      std::memcpy(a.bytes().data() + i * sizeof(T), &x, sizeof(T));
    };
    switch (dtype) {
      case DType::kBool:
        put(static_cast<uint8_t>(v >= 0));
        break;
      case DType::kFloat32:
        put(v);
        break;
      case DType::kFloat64:
        // Unlike float32, float64 keeps the fraction, as it takes the drawn value and not its
        // floor.
        put(static_cast<double>(f.at<float>(i)));
        break;
      case DType::kInt8:
        put(static_cast<int8_t>(v));
        break;
      case DType::kInt32:
        put(static_cast<int32_t>(v));
        break;
      case DType::kInt64:
        put(static_cast<int64_t>(v));
        break;
      case DType::kUInt8:
        // The step through int64_t matters for negative values: converting a negative float
        // straight to an unsigned type is undefined, while int64_t to unsigned wraps, so -3
        // becomes 253 here.
        put(static_cast<uint8_t>(static_cast<int64_t>(v)));
        break;
      case DType::kUInt16:
        put(static_cast<uint16_t>(static_cast<int64_t>(v)));
        break;
      case DType::kUInt64:
        put(static_cast<uint64_t>(static_cast<int64_t>(v)));
        break;
      default:
        ADD_FAILURE() << "no random " << dtype_name(dtype);
    }
  }
  return a;
}

// Covers equal shapes, a scalar on either side, one operand stretched, both stretched ({3, 1} with
// {1, 4} gives {3, 4}), differing ranks ({2, 1, 4, 1} with {3, 1, 5} gives {2, 3, 4, 5}) and an
// empty result.
const std::vector<std::pair<Shape, Shape>> kShapePairs = {
    {{2, 3, 4}, {2, 3, 4}},
    {{2, 3, 4}, {}},
    {{}, {5}},
    {{2, 3, 4, 5}, {3, 1, 1}},
    {{3, 1}, {1, 4}},
    {{2, 1, 4, 1}, {3, 1, 5}},
    {{0, 2}, {2}}};

TEST(CompareTest, MatchesNumpyOverShapesAndTypes) {
  const std::vector<std::pair<std::string, std::string>> ops = {
      {"Equal", "y = x0 == x1"},
      {"Greater", "y = x0 > x1"},
      {"Less", "y = x0 < x1"},
      {"GreaterOrEqual", "y = x0 >= x1"},
      {"LessOrEqual", "y = x0 <= x1"}};
  std::vector<OpCase> cases;
  unsigned seed = 1;
  for (const auto& [op, code] : ops) {
    for (const auto& [a, b] : kShapePairs) {
      cases.push_back({test_node(op, 2, 1, 16),
                       {random_values(DType::kFloat32, a, seed++),
                        random_values(DType::kFloat32, b, seed++)},
                       code});
    }
    // The range 0 to 4 leaves no negative values to wrap in the unsigned types.
    for (DType t : {DType::kFloat64, DType::kInt8, DType::kInt64, DType::kUInt8,
                    DType::kUInt64}) {
      cases.push_back({test_node(op, 2, 1, 13),
                       {random_values(t, {3, 4}, seed++, 0, 4),
                        random_values(t, {4}, seed++, 0, 4)},
                       code});
    }
  }
  cases.push_back({test_node("Equal", 2, 1, 11),
                   {random_values(DType::kBool, {2, 3}, seed++),
                    random_values(DType::kBool, {3}, seed++)},
                   "y = x0 == x1"});
  expect_numpy(cases, 1e-5);
}

TEST(CompareTest, NanComparesFalseAndBoolBytesAreTruthValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Paired with b, this tests NaN against NaN and 1 against NaN, so Equal must be false even for
  // NaN with itself.
  const NdArray a = NdArray::from<float>({2}, {nan, 1});
  const NdArray b = NdArray::from<float>({2}, {nan, nan});
  for (const char* op :
       {"Equal", "Greater", "Less", "GreaterOrEqual", "LessOrEqual"}) {
    EXPECT_EQ(run(test_node(op, 2, 1, 16), {a, b}),
              NdArray::from<bool>({2}, {false, false}))
        << op;
  }
  // A bool byte of 2 is true, as any nonzero byte.
  NdArray two = NdArray::from<bool>({2}, {true, false});
  // The byte is patched after construction because a bool initializer can only carry true or
  // false.
  two.bytes()[0] = std::byte{2};
  EXPECT_EQ(run(test_node("Equal", 2, 1, 11),
                {two, NdArray::from<bool>({2}, {true, false})}),
            NdArray::from<bool>({2}, {true, true}));
  // Byte 2 with byte 1 tells logical from bitwise And: 2 & 1 would be 0, yet the result must be
  // true.
  EXPECT_EQ(
      run(test_node("And", 2, 1, 7), {two, NdArray::from<bool>({}, {true})}),
      NdArray::from<bool>({2}, {true, false}));
  EXPECT_EQ(run(test_node("Not", 1, 1, 1), {two}),
            NdArray::from<bool>({2}, {false, true}));
}

TEST(LogicTest, MatchesNumpyWithBroadcasting) {
  const std::vector<std::pair<std::string, std::string>> ops = {
      {"And", "y = np.logical_and(x0, x1)"},
      {"Or", "y = np.logical_or(x0, x1)"},
      {"Xor", "y = np.logical_xor(x0, x1)"}};
  std::vector<OpCase> cases;
  unsigned seed = 100;
  for (const auto& [op, code] : ops) {
    for (const auto& [a, b] : kShapePairs) {
      cases.push_back({test_node(op, 2, 1, 7),
                       {random_values(DType::kBool, a, seed++),
                        random_values(DType::kBool, b, seed++)},
                       code});
    }
  }
  cases.push_back({test_node("Not", 1, 1, 1),
                   {random_values(DType::kBool, {3, 5}, seed++)},
                   "y = np.logical_not(x0)"});
  expect_numpy(cases, 1e-5);
}

TEST(BitwiseTest, MatchesNumpyForEachIntegerType) {
  const std::vector<std::pair<std::string, std::string>> ops = {
      {"BitwiseAnd", "y = x0 & x1"},
      {"BitwiseOr", "y = x0 | x1"},
      {"BitwiseXor", "y = x0 ^ x1"}};
  std::vector<OpCase> cases;
  unsigned seed = 200;
  // These types cover element widths of 1, 4, 2 and 8 bytes, two signed and two unsigned. The
  // range -100 to 100 fits int8, and in the unsigned types its negative values wrap and set the
  // high bits: -1 becomes 65535 in uint16.
  for (DType t :
       {DType::kInt8, DType::kInt32, DType::kUInt16, DType::kUInt64}) {
    for (const auto& [op, code] : ops) {
      cases.push_back({test_node(op, 2, 1, 18),
                       {random_values(t, {2, 3, 4}, seed++, -100, 100),
                        random_values(t, {3, 1}, seed++, -100, 100)},
                       code});
    }
    cases.push_back({test_node("BitwiseNot", 1, 1, 18),
                     {random_values(t, {7}, seed++, -100, 100)},
                     "y = ~x0"});
  }
  expect_numpy(cases, 1e-5);
}

TEST(WhereTest, BroadcastsThreeOperandsOfAnyType) {
  // Each row gives the shapes of condition, x and y. In the third, {2, 1, 4}, {3, 1} and {}
  // broadcast to {2, 3, 4}, a shape that none of the operands has.
  const std::vector<std::array<Shape, 3>> shapes = {
      {Shape{2, 3}, Shape{2, 3}, Shape{2, 3}},
      {Shape{}, Shape{4}, Shape{4}},
      {Shape{2, 1, 4}, Shape{3, 1}, Shape{}},
      {Shape{4}, Shape{2, 3, 1}, Shape{3, 4}},
      {Shape{1, 3, 1}, Shape{2, 1, 5}, Shape{5}},
      {Shape{0, 3}, Shape{3}, Shape{1}}};
  std::vector<OpCase> cases;
  unsigned seed = 300;
  // The types are chosen by kernel path as much as by meaning: they run the 1, 2, 4 and 8 byte
  // loops of Where.
  for (DType t : {DType::kFloat32, DType::kInt64, DType::kBool, DType::kInt8,
                  DType::kUInt16, DType::kFloat64}) {
    for (const auto& [c, x, y] : shapes) {
      cases.push_back(
          {test_node("Where", 3, 1, 16),
           {random_values(DType::kBool, c, seed++), random_values(t, x, seed++),
            random_values(t, y, seed++)},
           "y = np.where(x0, x1, x2)"});
    }
  }
  expect_numpy(cases, 1e-5);
}

TEST(LogicalErrorsTest, NameTheNodeAndTheValue) {
  struct Row {
    std::string op;
    std::vector<NdArray> inputs;
    std::string message;
  };
  // Each row breaks one rule and leaves the rest intact, so the expected text can come from one
  // check only. Input numbers count from 0, so for Where the values are inputs 1 and 2.
  const std::vector<Row> rows = {
      {"And",
       {NdArray(DType::kFloat32, {2}), NdArray(DType::kBool, {2})},
       "node 'And' (And): input 0 is float32, not bool"},
      {"Where",
       {NdArray(DType::kBool, {2}), NdArray(DType::kFloat32, {2}),
        NdArray(DType::kFloat64, {2})},
       "node 'Where' (Where): input 2 is float64 but input 1 is float32"},
      {"Where",
       {NdArray(DType::kInt32, {2}), NdArray(DType::kFloat32, {2}),
        NdArray(DType::kFloat32, {2})},
       "node 'Where' (Where): input 0 is int32, not bool"},
      {"Less",
       {NdArray(DType::kBool, {2}), NdArray(DType::kBool, {2})},
       "node 'Less' (Less): element type bool is not supported"},
      {"BitwiseAnd",
       {NdArray(DType::kFloat32, {2}), NdArray(DType::kFloat32, {2})},
       "node 'BitwiseAnd' (BitwiseAnd): element type float32 is not supported"},
      {"Equal",
       {NdArray(DType::kInt32, {3}), NdArray(DType::kInt32, {2})},
       "node 'Equal' (Equal): shapes [3], [2] do not broadcast"},
  };
  for (const Row& row : rows) {
    try {
      run(test_node(row.op, row.inputs.size(), 1, 18), row.inputs);
      // Reached only if run returns without throwing.
      ADD_FAILURE() << row.message << ": no error";
    } catch (const Error& e) {
      // The whole message must match, so a change of wording in the kernels or their helpers has
      // to be repeated in the rows.
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

}  // namespace
}  // namespace zorv::engine
