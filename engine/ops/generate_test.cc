/*
 * Compares operators that build tensors from attributes, shapes and scalars with what numpy builds
 * for the same request. A case holds a node, its inputs and a numpy snippet that sets y and may
 * read the inputs as x0, x1 and x2; expect_numpy takes the cases in batches. Bad inputs go to
 * expect_errors with a piece of the expected message. Attributes that can be judged without inputs
 * go straight to the registry's refusal. The tests share no state, so they may run in any order.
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

// The attribute chosen fixes the dtype: value_float gives float32 and value_int gives int64, while
// value keeps its tensor's own dtype. Scalar attributes give rank 0, list attributes rank 1, and
// an empty value_ints still gives an int64 tensor of shape [0].
TEST(GenerateOps, Constant) {
  const auto tensor = Constant::of(iota({2, 3}, DType::kInt32));
  expect_numpy({
      {test_node("Constant", 0, 1, 13, {{"value", tensor}}), {},
       "y = np.arange(6, dtype=np.int32).reshape(2, 3)"},
      {test_node("Constant", 0, 1, 13, {{"value_float", 2.5f}}), {},
       "y = np.array(2.5, np.float32)"},
      {test_node("Constant", 0, 1, 13, {{"value_floats", std::vector<float>{1, -2}}}),
       {}, "y = np.array([1, -2], np.float32)"},
      {test_node("Constant", 0, 1, 13, {{"value_int", int64_t{-7}}}), {},
       "y = np.array(-7, np.int64)"},
      {test_node("Constant", 0, 1, 13, {{"value_ints", Ints{}}}), {},
       "y = np.zeros(0, np.int64)"},
  });
  const Graph graph;
  // A plain string stands in for all three attributes, sparse_value included, because the expected
  // refusal depends on the attribute's name alone.
  for (const char* attr : {"sparse_value", "value_string", "value_strings"}) {
    EXPECT_EQ(Registry::builtin().refusal(
                  test_node("Constant", 0, 1, 13, {{attr, std::string("a")}}),
                  graph),
              std::string("attribute '") + attr + "' is not supported");
  }
  // Both ways of missing "exactly one" are tried: no value attribute, and two at once, where the
  // message must give the count.
  expect_errors({
      {test_node("Constant", 0, 1, 13), {}, "exactly one value attribute"},
      {test_node("Constant", 0, 1, 13,
                 {{"value_int", int64_t{1}}, {"value_float", 1.0f}}),
       {}, "2 given"},
  });
}

TEST(GenerateOps, ConstantOfShape) {
  // The input lists the output's dimensions, and the one-element value attribute supplies both
  // fill and dtype; without it the fill is float32 zero. A 0 among the dimensions gives an empty
  // tensor that keeps its dtype, and an empty list gives a scalar.
  expect_numpy({
      {test_node("ConstantOfShape", 1, 1, 9), {ints({2, 3})},
       "y = np.zeros((2, 3), np.float32)"},
      {test_node("ConstantOfShape", 1, 1, 9,
                 {{"value", Constant::of(NdArray::from<int64_t>({1}, {-4}))}}),
       {ints({3, 1, 5})}, "y = np.full((3, 1, 5), -4, np.int64)"},
      {test_node("ConstantOfShape", 1, 1, 20,
                 {{"value", Constant::of(NdArray::from<bool>({1}, {true}))}}),
       {ints({4})}, "y = np.ones(4, bool)"},
      {test_node("ConstantOfShape", 1, 1, 9,
                 {{"value", Constant::of(NdArray::from<double>({1}, {0.5}))}}),
       {ints({2, 0})}, "y = np.zeros((2, 0))"},
      {test_node("ConstantOfShape", 1, 1, 9,
                 {{"value", Constant::of(NdArray::from<int8_t>({1}, {9}))}}),
       {ints({})}, "y = np.array(9, np.int8)"},
  });
  // A dimension of -1 is an error here, not a size to be inferred. iota({2}) holds two elements,
  // so it can't serve as the fill.
  expect_errors({
      {test_node("ConstantOfShape", 1, 1, 9), {ints({2, -1})}, "negative entry"},
      {test_node("ConstantOfShape", 1, 1, 9,
                 {{"value", Constant::of(iota({2}))}}),
       {ints({2})}, "is not a single value"},
  });
}

TEST(GenerateOps, Range) {
  // All three scalars take the type of start, so limit and delta would be converted silently if
  // their literals differed; the mixed-type error case below therefore builds its inputs by hand.
  auto scalars = [](auto start, auto limit, auto delta) {
    using T = decltype(start);
    return std::vector<std::optional<NdArray>>{
        NdArray::scalar<T>(start), NdArray::scalar<T>(limit),
        NdArray::scalar<T>(delta)};
  };
  const std::string arange = "y = np.arange(x0, x1, x2, dtype=x0.dtype)";
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limit is excluded: int16 0 to 7 by 7 gives just 0, and 10 to -3 by -4 gives 10, 6, 2, -2.
  // A step away from the limit gives an empty result. For the extremes, kMin + kMax is -1 and -1 +
  // kMax is kMax - 1, still below the limit, hence three elements; going down, kMax + kMin is -1
  // and the next step would pass kMin, hence two.
  expect_numpy({
      {test_node("Range", 3, 1, 11), scalars(1.0f, 5.5f, 0.5f), arange},
      {test_node("Range", 3, 1, 11), scalars(3.0, -2.0, -0.75), arange},
      {test_node("Range", 3, 1, 11), scalars(1.0f, 0.0f, 1.0f), arange},
      {test_node("Range", 3, 1, 11), scalars(int64_t{10}, int64_t{-3}, int64_t{-4}),
       arange},
      {test_node("Range", 3, 1, 11), scalars(int32_t{-5}, int32_t{6}, int32_t{3}),
       arange},
      {test_node("Range", 3, 1, 11), scalars(int16_t{0}, int16_t{7}, int16_t{7}),
       arange},
      // Distances beyond int64_t's range, which numpy gets wrong, are
      // counted exactly.
      {test_node("Range", 3, 1, 11), scalars(kMin, kMax, kMax),
       "m = np.iinfo(np.int64)\ny = np.array([m.min, -1, m.max - 1])"},
      {test_node("Range", 3, 1, 11), scalars(kMax, kMin, kMin),
       "y = np.array([np.iinfo(np.int64).max, -1])"},
  });
  // A zero delta is refused for floats and integers alike, and so is an infinite limit, since
  // neither gives a countable length. The last case keeps start and delta int64 to show that limit
  // is held to start's type.
  expect_errors({
      {test_node("Range", 3, 1, 11), scalars(0.0f, 1.0f, 0.0f), "delta is 0"},
      {test_node("Range", 3, 1, 11), scalars(int64_t{0}, int64_t{1}, int64_t{0}),
       "delta is 0"},
      {test_node("Range", 3, 1, 11),
       scalars(0.0f, std::numeric_limits<float>::infinity(), 1.0f),
       "has no finite length"},
      {test_node("Range", 3, 1, 11),
       {NdArray::scalar<int64_t>(0), NdArray::scalar<int32_t>(3),
        NdArray::scalar<int64_t>(1)},
       "limit is int32 of shape [], not one int64"},
  });
}

TEST(GenerateOps, EyeLike) {
  std::vector<OpCase> cases;
  // For a 3x4 matrix the diagonals run from -2 to 3, so 4 and -3 are the first offsets that miss
  // it and must give all zeros, as 100 and -100 do.
  for (int64_t k : Ints{0, 1, -2, 4, -3, 100, -100}) {
    cases.push_back({test_node("EyeLike", 1, 1, 9, {{"k", k}}), {iota({3, 4})},
                     "y = np.eye(3, 4, " + std::to_string(k) + ", np.float32)"});
  }
  // The dtype attribute must win over the input's int32; the input then contributes only its
  // shape.
  for (const auto& [code, name] : std::vector<std::pair<int64_t, std::string>>{
           {7, "int64"}, {9, "bool_"}, {11, "float64"}, {2, "uint8"}, {6, "int32"}}) {
    cases.push_back({test_node("EyeLike", 1, 1, 9, {{"dtype", code}}),
                     {iota({4, 2}, DType::kInt32)},
                     "y = np.eye(4, 2, 0, np." + name + ")"});
  }
  // With no dtype attribute the output takes the input's dtype, here int64.
  cases.push_back({test_node("EyeLike", 1, 1, 9), {iota({2, 2}, DType::kInt64)},
                   "y = np.eye(2, dtype=np.int64)"});
  cases.push_back({test_node("EyeLike", 1, 1, 9, {{"dtype", int64_t{10}}}),
                   {iota({2, 3})}, "y = np.eye(2, 3, dtype=np.float16)"});
  expect_numpy(cases);
  EXPECT_EQ(Registry::builtin().refusal(
                test_node("EyeLike", 1, 1, 9, {{"dtype", int64_t{8}}}), Graph()),
            "dtype 8 is not supported");
  expect_errors({{test_node("EyeLike", 1, 1, 9), {iota({3})}, "is not 2-D"}});
}

TEST(GenerateOps, OneHot) {
  const NdArray values = NdArray::from<float>({2}, {-1, 5});
  // The range test on i has to come before negatives are shifted: with depth 4, -1 becomes 3 and
  // could no longer be told from a real 3. depth is read through reshape(-1)[0], so a scalar and a
  // one-element vector both work.
  const std::string one_hot =
      "depth = int(x1.reshape(-1)[0])\n"
      "axis = {axis}\n"
      "i = x0.astype(np.int64)\n"
      "ok = (i >= -depth) & (i < depth)\n"
      "if not {wraps}: ok &= i >= 0\n"
      "i = np.where(i < 0, i + depth, i)\n"
      "hot = (np.arange(depth) == i[..., None]) & ok[..., None]\n"
      "y = np.moveaxis(np.where(hot, x2[1], x2[0]), -1, axis)";
  // The lengths 6 and 7 are those of the placeholders {axis} and {wraps}; renaming a placeholder
  // means changing its length here too.
  auto code = [&](int64_t axis, bool wraps) {
    std::string c = one_hot;
    c.replace(c.find("{axis}"), 6, std::to_string(axis));
    c.replace(c.find("{wraps}"), 7, wraps ? "True" : "False");
    return c;
  };
  // With depth 4 and wrapping, -1 lights position 3 and -4 position 0, while 4 is out of range and
  // leaves its row all off.
  const NdArray indices = ints({2, 3}, {0, 3, -1, -4, 4, 2});
  // The axis counts in the output's rank, one more than that of the indices: for these 2-D
  // indices, -2 means axis 1 of 3.
  expect_numpy({
      {test_node("OneHot", 3, 1, 11), {indices, ints({}, {4}), values},
       code(-1, true)},
      {test_node("OneHot", 3, 1, 11, {{"axis", int64_t{0}}}),
       {indices, ints({4}), values}, code(0, true)},
      {test_node("OneHot", 3, 1, 11, {{"axis", int64_t{-2}}}),
       {indices, NdArray::scalar<float>(4.0f), ints({0, 1})}, code(1, true)},
      // Opset 9 leaves negative indices all off.
      {test_node("OneHot", 3, 1, 9), {indices, ints({}, {4}), values},
       code(-1, false)},
      {test_node("OneHot", 3, 1, 11),
       {NdArray::from<float>({3}, {1.0f, 2.0f, -3.0f}), ints({}, {3}),
        NdArray::from<bool>({2}, {false, true})},
       code(-1, true)},
  });
  // The indices are 2-D and the output 3-D, so 2 is the last valid axis and 3 the first refused.
  expect_errors({
      {test_node("OneHot", 3, 1, 11), {indices, ints({}, {0}), values},
       "depth is not a positive integer"},
      {test_node("OneHot", 3, 1, 11),
       {indices, NdArray::scalar<float>(std::nanf("")), values},
       "depth is not a positive integer"},
      {test_node("OneHot", 3, 1, 11), {indices, ints({}, {4}), iota({3})},
       "are not [off, on]"},
      {test_node("OneHot", 3, 1, 11, {{"axis", int64_t{3}}}),
       {indices, ints({}, {4}), values}, "axis 3 is out of range"},
  });
}

}  // namespace
}  // namespace zorv::engine::ops
