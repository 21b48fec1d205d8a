/*
 * Checks the pooling operators against torch, numpy and small results worked out by hand. The
 * windowed pools run from one table: each row becomes both a call to a Python oracle and a node,
 * and the two answers are compared output by output. Global pools are compared with one-line numpy
 * reductions. Index order, integer types, MaxUnpool and rejected nodes have tests of their own
 * with literal values. In the oracle tests inputs and expected answers sit in parallel vectors, so
 * they have to be filled in the same order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ops/op_test_util.h"

namespace zorv::engine {
namespace {

using testing::arrays_near;
using testing::numpy_eval;
using testing::NumpyCase;
using testing::py_list;
using testing::random_floats;
using testing::test_node;

// The answer of torch's pooling for x0, the pads given as begin and end
// lists: equal pads go to torch as padding; others are applied first, which
// the table keeps to windows that never overhang (no ceil_mode).
const char kTorchPool[] = R"(import torch, torch.nn.functional as F
def pool(x, mode, k, s, d, pb, pe, ceil=False, include=False, p=2):
    n = len(k)
    t = torch.from_numpy(x.astype(np.float64))
    mp = [F.max_pool1d, F.max_pool2d, F.max_pool3d][n - 1]
    ap = [F.avg_pool1d, F.avg_pool2d, F.avg_pool3d][n - 1]
    if pb == pe:
        pad = pb
    else:
        widths = sum(([pb[a], pe[a]] for a in reversed(range(n))), [])
        fill = -np.inf if mode == 'max' else 0.0
        mask = F.pad(torch.ones_like(t), widths, value=1.0 if include else 0.0)
        t = F.pad(t, widths, value=fill)
        pad = [0] * n
    if mode == 'max':
        y, i = mp(t, k, s, pad, d, ceil_mode=ceil, return_indices=True)
        planes = int(np.prod(x.shape[:2]))
        i = i.numpy() + (np.arange(planes) * int(np.prod(x.shape[2:]))).reshape(x.shape[:2] + (1,) * n)
        # Indices into a tensor padded here mean nothing to the node.
        return (y.numpy().astype(x.dtype), i) if pb == pe else y.numpy().astype(x.dtype)
    if mode == 'avg':
        y = ap(t, k, s, pad, ceil_mode=ceil, count_include_pad=include)
        if pb != pe:
            y = y / ap(mask, k, s, 0)
        return y.numpy().astype(x.dtype)
    y = ap(t.abs() ** p, k, s, pad, count_include_pad=True) * float(np.prod(k))
    return (y ** (1.0 / p)).numpy().astype(x.dtype)
)";

// One row of the torch table. `pads` holds the begins of all spatial axes and then the ends; it
// needs two entries per axis when auto_pad is NOTSET and stays empty otherwise.
struct PoolCase {
  std::string op;
  Shape shape;
  std::vector<int64_t> kernel, strides, dilations, pads;
  int64_t ceil = 0, include = 0, p = 2;
  std::string auto_pad = "NOTSET";
};

// The begin and end pads that auto_pad chooses, for the oracle.
std::pair<std::vector<int64_t>, std::vector<int64_t>> pads_of(
    const PoolCase& c) {
  const size_t n = c.kernel.size();
  // VALID matches neither branch below and keeps these zeros.
  std::vector<int64_t> pb(n, 0), pe(n, 0);
  for (size_t k = 0; k < n; ++k) {
    if (c.auto_pad == "NOTSET") {
      pb[k] = c.pads[k];
      pe[k] = c.pads[k + n];
    } else if (c.auto_pad != "VALID") {
      const int64_t in = c.shape[k + 2], s = c.strides[k];
      // The SAME modes give the input size divided by the stride, rounded up: 7 with stride 2
      // gives 4.
      const int64_t out = (in + s - 1) / s;
      const int64_t extent = (c.kernel[k] - 1) * c.dilations[k] + 1;
      // The padding that lets `out` windows fit exactly: for size 7, kernel 3 and stride 2 it is 3
      // * 2 + 3 - 7 = 2. A stride longer than the window can make this negative, hence the floor
      // of 0.
      const int64_t total = std::max<int64_t>(0, (out - 1) * s + extent - in);
      // An odd total puts the extra element at the end for SAME_UPPER and at the beginning for
      // SAME_LOWER. Size 6 with kernel 2 and stride 1 needs 1 in total: 0 and 1 for the former, 1
      // and 0 for the latter.
      pb[k] = c.auto_pad == "SAME_UPPER" ? total / 2 : total - total / 2;
      pe[k] = total - pb[k];
    }
  }
  return {pb, pe};
}

// Two passes over the table: the first collects a Python call per row so that numpy_eval runs once
// for them all, the second evaluates the nodes and compares.
TEST(PoolTest, MatchesTorch) {
  const std::vector<PoolCase> table = {
      {"MaxPool", {2, 3, 9}, {3}, {2}, {1}, {1, 1}},
      {"MaxPool", {1, 2, 7, 8}, {3, 2}, {2, 3}, {2, 1}, {1, 0, 1, 0}, 1},
      {"MaxPool", {1, 2, 6, 7}, {2, 2}, {2, 2}, {1, 1}, {0, 1, 1, 0}},
      {"MaxPool", {1, 1, 5, 6, 4}, {2, 3, 2}, {1, 2, 2}, {1, 1, 1},
       {1, 1, 0, 1, 1, 0}, 1},
      {"MaxPool", {1, 2, 7, 6}, {3, 2}, {2, 2}, {1, 1}, {}, 0, 0, 2,
       "SAME_UPPER"},
      {"MaxPool", {1, 2, 7, 6}, {3, 2}, {2, 1}, {1, 1}, {}, 0, 0, 2,
       "SAME_LOWER"},
      {"MaxPool", {1, 2, 7, 6}, {3, 2}, {2, 2}, {1, 1}, {}, 0, 0, 2, "VALID"},
      {"AveragePool", {2, 3, 9}, {3}, {2}, {1}, {1, 1}, 0, 0},
      {"AveragePool", {2, 3, 9}, {3}, {2}, {1}, {1, 1}, 1, 1},
      {"AveragePool", {1, 2, 7, 8}, {3, 3}, {2, 2}, {1, 1}, {1, 1, 1, 1}, 1, 0},
      {"AveragePool", {1, 2, 7, 8}, {3, 3}, {2, 2}, {1, 1}, {1, 1, 1, 1}, 1, 1},
      {"AveragePool", {1, 2, 6, 7}, {2, 3}, {1, 2}, {1, 1}, {0, 2, 1, 0}, 0, 0},
      {"AveragePool", {1, 2, 6, 7}, {2, 3}, {1, 2}, {1, 1}, {0, 2, 1, 0}, 0, 1},
      {"AveragePool", {1, 1, 4, 5, 6}, {2, 2, 3}, {2, 1, 2}, {1, 1, 1},
       {1, 0, 1, 1, 0, 1}, 1, 1},
      {"AveragePool", {1, 2, 7, 6}, {3, 2}, {2, 2}, {1, 1}, {}, 0, 0, 2,
       "SAME_LOWER"},
      {"AveragePool", {1, 2, 7, 6}, {3, 2}, {2, 2}, {1, 1}, {}, 0, 1, 2,
       "SAME_UPPER"},
      {"LpPool", {1, 2, 6, 7}, {2, 3}, {2, 2}, {1, 1}, {1, 1, 1, 1}, 0, 0, 2},
      {"LpPool", {1, 2, 6, 7}, {3, 3}, {1, 2}, {1, 1}, {0, 0, 0, 0}, 0, 0, 3},
  };
  std::vector<NumpyCase> cases;
  std::vector<NdArray> xs;
  for (size_t c = 0; c < table.size(); ++c) {
    const PoolCase& t = table[c];
    // The row number is the seed, so each row has its own repeatable input. Negative values matter
    // here: a maximum that counted padding as zero would differ, and so would an Lp norm that
    // skipped the absolute value.
    xs.push_back(random_floats(t.shape, static_cast<unsigned>(c), -3, 3));
    const auto [pb, pe] = pads_of(t);
    // For lp the oracle multiplies a mean of |v| ** p by the kernel size to get back the window's
    // sum. That works because it counts padded zeros in the divisor, which is then the full kernel
    // size.
    const std::string mode =
        t.op == "MaxPool" ? "max" : t.op == "AveragePool" ? "avg" : "lp";
    // The arguments are passed by position, so their order must follow the signature of pool in
    // the script.
    cases.push_back({{xs.back()},
                     std::string(kTorchPool) + "y = pool(x0, '" + mode + "', " +
                         py_list(t.kernel) + ", " + py_list(t.strides) +
                         ", " + py_list(t.dilations) + ", " + py_list(pb) +
                         ", " + py_list(pe) + ", " + (t.ceil ? "True" : "False") + ", " +
                         (t.include ? "True" : "False") + ", " +
                         std::to_string(t.p) + ")"});
  }
  const auto want = numpy_eval(cases);
  // Stops before the loop below could index past the end of a short answer.
  ASSERT_EQ(want.size(), table.size());
  for (size_t c = 0; c < table.size(); ++c) {
    const PoolCase& t = table[c];
    SCOPED_TRACE(t.op + " case " + std::to_string(c));
    std::map<std::string, AttrValue> attrs = {
        {"kernel_shape", t.kernel}, {"strides", t.strides},
        {"auto_pad", t.auto_pad}};
    // Rows that use auto_pad leave the attribute out altogether instead of passing an empty list.
    if (!t.pads.empty()) attrs["pads"] = t.pads;
    // The oracle uses dilations for max alone, and the rows of the other operators all have 1.
    if (t.op == "MaxPool") attrs["dilations"] = t.dilations;
    // The oracle's lp branch takes no ceil flag, so LpPool is run without one.
    if (t.op != "LpPool") attrs["ceil_mode"] = t.ceil;
    if (t.op == "AveragePool") attrs["count_include_pad"] = t.include;
    if (t.op == "LpPool") attrs["p"] = t.p;
    const size_t outputs = t.op == "MaxPool" ? 2 : 1;
    const auto got = evaluate_node(test_node(t.op, 1, outputs, 12, attrs), {xs[c]});
    // The oracle returns no indices when begin and end pads differ, since it pads the tensor
    // itself and torch then counts positions in the padded one. MaxPool still gives two outputs,
    // and only the values are compared in such rows.
    ASSERT_LE(want[c].size(), got.size());
    for (size_t k = 0; k < want[c].size(); ++k) {
      EXPECT_TRUE(arrays_near(got[k], want[c][k])) << "output " << k;
    }
  }
}

// GlobalLpPool gets no p attribute, so the square root of the sum of squares checks its default of
// 2.
TEST(PoolTest, GlobalPoolsMatchNumpy) {
  const std::vector<std::pair<std::string, std::string>> ops = {
      {"GlobalAveragePool", "np.mean(x0, axis=a, keepdims=True)"},
      {"GlobalMaxPool", "np.max(x0, axis=a, keepdims=True)"},
      {"GlobalLpPool", "np.sqrt(np.sum(x0 * x0, axis=a, keepdims=True))"},
  };
  // One, two and three spatial axes.
  const std::vector<Shape> shapes = {{2, 3, 5}, {1, 2, 3, 4}, {1, 2, 2, 3, 4}};
  std::vector<NumpyCase> cases;
  std::vector<std::pair<std::string, NdArray>> runs;
  unsigned seed = 0;
  for (const auto& [op, code] : ops) {
    for (const Shape& s : shapes) {
      // `runs` and `cases` grow together, so the index c below names the same input in both.
      runs.emplace_back(op, random_floats(s, ++seed));
      cases.push_back({{runs.back().second},
                       "a = tuple(range(2, x0.ndim))\ny = " + code});
    }
  }
  const auto want = numpy_eval(cases);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t c = 0; c < runs.size(); ++c) {
    SCOPED_TRACE(runs[c].first + " case " + std::to_string(c));
    EXPECT_TRUE(arrays_near(
        evaluate_node(test_node(runs[c].first, 1, 1, 2), {runs[c].second})[0],
        want[c][0]));
  }
}

// Column-major indices (storage_order 1) and integer data.
TEST(PoolTest, MaxPoolStorageOrderAndIntegers) {
  // The rows are 1 9 2 and 8 3 7, so both 2 × 2 windows contain the 9 and report the same index.
  // Row-major order would give 1 for it, which tells the two orders apart.
  const NdArray x = NdArray::from<float>({1, 1, 2, 3}, {1, 9, 2, 8, 3, 7});
  const Node node = test_node("MaxPool", 1, 2, 12,
                              {{"kernel_shape", std::vector<int64_t>{2, 2}},
                               {"storage_order", int64_t{1}}});
  const auto got = evaluate_node(node, {x});
  EXPECT_EQ(got[0], NdArray::from<float>({1, 1, 1, 2}, {9, 9}));
  // 9 sits at row 0, column 1: 0 + 1 * 2 counted down the columns.
  EXPECT_EQ(got[1], NdArray::from<int64_t>({1, 1, 1, 2}, {2, 2}));

  // With one element of padding at each end and stride 2, the windows hold {-128}, {-5, 127} and
  // {-1}. Padding read as zero would beat both -128 and -1.
  const NdArray i8 = NdArray::from<int8_t>({1, 1, 4}, {-128, -5, 127, -1});
  // 255 wins its window only if the bytes are compared as unsigned; as a signed byte it would be
  // -1 and lose to 3.
  const NdArray u8 = NdArray::from<uint8_t>({1, 1, 4}, {0, 255, 3, 4});
  const Node padded = test_node("MaxPool", 1, 1, 12,
                                {{"kernel_shape", std::vector<int64_t>{2}},
                                 {"pads", std::vector<int64_t>{1, 1}},
                                 {"strides", std::vector<int64_t>{2}}});
  // The padding never wins, even against the lowest value.
  EXPECT_EQ(evaluate_node(padded, {i8})[0],
            NdArray::from<int8_t>({1, 1, 3}, {-128, 127, -1}));
  EXPECT_EQ(evaluate_node(padded, {u8})[0],
            NdArray::from<uint8_t>({1, 1, 3}, {0, 255, 4}));
}

TEST(PoolTest, MaxUnpool) {
  const NdArray x = NdArray::from<float>({1, 1, 2, 2}, {5, 6, 7, 8});
  // Positions in the 4 × 4 output, whose side is (2 - 1) * 2 + 2 = 4: index 5 is row 1, column 1.
  const NdArray i = NdArray::from<int64_t>({1, 1, 2, 2}, {5, 7, 13, 15});
  const std::map<std::string, AttrValue> attrs = {
      {"kernel_shape", std::vector<int64_t>{2, 2}},
      {"strides", std::vector<int64_t>{2, 2}}};
  std::vector<float> plain(16, 0);
  plain[5] = 5, plain[7] = 6, plain[13] = 7, plain[15] = 8;
  EXPECT_EQ(evaluate_node(test_node("MaxUnpool", 2, 1, 11, attrs), {x, i})[0],
            NdArray::from<float>({1, 1, 4, 4}, plain));
  // A larger output_shape keeps each value's coordinates.
  std::vector<float> wide(25, 0);
  // Row 1, column 1 is 1 * 5 + 1 = 6 in a tensor 5 wide, and 15, at row 3, column 3, moves to 18.
  wide[6] = 5, wide[8] = 6, wide[16] = 7, wide[18] = 8;
  EXPECT_EQ(evaluate_node(test_node("MaxUnpool", 3, 1, 11, attrs),
                          {x, i, NdArray::from<int64_t>({4}, {1, 1, 5, 5})})[0],
            NdArray::from<float>({1, 1, 5, 5}, wide));
  // Indices from MaxPool put each (positive) maximum back in place.
  const NdArray big = random_floats({2, 3, 6, 4}, 7, 0.5f, 1);
  const Node pool = test_node("MaxPool", 1, 2, 12, attrs);
  const auto pooled = evaluate_node(pool, {big});
  const auto back = evaluate_node(test_node("MaxUnpool", 2, 1, 11, attrs),
                                  {pooled[0], pooled[1]})[0];
  // `back` can't be compared with `big`, because the elements that were not a maximum are lost.
  EXPECT_EQ(evaluate_node(pool, {back})[0], pooled[0]);
  // 16 is the first index past the 16 elements of the 4 × 4 output.
  EXPECT_THROW(
      evaluate_node(test_node("MaxUnpool", 2, 1, 11, attrs),
                    {x, NdArray::from<int64_t>({1, 1, 2, 2}, {0, 1, 2, 16})}),
      Error);
}

TEST(PoolTest, Refusals) {
  const Graph graph;
  const Registry& r = Registry::builtin();
  Node dilated = test_node("AveragePool", 1, 1, 19,
                           {{"kernel_shape", std::vector<int64_t>{2}},
                            {"dilations", std::vector<int64_t>{2}}});
  EXPECT_NE(r.refusal(dilated, graph), "");
  // The same node passes with a dilation of 1, so it is the value that is refused and not the
  // attribute's presence.
  dilated.attrs["dilations"] = std::vector<int64_t>{1};
  EXPECT_EQ(r.refusal(dilated, graph), "");
  const NdArray x(DType::kFloat32, {1, 1, 3});
  // Without a kernel_shape only the global forms can work out a window.
  EXPECT_THROW(evaluate_node(test_node("MaxPool", 1, 1, 12), {x}), Error);
  // A kernel of 4 doesn't fit an unpadded axis of 3, and this has to be an error, not an empty
  // output.
  EXPECT_THROW(evaluate_node(test_node("MaxPool", 1, 1, 12,
                                       {{"kernel_shape",
                                         std::vector<int64_t>{4}}}),
                             {x}),
               Error);
}

}  // namespace
}  // namespace zorv::engine
