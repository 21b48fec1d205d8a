/*
 * Checks the Resize and Upsample kernel against independent computations and pins the texts of its
 * refusals and errors. Numeric cases pair a node and its inputs with a Python snippet that reads
 * them as x0, x1 and leaves the expected result in y. The snippets use either PyTorch's
 * interpolate or the numpy resize below, which builds a full weight matrix per axis where the
 * kernel keeps sparse taps. The last two tests cover nodes turned down by the registry's check and
 * inputs that fail when the node runs.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ops/op_test_util.h"
#include "engine/registry.h"

namespace zorv::engine {
namespace {

using testing::ErrorCase;
using testing::expect_errors;
using testing::expect_numpy;
using testing::floats;
using testing::ints;
using testing::OpCase;
using testing::random_floats;
using testing::test_node;

// A numpy resize from the formulas: per axis a weight matrix from output to
// input coordinates (cubic from the Keys kernel), applied axis by axis.
// Reads x0 and sets y from: axes, shape (the output shape), scales (per
// axis; None for out/in), ctm, mode, nm, A, excl, roi (begin, end per
// axis) and ext.
const char* kNumpyResize = R"(
def coord(x, s, n, out, r0, r1):
    L = n * s
    if ctm == 'half_pixel': return (x + .5) / s - .5
    if ctm == 'half_pixel_symmetric': return n / 2 * (1 - out / L) + (x + .5) / s - .5
    if ctm == 'pytorch_half_pixel': return (x + .5) / s - .5 if L > 1 else 0
    if ctm == 'align_corners': return 0 if L == 1 else x * (n - 1) / (L - 1)
    if ctm == 'tf_half_pixel_for_nn': return (x + .5) / s
    if ctm == 'tf_crop_and_resize':
        return r0 * (n - 1) + x * (r1 - r0) * (n - 1) / (L - 1) if L > 1 else (r0 + r1) * (n - 1) / 2
    return x / s
def keys(d):
    d = abs(d)
    if d <= 1: return (A + 2) * d**3 - (A + 3) * d**2 + 1
    if d < 2: return A * d**3 - 5 * A * d**2 + 8 * A * d - 4 * A
    return 0
def weights(n, out, s, r0, r1):
    W = np.zeros((out, n)); ext = np.zeros(out, bool)
    for x in range(out):
        xo = coord(x, s, n, out, r0, r1)
        if ctm == 'tf_crop_and_resize' and not 0 <= xo <= n - 1:
            ext[x] = True
            continue
        if mode == 'nearest':
            i = {'floor': np.floor(xo), 'ceil': np.ceil(xo),
                 'round_prefer_floor': np.ceil(xo - .5), 'round_prefer_ceil': np.floor(xo + .5),
                 'legacy': np.ceil(xo) if s < 1 else np.floor(xo)}[nm]
            W[x, int(np.clip(i, 0, n - 1))] = 1
            continue
        f = int(np.floor(xo))
        taps = [(f, f + 1 - xo), (f + 1, xo - f)] if mode == 'linear' else [(i, keys(xo - i)) for i in range(f - 1, f + 3)]
        if excl:
            taps = [(i, w) for i, w in taps if 0 <= i < n]
            t = sum(w for _, w in taps)
            taps = [(i, w / t) for i, w in taps]
        for i, w in taps: W[x, int(np.clip(i, 0, n - 1))] += w
    return W, ext
y = x0.astype(np.float64)
mask = np.zeros(shape, bool)
for k, a in enumerate(axes):
    n, out = x0.shape[a], shape[a]
    s = scales[k] if scales is not None else out / n
    W, ext = weights(n, out, s, roi[k] if roi else 0, roi[k + len(axes)] if roi else 1)
    y = np.moveaxis(np.tensordot(W, np.moveaxis(y, a, 0), axes=1), 0, a)
    mask |= ext.reshape([-1 if d == a else 1 for d in range(len(shape))])
y[mask] = ext_value
y = y.astype(x0.dtype)
)";

// Puts a case's settings between the defaults and the numpy code, so that setup overrides only
// what differs. It must always set axes and shape, which have no default, and it may span several
// lines, as the roi cases do.
std::string resize_code(const std::string& setup) {
  // The defaults mirror those of Resize from opset 11; cases for opset 10 and Upsample therefore
  // have to set ctm, and for nearest also nm = 'legacy'.
  return "ctm, mode, nm, A, excl, roi, ext_value, scales = 'half_pixel', "
         "'nearest', 'round_prefer_floor', -0.75, False, None, 0, None\n" +
         setup + "\n" + kNumpyResize;
}

using Attrs = std::map<std::string, AttrValue>;

Node resize(int opset, Attrs attrs) {
  // From opset 11 the inputs are x, roi, scales and sizes; opset 10 has only x and scales.
  return test_node("Resize", opset >= 11 ? 4 : 2, 1, opset, std::move(attrs));
}

// The 4-D NCHW paths real models take, against PyTorch's interpolate.
TEST(ResizeTest, ImagePathsMatchTorch) {
  // Height and width differ from each other, so swapping the two axes would show. Batch and
  // channel sizes stay as they are in every case, leaving only H and W to resize.
  const NdArray x = random_floats({2, 3, 5, 7}, 1);
  const std::string torch =
      "import torch\n"
      "import torch.nn.functional as F\n"
      "t = torch.from_numpy(x0)\n";
  // x1 is the sizes tensor: the absent roi and scales are not counted in the names. Entries 2 and
  // 3 are the target height and width.
  const std::string hw = "size=(int(x1[2]), int(x1[3]))";
  const Attrs linear = {{"mode", std::string("linear")}};
  // The pairs must agree on conventions. PyTorch's bicubic uses the coefficient -0.75, the default
  // here; its 'nearest' floors x × in / out, which is asymmetric with floor; 'nearest-exact' works
  // from pixel centres with halves going up, hence round_prefer_ceil. The last case grows the
  // height from 5 to 8 and shrinks the width from 7 to 3, so the kernel takes the width first.
  std::vector<OpCase> cases = {
      {resize(13, linear), {x, std::nullopt, std::nullopt, ints({2, 3, 10, 14})},
       torch + "y = F.interpolate(t, " + hw + ", mode='bilinear', align_corners=False).numpy()"},
      {resize(13, linear), {x, std::nullopt, std::nullopt, ints({2, 3, 3, 4})},
       torch + "y = F.interpolate(t, " + hw + ", mode='bilinear', align_corners=False).numpy()"},
      {resize(11, {{"mode", std::string("linear")},
                   {"coordinate_transformation_mode", std::string("align_corners")}}),
       {x, std::nullopt, std::nullopt, ints({2, 3, 9, 13})},
       torch + "y = F.interpolate(t, " + hw + ", mode='bilinear', align_corners=True).numpy()"},
      {resize(13, {{"mode", std::string("cubic")}}),
       {x, std::nullopt, std::nullopt, ints({2, 3, 11, 15})},
       torch + "y = F.interpolate(t, " + hw + ", mode='bicubic', align_corners=False).numpy()"},
      {resize(13, {{"coordinate_transformation_mode", std::string("asymmetric")},
                   {"nearest_mode", std::string("floor")}}),
       {x, std::nullopt, floats({4}, {1, 1, 2, 3}), std::nullopt},
       torch + "y = F.interpolate(t, size=(10, 21), mode='nearest').numpy()"},
      {resize(18, {{"nearest_mode", std::string("round_prefer_ceil")}}),
       {x, std::nullopt, std::nullopt, ints({2, 3, 8, 3})},
       torch + "y = F.interpolate(t, " + hw + ", mode='nearest-exact').numpy()"},
  };
  expect_numpy(cases, 1e-5);
}

// Covers the coordinate modes, the axes, policy, crop and cubic attributes, the older opsets and
// other element types, none of which the PyTorch cases reach in full.
TEST(ResizeTest, EveryModeMatchesTheFormulas) {
  // Unequal lengths on every axis make a mix-up of axes visible in the result.
  const NdArray x34 = random_floats({3, 4}, 2);
  const NdArray x245 = random_floats({2, 4, 5}, 3);
  // more is taken by value, so each call fills in its own copy; mode and ctm replace entries of
  // the same name.
  auto attrs = [](std::string mode, std::string ctm, Attrs more = {}) {
    more["mode"] = mode;
    more["coordinate_transformation_mode"] = ctm;
    return more;
  };
  // Output shapes are written by hand and so test the length rules too: 3 and 4 at 0.7 and 1.6
  // give floor(2.1) = 2 and floor(6.4) = 6. Scales not exact in binary are wrapped in np.float32
  // where the kernel's float32 value should be matched. roi lists all starts, then all ends, in
  // the order of axes: for {-1, 1}, 0.5 and 1.2 bound axis 2, 0.2 and 0.6 axis 1. In the linear
  // crop case a start of -0.2 on an axis of 4 puts output 0 at -0.6, outside, so it must read 9.
  std::vector<OpCase> cases = {
      {resize(18, attrs("linear", "half_pixel_symmetric")),
       {x34, std::nullopt, floats({2}, {0.7f, 1.6f}), std::nullopt},
       resize_code("mode, ctm, axes, shape, scales = 'linear', 'half_pixel_symmetric', "
                   "[0, 1], (2, 6), [np.float32(0.7), np.float32(1.6)]")},
      {resize(11, attrs("nearest", "tf_half_pixel_for_nn")),
       {x245, std::nullopt, std::nullopt, ints({3, 3, 9})},
       resize_code("ctm, axes, shape = 'tf_half_pixel_for_nn', [0, 1, 2], (3, 3, 9)")},
      {resize(13, attrs("nearest", "asymmetric")),
       {x34, std::nullopt, floats({2}, {2.5f, 1.5f}), std::nullopt},
       resize_code("ctm, axes, shape, scales = 'asymmetric', [0, 1], (7, 6), [2.5, 1.5]")},
      {resize(13, attrs("nearest", "align_corners", {{"nearest_mode", std::string("ceil")}})),
       {x245, std::nullopt, std::nullopt, ints({2, 3, 8})},
       resize_code("ctm, nm, axes, shape = 'align_corners', 'ceil', [0, 1, 2], (2, 3, 8)")},
      {resize(13, attrs("linear", "tf_crop_and_resize", {{"extrapolation_value", 9.0f}})),
       {x245, floats({6}, {0, -0.2f, 0.3f, 1, 0.9f, 1.4f}), std::nullopt, ints({2, 5, 6})},
       resize_code("mode, ctm, axes, shape, ext_value = 'linear', 'tf_crop_and_resize', "
                   "[0, 1, 2], (2, 5, 6), 9\nroi = [0, -0.2, 0.3, 1, 0.9, 1.4]")},
      {resize(18, attrs("nearest", "tf_crop_and_resize",
                        {{"axes", std::vector<int64_t>{-1, 1}}, {"extrapolation_value", -1.0f}})),
       {x245, floats({4}, {0.5f, 0.2f, 1.2f, 0.6f}), std::nullopt, ints({4, 3})},
       resize_code("ctm, axes, shape, ext_value = 'tf_crop_and_resize', [2, 1], (2, 3, 4), -1\n"
                   "roi = [0.5, 0.2, 1.2, 0.6]")},
      {resize(13, attrs("cubic", "asymmetric",
                        {{"cubic_coeff_a", -0.5f}, {"exclude_outside", int64_t{1}}})),
       {x34, std::nullopt, floats({2}, {1.5f, 0.75f}), std::nullopt},
       resize_code("mode, ctm, A, excl, axes, shape, scales = 'cubic', 'asymmetric', -0.5, "
                   "True, [0, 1], (4, 3), [1.5, 0.75]")},
      {resize(13, attrs("linear", "pytorch_half_pixel")),
       {x245, std::nullopt, std::nullopt, ints({2, 1, 3})},
       resize_code("mode, ctm, axes, shape = 'linear', 'pytorch_half_pixel', [0, 1, 2], (2, 1, 3)")},
      {resize(18, attrs("linear", "half_pixel",
                        {{"axes", std::vector<int64_t>{1, 2}},
                         {"keep_aspect_ratio_policy", std::string("not_larger")}})),
       {x245, std::nullopt, std::nullopt, ints({6, 20})},
       resize_code("mode, axes, shape = 'linear', [1, 2], (2, 6, 8)")},
      {resize(18, attrs("nearest", "half_pixel",
                        {{"axes", std::vector<int64_t>{2, 1}},
                         {"keep_aspect_ratio_policy", std::string("not_smaller")}})),
       {x245, std::nullopt, std::nullopt, ints({2, 3})},
       resize_code("axes, shape = [2, 1], (2, 3, 4)")},
      {resize(13, attrs("nearest", "half_pixel")),
       {NdArray::from<uint8_t>({2, 3}, {1, 2, 3, 250, 251, 252}), std::nullopt,
        floats({2}, {1.5f, 2}), std::nullopt},
       resize_code("axes, shape, scales = [0, 1], (3, 6), [1.5, 2]")},
      {resize(10, {}), {x34, floats({2}, {0.6f, 3})},
       resize_code("ctm, nm, axes, shape, scales = 'asymmetric', 'legacy', [0, 1], (1, 12), "
                   "[0.6, 3]")},
      {test_node("Upsample", 1, 1, 7,
                 {{"mode", std::string("linear")}, {"scales", std::vector<float>{1, 2, 2.5f}}}),
       {x245},
       resize_code("mode, ctm, axes, shape, scales = 'linear', 'asymmetric', [0, 1, 2], "
                   "(2, 8, 12), [1, 2, 2.5]")},
      {test_node("Upsample", 2, 1, 9), {x34, floats({2}, {3, 2})},
       resize_code("ctm, nm, axes, shape, scales = 'asymmetric', 'legacy', [0, 1], (9, 8), [3, 2]")},
      {resize(13, attrs("linear", "align_corners")),
       {NdArray::from<double>({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}), std::nullopt,
        floats({2}, {1, 0.6f}), std::nullopt},
       resize_code("mode, ctm, axes, shape, scales = 'linear', 'align_corners', [0, 1], (2, 2), "
                   "[1, np.float32(0.6)]")},
  };
  // The tolerance leaves room for float32 rounding, as the numpy code computes in float64
  // throughout and converts at the end.
  expect_numpy(cases, 1e-5);
}

TEST(ResizeTest, RefusesWhatItDoesNotImplement) {
  Graph graph;
  // An int8 input lets the cubic case reach the element type test. The linear antialias case has
  // the same input but expects the antialias text, because attributes are checked first.
  graph.tensor("x0").dtype = DType::kInt8;
  const Registry& r = Registry::builtin();
  struct Refusal {
    Node node;
    // The complete refusal text; an empty string means that the node is accepted.
    std::string want;
  };
  // The two cubic cases differ in opset: 10 refuses the mode itself, while 13 knows it and refuses
  // the type. The last case shows that antialias is accepted with the default mode, nearest, even
  // on int8.
  const std::vector<Refusal> cases = {
      {resize(18, {{"mode", std::string("linear")}, {"antialias", int64_t{1}}}),
       "antialias with mode 'linear' is not supported"},
      {resize(13, {{"mode", std::string("cubic")}}),
       "mode 'cubic' on int8 is not supported"},
      {resize(10, {{"mode", std::string("cubic")}}), "mode 'cubic' is not supported"},
      {resize(13, {{"coordinate_transformation_mode", std::string("corner")}}),
       "coordinate_transformation_mode 'corner' is not supported"},
      {resize(18, {{"keep_aspect_ratio_policy", std::string("fit")}}),
       "keep_aspect_ratio_policy 'fit' is not supported"},
      {resize(18, {{"antialias", int64_t{1}}}), ""},
  };
  for (const Refusal& c : cases) EXPECT_EQ(r.refusal(c.node, graph), c.want);
}

TEST(ResizeTest, BadInputsNameTheValue) {
  const NdArray x = random_floats({2, 3}, 4);
  // These nodes have valid attributes and fail only once the inputs or the rank are known. In the
  // first case both tensors are valid on their own, so giving the two together is the sole error.
  // The scale prints as -2.000000 because std::to_string writes six decimals. Rank 2 allows axes
  // from -2 to 1, which makes 2 the first value out of range.
  const std::vector<ErrorCase> cases = {
      {resize(13, {}), {x, std::nullopt, floats({2}, {1, 2}), ints({2, 3})},
       "node 'Resize' (Resize): exactly one of scales and sizes must be given"},
      {resize(13, {}), {x, std::nullopt, floats({2}, {1, -2}), std::nullopt},
       "scale -2.000000 of axis 1 is not positive"},
      {resize(13, {}), {x, std::nullopt, floats({3}, {1, 1, 2}), std::nullopt},
       "scales of 3 values given for 2 axes"},
      {resize(18, {{"axes", std::vector<int64_t>{2}}}),
       {x, std::nullopt, std::nullopt, ints({4})}, "axis 2 is out of range for rank 2"},
  };
  expect_errors(cases);
}

}  // namespace
}  // namespace zorv::engine
