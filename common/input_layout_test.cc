/*
 * Pins the layout rules with literal shapes and exact message texts. Three of the tests feed
 * hand-written cases to functions that compute on shapes and layout names alone. The last one goes
 * through the disk: it saves a small float array in a temporary directory and loads it back under
 * both 4-D layouts, so the permutation, the shape check and the error text are exercised together.
 */
#include "common/input_layout.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/npy.h"
#include "common/scoped_temp_dir.h"

namespace zorv {
namespace {

using Shape = std::vector<int64_t>;

// The false rows differ in the condition they break: {1, 3, 3, 3} and {1, 1, 28, 1} have a
// channel-like second dimension too, {1, 224, 224, 5} ends in no accepted channel count and {1,
// 256, 3} is not 4-D.
TEST(InputLayoutTest, ShapeDecidesChannelLast) {
  const struct {
    Shape shape;
    bool channel_last;
  } cases[] = {
      {{1, 256, 256, 3}, true},  {{1, 96, 96, 1}, true},
      {{-1, 64, 64, 4}, true},   {{1, 3, 224, 224}, false},
      {{1, 3, 3, 3}, false},     {{1, 1, 28, 1}, false},
      {{1, 224, 224, 5}, false}, {{1, 256, 3}, false},
      {{1, -1, -1, 3}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_channel_last(c.shape), c.channel_last)
        << shape_text(c.shape);
  }
  EXPECT_EQ(layout_of_rank(4, true), "NHWC");
  EXPECT_EQ(layout_of_rank(4), "NCHW");
  // The flag matters at rank 4 alone.
  EXPECT_EQ(layout_of_rank(3, true), "NCD");
  EXPECT_EQ(channel_axis("NHWC"), 3u);
  EXPECT_EQ(channel_axis("N"), 1u);
}

TEST(InputLayoutTest, ImagesTakeTheSpatialDimensions) {
  const auto channel_last = image_extent({1, 256, 192, 3}, "NHWC");
  ASSERT_TRUE(channel_last);
  EXPECT_EQ(channel_last->height, 256);
  EXPECT_EQ(channel_last->width, 192);
  const auto channel_first = image_extent({1, 3, 256, 192}, "NCHW");
  ASSERT_TRUE(channel_first);
  EXPECT_EQ(channel_first->height, 256);
  EXPECT_EQ(channel_first->width, 192);
  EXPECT_FALSE(image_extent({1, -1, -1, 3}, "NHWC"));
  EXPECT_FALSE(image_extent({1, 3, 224}, "NCD"));
  EXPECT_EQ(runtime_shape({1, 3, 8, 6}, "NCHW"), (Shape{1, 8, 6, 3}));
  EXPECT_EQ(runtime_shape({1, 8, 6, 3}, "NHWC"), (Shape{1, 8, 6, 3}));
}

TEST(InputLayoutTest, MismatchesQuoteBothShapesAndHintAtTheLayout) {
  const struct {
    Shape given, expected;
    std::string layout, message;
  } cases[] = {
      {{1, 3, 224, 224}, {1, 224, 224, 3}, "NHWC",
       "shape [1, 3, 224, 224] does not fit [1, 224, 224, 3] (NHWC), C; it "
       "looks channel-first (NCHW): transpose it with axes (0, 2, 3, 1)"},
      {{1, 224, 224, 3}, {-1, 3, 224, 224}, "NCHW",
       "shape [1, 224, 224, 3] does not fit [-1, 3, 224, 224] (NCHW), C; it "
       "looks channel-last (NHWC): transpose it with axes (0, 3, 1, 2)"},
      {{1, 224, 224, 4}, {1, 224, 224, 3}, "NHWC",
       "shape [1, 224, 224, 4] does not fit [1, 224, 224, 3] (NHWC), C"},
      {{224, 224, 3}, {1, 224, 224, 3}, "NHWC",
       "shape [224, 224, 3] does not fit [1, 224, 224, 3] (NHWC), C"},
      {{2, 7}, {2, 8}, "", "shape [2, 7] does not fit [2, 8], C"},
  };
  // The convention "C" shows where that text lands in the message. A hint needs a turned shape
  // that fits: {1, 224, 224, 3} turned by (0, 3, 1, 2) is {1, 3, 224, 224}, whose 1 the open -1
  // accepts.
  for (const auto& c : cases) {
    EXPECT_EQ(shape_mismatch(c.given, c.expected, c.layout, "C"), c.message);
  }
}

TEST(InputLayoutTest, NpyInputsAreReadInTheModelsLayout) {
  ScopedTempDir dir;
  // Unequal dimensions 2, 1 and 3 make a wrong permutation show in the shape; the right one gives
  // {1, 1, 3, 2} with the data 0, 10, 1, 11, 2, 12.
  const NdArray nchw = NdArray::from<float>({1, 2, 1, 3}, {0, 1, 2, 10, 11, 12});
  const auto file = dir.path() / "x.npy";
  save_npy(file, nchw);

  // Channel-first: turned channel-last; channel-last: as stored.
  const NdArray turned = load_npy_input(file, "x", {1, 2, 1, 3}, "NCHW");
  EXPECT_EQ(turned, nchw.transposed({0, 2, 3, 1}));
  EXPECT_EQ(load_npy_input(file, "x", {1, 2, 1, 3}, "NHWC"), nchw);

  try {
    load_npy_input(file, "x", {1, 3, 2, 1}, "NCHW");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              file.string() +
                  ": input 'x': shape [1, 2, 1, 3] does not fit "
                  "[1, 3, 2, 1] (NCHW), the model's input in its own layout, "
                  "which .npy files hold; it looks channel-last (NHWC): "
                  "transpose it with axes (0, 3, 1, 2)");
  }
}

}  // namespace
}  // namespace zorv
