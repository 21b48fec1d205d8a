/*
 * Checks the Conv and ConvTranspose kernels against PyTorch, against themselves under different
 * thread counts, and against expected error messages. The two comparison tests turn each table row
 * into random inputs and a Python snippet, evaluate all snippets in one numpy_eval call, then run
 * the same inputs through evaluate_node. Cases, inputs and results are matched by index, so the
 * vectors must stay in table order. The error tests need no Python: they feed mismatched shapes or
 * attributes and look for a fragment of the message.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/ops/op_test_util.h"

namespace zorv::engine {
namespace {

using ::testing::HasSubstr;
using testing::arrays_near;
using testing::convert;
using testing::ErrorCase;
using testing::expect_errors;
using testing::numpy_eval;
using testing::NumpyCase;
using testing::py_list;
using testing::random_floats;
using testing::test_node;

// PyTorch's convolutions in float64 as the reference: explicit begin/end
// pads for Conv; for ConvTranspose the unpadded result, cut at `begin`
// to `out` sizes (zeros where the cut reaches past it), then the bias.
const std::string kTorchConv = R"(import torch, torch.nn.functional as F
def conv(x, w, b, s, d, pads, g):
    n = x.ndim - 2
    t = torch.from_numpy(x.astype(np.float64))
    widths = []
    for i in reversed(range(n)):
        widths += [pads[i], pads[i + n]]
    t = F.pad(t, widths)
    f = [F.conv1d, F.conv2d, F.conv3d][n - 1]
    bias = None if b is None else torch.from_numpy(b.astype(np.float64))
    y = f(t, torch.from_numpy(w.astype(np.float64)), bias, stride=s,
          dilation=d, groups=g)
    return y.numpy().astype(x.dtype)
def conv_t(x, w, b, s, d, begin, out, g):
    n = x.ndim - 2
    f = [F.conv_transpose1d, F.conv_transpose2d, F.conv_transpose3d][n - 1]
    full = f(torch.from_numpy(x.astype(np.float64)),
             torch.from_numpy(w.astype(np.float64)), None, stride=s,
             dilation=d, groups=g).numpy()
    y = np.zeros(full.shape[:2] + tuple(out))
    src, dst = [], []
    for i in range(n):
        lo = max(0, -begin[i])
        hi = min(out[i], full.shape[2 + i] - begin[i])
        dst.append(slice(lo, hi))
        src.append(slice(lo + begin[i], hi + begin[i]))
    y[(Ellipsis,) + tuple(dst)] = full[(Ellipsis,) + tuple(src)]
    if b is not None:
        y += b.reshape((1, -1) + (1,) * n)
    return y.astype(x.dtype)
)";

// One Conv row. `attrs` goes to the node under test and `pads` to PyTorch, so a row with auto_pad
// states its padding by hand and the kernel's own derivation is really tested.
struct ConvCase {
  Shape x, w;
  bool bias;
  std::map<std::string, AttrValue> attrs;
  // The pads PyTorch is given: the attribute's, or what auto_pad means.
  std::vector<int64_t> pads;
  // Runs the row in float64, which takes the double instance of the kernel; the other rows stay in
  // the type random_floats returns.
  bool f64 = false;
};

TEST(ConvTest, MatchesTorchAcrossShapesAndAttributes) {
  using Ints = std::vector<int64_t>;
  // Pads list the begins of all axes and then the ends. SAME_UPPER's 1 + 2 and 0 + 1 thus read {1,
  // 0, 2, 1}, and SAME_LOWER's 2 + 1 and 1 + 0 read {2, 1, 1, 0}. The VALID row carries pads of 5
  // that must be ignored, hence its zeros.
  const std::vector<ConvCase> table = {
      {{1, 3, 5, 5}, {4, 3, 3, 3}, true, {{"pads", Ints{1, 1, 1, 1}}},
       {1, 1, 1, 1}},
      {{2, 2, 11}, {3, 2, 3}, false,
       {{"strides", Ints{2}}, {"dilations", Ints{2}}, {"pads", Ints{2, 1}}},
       {2, 1}},
      {{1, 4, 4, 5, 3}, {6, 2, 2, 3, 2}, true,
       {{"group", int64_t{2}}, {"strides", Ints{1, 2, 1}},
        {"pads", Ints{0, 1, 1, 1, 0, 0}}},
       {0, 1, 1, 1, 0, 0}},
      // Depthwise, stride 2, asymmetric pads.
      {{2, 6, 7, 6}, {6, 1, 3, 3}, true,
       {{"group", int64_t{6}}, {"strides", Ints{2, 2}},
        {"pads", Ints{0, 1, 1, 0}}},
       {0, 1, 1, 0}},
      // 1x1 without stride or padding reads the input as its own columns.
      {{2, 8, 4, 4}, {5, 8, 1, 1}, true, {}, {0, 0, 0, 0}},
      {{1, 8, 5, 5}, {5, 8, 1, 1}, false, {{"strides", Ints{2, 2}}},
       {0, 0, 0, 0}},
      {{1, 2, 4, 4}, {3, 2, 1, 1}, false, {{"pads", Ints{1, 0, 0, 1}}},
       {1, 0, 0, 1}},
      // SAME_UPPER over 7 with stride 2 and a 4-wide kernel pads 3: 1 + 2;
      // over 6 with a 3-wide kernel, 1: 0 + 1.
      {{1, 2, 7, 6}, {2, 2, 4, 3}, true,
       {{"auto_pad", std::string("SAME_UPPER")}, {"strides", Ints{2, 2}},
        {"kernel_shape", Ints{4, 3}}},
       {1, 0, 2, 1}},
      {{1, 2, 7, 6}, {2, 2, 4, 3}, false,
       {{"auto_pad", std::string("SAME_LOWER")}, {"strides", Ints{2, 2}}},
       {2, 1, 1, 0}},
      {{1, 2, 7, 6}, {2, 2, 4, 3}, false,
       {{"auto_pad", std::string("VALID")}, {"pads", Ints{5, 5, 5, 5}}},
       {0, 0, 0, 0}},
      {{2, 4, 6, 5}, {4, 2, 3, 2}, true,
       {{"group", int64_t{2}}, {"dilations", Ints{2, 1}}}, {0, 0, 0, 0},
       true},
  };
  std::vector<NumpyCase> cases;
  std::vector<std::vector<std::optional<NdArray>>> inputs;
  // Seeds step by 3 per row, so X, W and B never share one: row 0 uses 1, 2 and 3, row 1 uses 4, 5
  // and 6. Adding a fourth input would need a wider step.
  for (size_t c = 0; c < table.size(); ++c) {
    const ConvCase& t = table[c];
    std::vector<std::optional<NdArray>> in = {
        random_floats(t.x, 3 * c + 1), random_floats(t.w, 3 * c + 2)};
    // Conv's weight has the output channels on its first axis, and the bias needs one value for
    // each.
    if (t.bias) in.push_back(random_floats({t.w[0]}, 3 * c + 3));
    if (t.f64) {
      for (auto& a : in) a = convert(*a, DType::kFloat64);
    }
    const size_t n = t.x.size() - 2;
    // An absent attribute means 1 on every axis for the kernel, but the Python function has no
    // defaults, so the lists are spelled out here.
    Ints strides(n, 1), dilations(n, 1);
    if (t.attrs.count("strides")) strides = std::get<Ints>(t.attrs.at("strides"));
    if (t.attrs.count("dilations")) {
      dilations = std::get<Ints>(t.attrs.at("dilations"));
    }
    const int64_t group =
        t.attrs.count("group") ? std::get<int64_t>(t.attrs.at("group")) : 1;
    // Pads are passed in the node's order; the Python side reverses the axes, since F.pad expects
    // the last axis first. The bias is named x2 only when a third input exists.
    NumpyCase nc{{},
                 kTorchConv + "y = conv(x0, x1, " + (t.bias ? "x2" : "None") +
                     ", " + py_list(strides) + ", " + py_list(dilations) +
                     ", " + py_list(t.pads) + ", " + std::to_string(group) +
                     ")"};
    for (const auto& a : in) nc.inputs.push_back(*a);
    cases.push_back(nc);
    inputs.push_back(in);
  }
  const auto want = numpy_eval(cases);
  for (size_t c = 0; c < table.size(); ++c) {
    const Node node =
        test_node("Conv", inputs[c].size(), 1, 11, table[c].attrs);
    const auto got = evaluate_node(node, inputs[c]);
    ASSERT_EQ(want[c].size(), 1u);
    // The reference is computed in float64 and cast back to the type of X, while the kernel sums
    // in that type itself, so a tolerance is needed in place of equality.
    EXPECT_TRUE(arrays_near(got[0], want[c][0], 1e-5)) << "case " << c;
  }
}

// One ConvTranspose row. PyTorch is never given the padding attributes; it produces the unpadded
// result, and `begin` and `out` say which part of it the kernel should return. A negative `begin`
// puts zeros in front.
struct ConvTransposeCase {
  Shape x, w;
  bool bias;
  std::map<std::string, AttrValue> attrs;
  // Where the result starts in the unpadded output, and its sizes,
  // worked out by hand from the padding rules.
  std::vector<int64_t> begin, out;
};

TEST(ConvTransposeTest, MatchesTorchAcrossShapesAndAttributes) {
  using Ints = std::vector<int64_t>;
  // In the three-axis row the full sizes are 2 + 2 = 4, 2 + 2 = 4 and 2 + 3 = 5; taking off pads
  // of 0 + 1, 1 + 0 and 1 + 0 leaves {3, 3, 4}. The grouped row spreads 5 inputs with stride 3 and
  // a kernel of 3 dilated by 2: 12 + 5 = 17.
  const std::vector<ConvTransposeCase> table = {
      {{1, 2, 3, 3}, {2, 3, 3, 3}, true, {}, {0, 0}, {5, 5}},
      // Full sizes 2·2 + 1 + 3 = 8 and 2·3 + 3 = 9.
      {{2, 3, 3, 4}, {3, 2, 3, 3}, false,
       {{"strides", Ints{2, 2}}, {"output_padding", Ints{1, 0}},
        {"pads", Ints{1, 0, 0, 1}}},
       {1, 0}, {7, 8}},
      {{1, 4, 5}, {4, 1, 3}, true,
       {{"group", int64_t{2}}, {"strides", Ints{3}}, {"dilations", Ints{2}}},
       {0}, {17}},
      {{1, 2, 2, 3, 2}, {2, 2, 2, 2, 3}, true,
       {{"strides", Ints{2, 1, 2}}, {"pads", Ints{0, 1, 1, 1, 0, 0}}},
       {0, 1, 1}, {3, 3, 4}},
      // SAME: the output is input · stride; full 2·4 + 3 = 11 against 10
      // leaves one pixel, cut at the end (UPPER) or the start (LOWER).
      {{1, 1, 5}, {1, 2, 3}, false,
       {{"auto_pad", std::string("SAME_UPPER")}, {"strides", Ints{2}}},
       {0}, {10}},
      {{1, 1, 5}, {1, 2, 3}, false,
       {{"auto_pad", std::string("SAME_LOWER")}, {"strides", Ints{2}}},
       {1}, {10}},
      // output_shape overrides pads. Full sizes 3·2 + 3 = 9 and 2·2 + 3 = 7
      // against 10 and 6: totals -1 and 1, begins -1 - (-1 // 2) = 0 and
      // 1 - 1 // 2 = 1.
      {{1, 2, 3, 3}, {2, 1, 3, 3}, true,
       {{"strides", Ints{3, 2}}, {"output_shape", Ints{10, 6}},
        {"pads", Ints{4, 4, 4, 4}}},
       {0, 1}, {10, 6}},
      // A stride above the kernel leaves gaps only the bias fills; full
      // size 4 against 6 is a total of -2, begin -2 - (-2 // 2) = -1.
      {{1, 1, 2, 2}, {1, 2, 1, 1}, true,
       {{"strides", Ints{3, 3}}, {"output_shape", Ints{1, 2, 6, 6}}},
       {-1, -1}, {6, 6}},
  };
  std::vector<NumpyCase> cases;
  std::vector<std::vector<std::optional<NdArray>>> inputs;
  for (size_t c = 0; c < table.size(); ++c) {
    const ConvTransposeCase& t = table[c];
    const int64_t group =
        t.attrs.count("group") ? std::get<int64_t>(t.attrs.at("group")) : 1;
    std::vector<std::optional<NdArray>> in = {
        random_floats(t.x, 5 * c + 1), random_floats(t.w, 5 * c + 2)};
    // The transposed weight holds output channels per group on its second axis, so the grouped row
    // with W {4, 1, 3} and group 2 needs a bias of 1 * 2 = 2 values.
    if (t.bias) in.push_back(random_floats({t.w[1] * group}, 5 * c + 3));
    const size_t n = t.x.size() - 2;
    Ints strides(n, 1), dilations(n, 1);
    if (t.attrs.count("strides")) strides = std::get<Ints>(t.attrs.at("strides"));
    if (t.attrs.count("dilations")) {
      dilations = std::get<Ints>(t.attrs.at("dilations"));
    }
    // output_padding is not passed on either. In the second row PyTorch's first axis is 2 * 2 + 3
    // = 7 long; cut from 1 it fills 6 of the 7 wanted places, and the last stays zero, as
    // output_padding asks.
    NumpyCase nc{{},
                 kTorchConv + "y = conv_t(x0, x1, " + (t.bias ? "x2" : "None") +
                     ", " + py_list(strides) + ", " + py_list(dilations) +
                     ", " + py_list(t.begin) + ", " + py_list(t.out) + ", " +
                     std::to_string(group) + ")"};
    for (const auto& a : in) nc.inputs.push_back(*a);
    cases.push_back(nc);
    inputs.push_back(in);
  }
  const auto want = numpy_eval(cases);
  for (size_t c = 0; c < table.size(); ++c) {
    const Node node =
        test_node("ConvTranspose", inputs[c].size(), 1, 11, table[c].attrs);
    const auto got = evaluate_node(node, inputs[c]);
    ASSERT_EQ(want[c].size(), 1u);
    EXPECT_TRUE(arrays_near(got[0], want[c][0], 1e-5)) << "case " << c;
  }
}

// Splitting the product among threads must not change a single bit.
TEST(ConvTest, ResultDoesNotDependOnThreads) {
  const NdArray x = random_floats({1, 16, 23, 29}, 1);
  for (const std::string op : {"Conv", "ConvTranspose"}) {
    // The two operators order the channel axes differently: both weights map 16 channels to 300,
    // as [300, 16, 3, 3] for Conv and [16, 300, 3, 3] for ConvTranspose. With pads of 1 both
    // outputs keep the 23 x 29 size.
    const NdArray w = random_floats({op == "Conv" ? 300 : 16, op == "Conv" ? 16 : 300, 3, 3}, 2);
    const Tensor xv = view_of(x), wv = view_of(w);
    const std::vector<const Tensor*> in = {&xv, &wv};
    const Node node = test_node(op, 2, 1, 11,
                                {{"pads", std::vector<int64_t>{1, 1, 1, 1}}});
    const auto one = evaluate_node(node, in, Registry::builtin(), 1);
    const auto four = evaluate_node(node, in, Registry::builtin(), 4);
    // Compared with == and not arrays_near, since a tolerance would hide a sum whose order depends
    // on the split.
    EXPECT_TRUE(one[0] == four[0]) << op;
  }
}

TEST(ConvTest, ErrorsNameTheNodeAndTheFault) {
  using Ints = std::vector<int64_t>;
  // One faulty node. An empty `b` means the node gets no bias input, and `message` is a fragment
  // of the expected error text.
  struct Bad {
    std::string op;
    Shape x, w, b;
    std::map<std::string, AttrValue> attrs;
    std::string message;
  };
  // Each row should break one rule only, as the checks stop at the first fault. The "empty" row
  // has full size 1 + 3 = 4 per axis, and pads of 2 + 2 leave 0; the "spatial axes" row gives one
  // stride for two axes.
  const std::vector<Bad> table = {
      {"Conv", {1, 3, 5, 5}, {4, 2, 3, 3}, {}, {}, "does not fit 3 input"},
      {"Conv", {1, 4, 5, 5}, {4, 2, 3, 3}, {}, {{"group", int64_t{3}}},
       "group 3 does not divide"},
      {"Conv", {1, 3, 5, 5}, {4, 3, 3, 3}, {3}, {}, "bias [3]"},
      {"Conv", {1, 3, 5, 5}, {4, 3, 3, 3}, {}, {{"kernel_shape", Ints{2, 2}}},
       "kernel_shape [2, 2]"},
      {"Conv", {1, 3, 5}, {4, 3, 3, 3}, {}, {}, "same rank"},
      {"Conv", {1, 3, 2, 2}, {4, 3, 3, 3}, {}, {}, "larger than"},
      {"ConvTranspose", {1, 3, 5, 5}, {2, 3, 3, 3}, {}, {},
       "not for 3 input channels"},
      {"ConvTranspose", {1, 1, 2, 2}, {1, 1, 3, 3}, {},
       {{"pads", Ints{2, 2, 2, 2}}}, "empty"},
      {"ConvTranspose", {1, 1, 2, 2}, {1, 1, 3, 3}, {},
       {{"strides", Ints{2}}}, "spatial axes"},
  };
  std::vector<ErrorCase> cases;
  for (const Bad& t : table) {
    std::vector<std::optional<NdArray>> in = {random_floats(t.x, 1),
                                              random_floats(t.w, 2)};
    if (!t.b.empty()) in.push_back(random_floats(t.b, 3));
    Node node = test_node(t.op, in.size(), 1, 11, t.attrs);
    // A recognisable name, so that an error can be traced to this node.
    node.name = "layer7";
    cases.push_back({node, in, t.message});
  }
  expect_errors(cases);
}

// An unknown auto_pad is refused by the registry before the node runs. check_auto_pad ignores the
// graph, so an empty one will do, and "SAME" shows that a mere prefix of a valid value is not
// accepted.
TEST(ConvTest, RefusesUnknownAutoPad) {
  Graph graph;
  const Node node =
      test_node("Conv", 2, 1, 11, {{"auto_pad", std::string("SAME")}});
  EXPECT_THAT(Registry::builtin().refusal(node, graph),
              HasSubstr("auto_pad 'SAME'"));
}

}  // namespace
}  // namespace zorv::engine
