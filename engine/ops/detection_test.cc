/*
 * Checks the NonMaxSuppression, RoiAlign and GridSample kernels against torch and torchvision, and
 * against small results worked out by hand. The comparison tests turn a table of settings into
 * OpCase entries, each holding a node, its inputs and a Python program that computes y from x0, x1
 * and so on, and pass the list to expect_numpy. The hand-worked tests run evaluate_node directly
 * and compare with arrays_near, because ties, NaN and extreme locations need exactly chosen
 * inputs. The last two tests cover failure: messages raised while a node is evaluated, and
 * refusals the registry gives from the node's attributes without running a kernel.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ops/op_test_util.h"
#include "engine/registry.h"

namespace zorv::engine {
namespace {

using testing::arrays_near;
using testing::ErrorCase;
using testing::expect_errors;
using testing::expect_numpy;
using testing::floats;
using testing::OpCase;
using testing::random_floats;
using testing::test_node;

// The explicit template argument fixes the tensor's element type, so a literal such as 10 at a
// call site still becomes an int64 input and 0.5f a float32 one.
NdArray scalar_i(int64_t v) { return NdArray::scalar<int64_t>(v); }
NdArray scalar_f(float v) { return NdArray::scalar<float>(v); }

// Greedy selection per batch and class by torchvision's nms, which
// suppresses above the threshold as the operator does. x0: boxes, x1:
// scores; center, limit, iou and thr (None for no score threshold) come
// from the case.
const char kTorchNms[] = R"(import torch, torchvision
def nms(boxes, scores, center, limit, iou, thr):
    out = []
    for b in range(boxes.shape[0]):
        bx = boxes[b].astype(np.float32)
        if center:
            c, s = bx[:, :2], bx[:, 2:] / 2
            bx = np.concatenate([c - s, c + s], 1)[:, [1, 0, 3, 2]]
        lo, hi = np.minimum(bx[:, :2], bx[:, 2:]), np.maximum(bx[:, :2], bx[:, 2:])
        xy = torch.from_numpy(np.concatenate([lo[:, ::-1], hi[:, ::-1]], 1).copy())
        for k in range(scores.shape[1]):
            s = scores[b, k]
            idx = np.arange(len(s)) if thr is None else np.nonzero(s > thr)[0]
            keep = torchvision.ops.nms(xy[idx], torch.from_numpy(s[idx]), iou).numpy()
            for i in idx[keep][:limit]:
                out.append([b, k, i])
    return np.array(out, np.int64).reshape(-1, 3)
)";

TEST(NonMaxSuppression, MatchesGreedySelection) {
  // Boxes spread so that some overlap: corners (y1, x1, y2, x2) in [0, 4),
  // given in either diagonal order; scores distinct, so the order is known.
  const NdArray boxes = random_floats({2, 12, 4}, 1, 0, 4);
  // Here a row is a centre and a size rather than two corners. The lower bound of 0.5 keeps widths
  // and heights positive, so each box has an area.
  const NdArray centers = random_floats({1, 10, 4}, 2, 0.5, 3);
  const NdArray scores = random_floats({2, 3, 12}, 3, 0, 1);
  // One batch and one class with ten scores, to pair with the ten boxes of centers; the other
  // scores array has twelve per class and would not fit.
  const NdArray scores1 = random_floats({1, 1, 10}, 4, 0, 1);
  // The array members are references, so the arrays above must outlive the table. An empty thr
  // means that the operator gets no score threshold input and the Python side gets None.
  struct Case {
    const NdArray& boxes;
    const NdArray& scores;
    int64_t center, limit;
    float iou;
    std::optional<float> thr;
    int opset;
  };
  // A limit of 100 exceeds the twelve boxes and so never cuts the result, while 3 and 1 do. An IoU
  // can't exceed 1, so in the row with 1.0 nothing is suppressed and the score threshold of 0.9
  // alone decides. The last row is the one that reads boxes as centre and size.
  const std::vector<Case> table = {
      {boxes, scores, 0, 100, 0.5f, std::nullopt, 11},
      {boxes, scores, 0, 3, 0.3f, 0.4f, 11},
      {boxes, scores, 0, 1, 0.0f, std::nullopt, 10},
      {boxes, scores, 0, 100, 1.0f, 0.9f, 11},
      {centers, scores1, 1, 5, 0.2f, 0.1f, 11},
  };
  std::vector<OpCase> cases;
  for (const Case& c : table) {
    // The value is pasted into Python source as text, and to_string writes six decimals: 0.4f
    // becomes 0.400000.
    const std::string thr = c.thr ? std::to_string(*c.thr) : "None";
    cases.push_back(
        {test_node("NonMaxSuppression", 5, 1, c.opset,
                   {{"center_point_box", c.center}}),
         {c.boxes, c.scores, scalar_i(c.limit), scalar_f(c.iou),
          c.thr ? std::optional<NdArray>(scalar_f(*c.thr)) : std::nullopt},
         std::string(kTorchNms) + "y = nms(x0, x1, " +
             std::to_string(c.center) + ", " + std::to_string(c.limit) +
             ", " + std::to_string(c.iou) + ", " + thr + ")"});
  }
  expect_numpy(cases);
}

TEST(NonMaxSuppression, TiesAndDegenerateBoxes) {
  // Equal scores choose the lower index (box 1 then falls to box 0); boxes
  // of no area suppress nothing; a score equal to the threshold is dropped.
  const NdArray boxes = floats({1, 4, 4}, {0, 0, 1, 1,  //
                                           0, 0, 1, 1,  //
                                           0, 0, 0, 1,  //
                                           0, 0, 0, 1});
  // The two boxes without area have the highest score, so they are visited first. They would
  // remove boxes 0 and 1 from the result if an empty box could suppress.
  const NdArray scores = floats({1, 1, 4}, {0.5f, 0.5f, 0.9f, 0.9f});
  const Node node = test_node("NonMaxSuppression", 5, 1, 11);
  std::vector<NdArray> got =
      evaluate_node(node, {boxes, scores, scalar_i(10), scalar_f(0.5f),
                           std::nullopt});
  // A row is batch, class, box, in order of selection: 2 and 3 at score 0.9, then 0. Box 1 equals
  // box 0, so their IoU is 1, above 0.5, and it is dropped.
  EXPECT_TRUE(arrays_near(
      got[0], testing::ints({3, 3}, {0, 0, 2, 0, 0, 3, 0, 0, 0})));
  // With a score threshold of 0.5, boxes 0 and 1 score exactly the threshold and must both go,
  // which leaves the two rows at 0.9.
  got = evaluate_node(node, {boxes, scores, scalar_i(10), scalar_f(0.5f),
                             scalar_f(0.5f)});
  EXPECT_TRUE(arrays_near(got[0], testing::ints({2, 3}, {0, 0, 2, 0, 0, 3})));
  // Without max_output_boxes_per_class nothing is selected.
  got = evaluate_node(node, {boxes, scores, std::nullopt, std::nullopt,
                             std::nullopt});
  // An empty selection still has three columns, so the expected shape is {0, 3}.
  EXPECT_TRUE(arrays_near(got[0], testing::ints({0, 3}, {})));
}

// torchvision's roi_align: aligned is the half-pixel shift.
const char kTorchRoiAlign[] = R"(import torch, torchvision
def roi(x, rois, idx, oh, ow, scale, ratio, aligned):
    r = np.concatenate([idx[:, None].astype(x.dtype), rois], 1)
    return torchvision.ops.roi_align(torch.from_numpy(x), torch.from_numpy(r), (oh, ow), scale, ratio, aligned).numpy()
)";

TEST(RoiAlign, MatchesTorchvision) {
  const NdArray x = random_floats({2, 3, 10, 12}, 5, -2, 2);
  // Regions partly outside the map, one thinner than an element, one
  // reversed.
  const NdArray rois = floats(
      {5, 4}, {0, 0, 9, 9, 2.5f, 1.2f, 7.7f, 8.1f, -3, -2, 4, 3, 5, 5, 5.4f,
               5.2f, 10, 11, 14, 16});
  // The batch indices alternate, so a kernel that took regions from the batch in sequence would
  // not pass.
  const NdArray idx = testing::ints({1, 0, 1, 0, 1});
  // These corners are in the coordinates of a larger image. The spatial scale of 0.25 maps the
  // second region, 8, 4, 20, 16, to 2, 1, 5, 4 on the 10 by 12 map.
  const NdArray rois_scaled = floats({2, 4}, {0, 0, 30, 40, 8, 4, 20, 16});
  const NdArray idx2 = testing::ints({0, 1});
  struct Case {
    const NdArray& rois;
    const NdArray& idx;
    int64_t oh, ow;
    float scale;
    int64_t ratio;
    int opset;
    std::string ctm;
  };
  // A ratio of 0 lets the number of samples follow the size of the region, and a positive ratio
  // fixes it per output cell. Output heights and widths differ in most rows, so that swapping them
  // would show.
  const std::vector<Case> table = {
      {rois, idx, 3, 4, 1.0f, 0, 16, "half_pixel"},
      {rois, idx, 2, 2, 1.0f, 2, 16, "half_pixel"},
      {rois, idx, 3, 4, 1.0f, 0, 10, ""},
      {rois, idx, 1, 5, 1.0f, 3, 16, "output_half_pixel"},
      {rois_scaled, idx2, 4, 3, 0.25f, 0, 16, "half_pixel"},
      {rois_scaled, idx2, 4, 3, 0.25f, 1, 10, ""},
  };
  std::vector<OpCase> cases;
  for (const Case& c : table) {
    std::map<std::string, AttrValue> attrs = {{"output_height", c.oh},
                                              {"output_width", c.ow},
                                              {"spatial_scale", c.scale},
                                              {"sampling_ratio", c.ratio}};
    // An empty ctm leaves the attribute off the node, since RoiAlign has
    // coordinate_transformation_mode only from opset 16.
    if (!c.ctm.empty()) attrs["coordinate_transformation_mode"] = c.ctm;
    // Just half_pixel at opset 16 shifts the region by half an element. Both output_half_pixel and
    // the opset 10 form compare with aligned set to False.
    const bool aligned = c.opset >= 16 && c.ctm == "half_pixel";
    cases.push_back({test_node("RoiAlign", 3, 1, c.opset, attrs),
                     {x, c.rois, c.idx},
                     std::string(kTorchRoiAlign) + "y = roi(x0, x1, x2, " +
                         std::to_string(c.oh) + ", " + std::to_string(c.ow) +
                         ", " + std::to_string(c.scale) + ", " +
                         std::to_string(c.ratio) + ", " +
                         (aligned ? "True" : "False") + ")"});
  }
  expect_numpy(cases, 1e-5);
}

TEST(RoiAlign, MaxTakesLargestWeightedCorner) {
  // One sample midway between four elements: each corner weighs 1/4, so
  // max mode gives 4/4 where avg mode gives the interpolated 2.5.
  const NdArray x = floats({1, 1, 2, 2}, {1, 2, 3, 4});
  // The half-pixel shift moves this region from 0..2 to -0.5..1.5 on both axes. The output is one
  // cell with one sample, which lands at 0.5, 0.5, halfway between the four elements.
  const NdArray rois = floats({1, 4}, {0, 0, 2, 2});
  const NdArray idx = testing::ints({0});
  for (const auto& [mode, want] :
       std::vector<std::pair<std::string, float>>{{"max", 1.0f},
                                                  {"avg", 2.5f}}) {
    const Node node = test_node("RoiAlign", 3, 1, 16,
                                {{"mode", mode}, {"sampling_ratio", int64_t{1}}});
    const std::vector<NdArray> got = evaluate_node(node, {x, rois, idx});
    EXPECT_TRUE(arrays_near(got[0], floats({1, 1, 1, 1}, {want}))) << mode;
  }
}

TEST(GridSample, MatchesTorch) {
  const NdArray x = random_floats({2, 3, 5, 6}, 6, -1, 1);
  // Locations reaching past the input on every side, to exercise padding.
  const NdArray grid = random_floats({2, 4, 7, 2}, 7, -1.6f, 1.6f);
  // A float64 input one element high covers the second element type and an axis of size 1; its
  // grid has points inside the input and far outside it.
  const NdArray x64 = NdArray::from<double>({1, 1, 1, 3}, {1, 2, 4});
  const NdArray grid64 =
      NdArray::from<double>({1, 1, 3, 2}, {-1, 0, 0.3, 0.9, 2.5, -3.5});
  std::vector<OpCase> cases;
  // Three modes, three paddings, two alignments and two inputs give 36 cases.
  for (const char* mode : {"bilinear", "nearest", "bicubic"}) {
    for (const char* pad : {"zeros", "border", "reflection"}) {
      for (int64_t align : {0, 1}) {
        for (const auto* in : {&x, &x64}) {
          // The grid is chosen by the address of the input, so that batch size and element type
          // agree between the two.
          const NdArray& g = in == &x ? grid : grid64;
          cases.push_back(
              {test_node("GridSample", 2, 1, 16,
                         {{"mode", std::string(mode)},
                          {"padding_mode", std::string(pad)},
                          {"align_corners", align}}),
               {*in, g},
               std::string("import torch\n"
                           "y = torch.nn.functional.grid_sample("
                           "torch.from_numpy(x0), torch.from_numpy(x1), '") +
                   mode + "', '" + pad + "', " + (align ? "True" : "False") +
                   ").numpy()"});
        }
      }
    }
  }
  expect_numpy(cases, 1e-5);
}

TEST(GridSample, FarAndNanLocations) {
  // A location far outside reads zeros or the border; NaN gives NaN.
  const NdArray x = floats({1, 1, 2, 2}, {1, 2, 3, 4});
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Three x, y pairs: far beyond the lower right corner, infinitely far left at mid height, and an
  // x that is NaN.
  const NdArray grid = floats({1, 1, 3, 2}, {1e30f, 1e30f, -inf, 0, nan, 0});
  struct Case {
    std::string mode, pad;
    std::vector<float> want;
  };
  // At mid height y falls at row 0.5, between 1 and 3 on the left border. Bilinear and bicubic
  // give 2 there, while nearest rounds the half to even, row 0, and gives 1. Reflection can fold
  // the finite 1e30 back into the input, but not an infinity, so that point is NaN.
  const std::vector<Case> table = {
      {"bilinear", "zeros", {0, 0, nan}},
      {"bilinear", "border", {4, 2, nan}},
      {"nearest", "border", {4, 1, nan}},
      {"bicubic", "zeros", {0, 0, nan}},
      {"bicubic", "border", {4, 2, nan}},
      {"bilinear", "reflection", {1, nan, nan}},
  };
  for (const Case& c : table) {
    const Node node = test_node("GridSample", 2, 1, 16,
                                {{"mode", c.mode}, {"padding_mode", c.pad}});
    const std::vector<NdArray> got = evaluate_node(node, {x, grid});
    // The wanted arrays contain NaN, so this comparison relies on arrays_near matching NaN with
    // NaN.
    EXPECT_TRUE(arrays_near(got[0], floats({1, 1, 1, 3}, c.want)))
        << c.mode << " " << c.pad;
  }
}

TEST(Detection, BadInputsNameTheNode) {
  const NdArray boxes = random_floats({1, 3, 4}, 8);
  const NdArray x = random_floats({1, 2, 4, 4}, 9);
  // An entry ends with a fragment of the expected message. In order: three boxes against four
  // scores; an IoU threshold above 1; batch index 1 where x has one batch; a region so wide that
  // its sample count explodes; a map of height 0; and a grid with two batches for an input with
  // one.
  expect_errors({
      {test_node("NonMaxSuppression", 2, 1, 11), {boxes, random_floats({1, 1, 4}, 1)},
       "do not match scores"},
      {test_node("NonMaxSuppression", 4, 1, 11),
       {boxes, random_floats({1, 1, 3}, 1), scalar_i(1), scalar_f(1.5f)},
       "iou_threshold 1.5"},
      {test_node("RoiAlign", 3, 1, 16),
       {x, floats({1, 4}, {0, 0, 1, 1}), testing::ints({1})},
       "batch index 1 of region 0"},
      {test_node("RoiAlign", 3, 1, 16),
       {x, floats({1, 4}, {0, 0, 1e30f, 1}), testing::ints({0})},
       "too many to sample"},
      {test_node("RoiAlign", 3, 1, 16),
       {random_floats({1, 2, 0, 4}, 1), floats({1, 4}, {0, 0, 1, 1}),
        testing::ints({0})},
       "has no elements to sample"},
      {test_node("GridSample", 2, 1, 16), {x, random_floats({2, 3, 3, 2}, 1)},
       "does not fit X"},
  });
}

TEST(Detection, CheckRefusesUnknownModes) {
  const Registry& r = Registry::builtin();
  const Graph graph;
  // The accepted mode is the control: it shows that the refusals below come from the attribute
  // values and not from the way the node is built.
  EXPECT_EQ(r.refusal(test_node("RoiAlign", 3, 1, 16, {{"mode", std::string("max")}}), graph), "");
  EXPECT_NE(r.refusal(test_node("RoiAlign", 3, 1, 16, {{"mode", std::string("sum")}}), graph), "");
  EXPECT_NE(r.refusal(test_node("RoiAlign", 3, 1, 16,
                                {{"coordinate_transformation_mode", std::string("asymmetric")}}),
                      graph),
            "");
  EXPECT_NE(r.refusal(test_node("GridSample", 2, 1, 16, {{"mode", std::string("area")}}), graph), "");
  EXPECT_NE(r.refusal(test_node("GridSample", 2, 1, 16, {{"padding_mode", std::string("wrap")}}), graph), "");
}

}  // namespace
}  // namespace zorv::engine
