/*
 * Covers construction, typed and converted element access, transposition, comparison with a number
 * and the text forms of shapes. Arrays are built in memory and inspected through the public
 * interface, with expected values worked out by hand or from row-major index arithmetic.
 */
#include "common/nd_array.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(NdArrayTest, ZeroDimensionalArrayHoldsOneElement) {
  NdArray a = NdArray::scalar(0.0f);
  EXPECT_EQ(a.ndim(), 0u);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(a.dtype(), DType::kFloat32);
  EXPECT_EQ(a.at<float>(0), 0.0f);
  EXPECT_THROW(a.at<double>(0), TypeError);
}

// Each value equals its row-major index in the source, so it tells where it came from. For c = 1,
// h = 0, w = 1 the source index is (1 * 3 + 0) * 4 + 1 = 13, found at (0 * 4 + 1) * 2 + 1 = 3 in
// the result.
TEST(NdArrayTest, TransposeMovesChannelsLast) {
  std::vector<int32_t> v(2 * 3 * 4);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i);
  NdArray a = NdArray::from<int32_t>({1, 2, 3, 4}, v);
  NdArray t = a.transposed({0, 2, 3, 1});
  EXPECT_EQ(t.shape(), (std::vector<int64_t>{1, 3, 4, 2}));
  for (int c = 0; c < 2; ++c)
    for (int h = 0; h < 3; ++h)
      for (int w = 0; w < 4; ++w)
        EXPECT_EQ(t.at<int32_t>((h * 4 + w) * 2 + c), (c * 3 + h) * 4 + w);
  EXPECT_THROW(a.transposed({0, 0, 1, 2}), Error);
}

TEST(NdArrayTest, OnlyOneElementArraysCompareWithANumber) {
  EXPECT_TRUE(less_than(NdArray::scalar(-1.0f), 0));
  EXPECT_FALSE(less_than(NdArray::scalar(0.0f), 0));
  EXPECT_TRUE(less_than(NdArray::from<int8_t>({1}, {-3}), 0));
  // Half floats have no C++ type in dtype_of, so the raw bits are copied in. Shape {1, 1} also
  // shows that the element count decides, not the rank.
  NdArray half(DType::kFloat16, {1, 1});
  const uint16_t minus_one_and_a_half = 0xbe00;
  std::memcpy(half.bytes().data(), &minus_one_and_a_half, 2);
  EXPECT_EQ(half.real_at(0), -1.5);
  EXPECT_TRUE(less_than(half, 0));
  EXPECT_THROW(less_than(NdArray::from<float>({2}, {1, 2}), 0), TypeError);
  // An empty array is refused just as one with two elements is.
  EXPECT_THROW(less_than(NdArray(DType::kFloat32, {0}), 0), TypeError);
  EXPECT_THROW(less_than(NdArray::scalar(std::complex<float>(1, 0)), 0),
               TypeError);
}

TEST(NdArrayTest, RefusesNegativeAndOverflowingShapes) {
  EXPECT_THROW(NdArray(DType::kUInt8, {-1}), Error);
  // 2^80 elements of 8 bytes would wrap a 64-bit size.
  EXPECT_THROW(NdArray(DType::kFloat64, {1LL << 40, 1LL << 40}), Error);
  EXPECT_THROW(NdArray::for_overwrite(DType::kUInt8, {2, -1}), Error);
  EXPECT_THROW(NdArray::for_overwrite(DType::kFloat64, {1LL << 40, 1LL << 40}),
               Error);
  // A zero anywhere gives an empty array, once the rest would fit.
  EXPECT_EQ(NdArray(DType::kFloat32, {1LL << 60, 0}).size(), 0u);
  // The non-zero part is 4 * 2^60 = 2^62 bytes, below the limit of half the address range.
  EXPECT_EQ(NdArray::for_overwrite(DType::kFloat32, {0, 1LL << 60}).size(), 0u);
  EXPECT_EQ(NdArray::for_overwrite(DType::kInt16, {2, 3}).bytes().size(), 12u);
}

// Each form as its readers take it: messages, numpy's header, the layer
// table's cells; a scalar and a one-axis shape are where forms part.
TEST(NdArrayTest, ShapeTextInEachForm) {
  const struct {
    std::vector<int64_t> shape;
    ShapeForm form;
    std::string text;
  } cases[] = {
      {{}, ShapeForm::kList, "[]"},
      {{3}, ShapeForm::kList, "[3]"},
      {{1, -1, 8}, ShapeForm::kList, "[1, -1, 8]"},
      {{-1, 3}, ShapeForm::kOpenList, "[?, 3]"},
      {{}, ShapeForm::kTuple, "()"},
      {{3}, ShapeForm::kTuple, "(3,)"},
      {{1, 3, 224, 224}, ShapeForm::kTuple, "(1, 3, 224, 224)"},
      {{}, ShapeForm::kCross, ""},
      {{7}, ShapeForm::kCross, "7"},
      {{1, 3, 224, 224}, ShapeForm::kCross, "1x3x224x224"},
  };
  // Negative dimensions stay as numbers in kList and become "?" only in kOpenList.
  for (const auto& c : cases) {
    EXPECT_EQ(shape_text(c.shape, c.form), c.text);
  }
}

}  // namespace
}  // namespace zorv
