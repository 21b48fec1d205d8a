/*
 * Compares the gather, scatter, selection, ordering and cumulative-sum kernels with numpy, then
 * checks the errors and refusals they give. In the first three tests a case joins a node, its
 * input arrays and a Python snippet that reads the inputs as x0, x1 and x2 and leaves the expected
 * result in y. Snippets shared by several cases get a first line that sets their variables, such
 * as a for the axis or f for the reduction. The last two tests need no numpy: one lists error
 * texts, the other asks the registry which reductions it refuses at an opset.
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
using testing::ints;
using testing::iota;
using testing::OpCase;
using testing::random_floats;
using testing::test_node;

NdArray ints32(const Shape& shape, std::vector<int32_t> v) {
  return NdArray::from<int32_t>(shape, v);
}

TEST(GatherTest, GatherFamiliesMatchNumpy) {
  // np.indices gives every output position its own coordinates, and only the grid of axis a is
  // replaced by the indices, after negatives are raised by the axis size. For the {1, 4} indices
  // {2, 0, 1, 2} on axis 1 of i33, row 0 of the data is read at columns 2, 0, 1 and 2.
  const std::string gather_elements =
      "idx = np.where(x1 < 0, x1 + x0.shape[a], x1)\n"
      "g = list(np.indices(x1.shape))\n"
      "g[a] = idx\n"
      "y = x0[tuple(g)]";
  // Merges the first b dimensions into one batch axis, looks up each batch by itself, then
  // restores the shape. The moveaxis call puts the tuple components first because numpy wants one
  // coordinate array per indexed axis. With b = 1, data {2, 3, 4} and indices {2, 2, 1}, each
  // batch gives {2, 4} and the result is {2, 2, 4}.
  const std::string gather_nd =
      "d = x0.reshape((-1,) + x0.shape[b:])\n"
      "i = x1.reshape((-1,) + x1.shape[b:])\n"
      "y = np.stack([dd[tuple(np.moveaxis(ii, -1, 0))] for dd, ii in zip(d, i)])\n"
      "y = y.reshape(x1.shape[:-1] + x0.shape[b + x1.shape[-1]:])";
  const NdArray f234 = random_floats({2, 3, 4}, 1);
  const NdArray i234 = iota({2, 3, 4}, DType::kInt64);
  const NdArray i33 = iota({3, 3}, DType::kInt64);
  // Two Gather cases pin down shapes as well as values: the scalar index on the last axis of {2,
  // 3, 4} drops that axis and gives {2, 3}, and the empty index list on axis 1 gives {2, 0, 4}.
  std::vector<OpCase> cases = {
      {test_node("Gather", 2, 1, 13), {f234, ints({2}, {1, -2})},
       "y = np.take(x0, x1, axis=0)"},
      {test_node("Gather", 2, 1, 13, {{"axis", int64_t{1}}}),
       {f234, ints({2, 2}, {-1, 0, 2, -3})}, "y = np.take(x0, x1, axis=1)"},
      {test_node("Gather", 2, 1, 11, {{"axis", int64_t{-1}}}),
       {i234, ints32({}, {3})}, "y = np.take(x0, x1, axis=-1)"},
      {test_node("Gather", 2, 1, 1, {{"axis", int64_t{1}}}),
       {f234, ints({0}, {})}, "y = np.take(x0, x1, axis=1)"},
      {test_node("GatherElements", 2, 1, 13, {{"axis", int64_t{1}}}),
       {f234, ints({2, 2, 3}, {0, 2, -1, 1, 1, 0, -3, 2, 2, 0, 0, 1})},
       "a = 1\n" + gather_elements},
      {test_node("GatherElements", 2, 1, 11, {{"axis", int64_t{-1}}}),
       {i33, ints32({1, 4}, {2, 0, 1, 2})},
       "a = 1\n" + gather_elements},
      {test_node("GatherND", 2, 1, 11), {f234, ints({2, 2}, {1, 2, 0, -1})},
       "b = 0\n" + gather_nd},
      {test_node("GatherND", 2, 1, 13),
       {i234, ints({3, 3}, {1, 2, 3, 0, 0, 0, 1, -1, -2})},
       "b = 0\n" + gather_nd},
      {test_node("GatherND", 2, 1, 12, {{"batch_dims", int64_t{1}}}),
       {f234, ints({2, 2, 1}, {2, 0, 1, 1})}, "b = 1\n" + gather_nd},
      {test_node("GatherND", 2, 1, 13, {{"batch_dims", int64_t{2}}}),
       {f234, ints({2, 3, 1}, {3, 2, 1, 0, 0, 3})}, "b = 2\n" + gather_nd},
  };
  expect_numpy(cases);
}

TEST(GatherTest, ScatterFamiliesMatchNumpy) {
  // Reductions go through f.at because it applies every update even when a position repeats; an
  // indexed y[g] = f(y[g], x2) would keep just one of the repeated updates.
  const std::string scatter_elements =
      "y = x0.copy()\n"
      "g = list(np.indices(x1.shape))\n"
      "g[a] = np.where(x1 < 0, x1 + x0.shape[a], x1)\n"
      "if f is None:\n"
      "    y[tuple(g)] = x2\n"
      "else:\n"
      "    f.at(y, tuple(g), x2)";
  // Walks the index tuples in order, so a repeated tuple sees the result of the one before it. A
  // tuple shorter than the rank of the data picks a whole slice, and x2[t] is then a slice of the
  // same shape.
  const std::string scatter_nd =
      "y = x0.copy()\n"
      "for t in np.ndindex(x1.shape[:-1]):\n"
      "    i = tuple(x1[t])\n"
      "    y[i] = x2[t] if f is None else f(y[i], x2[t])";
  const NdArray f34 = random_floats({3, 4}, 2);
  const NdArray i34 = iota({3, 4}, DType::kInt64);
  const NdArray i23 = iota({2, 3}, DType::kInt64);
  const NdArray u23 = random_floats({2, 3}, 3);
  // Index 1 of axis 0 appears twice in each column but the last.
  const NdArray dup = ints({2, 3}, {1, 0, -1, 1, 2, 0});
  auto scatter = [](int opset, std::string reduction, int64_t axis) {
    std::map<std::string, AttrValue> attrs = {{"axis", axis}};
    // An empty reduction leaves the attribute off the node altogether, which is how the opset 11
    // case is built.
    if (!reduction.empty()) attrs["reduction"] = reduction;
    return test_node("ScatterElements", 3, 1, opset, attrs);
  };
  // In the cases with dup, column 0 names row 1 twice, so one element combines two updates: with
  // the integer updates 3 and 6, mul scales it by 18, while min takes the least of 3, 6 and the
  // old value. The ScatterND cases repeat the tuple (1, 2) for the same purpose, so updates 5 and
  // 7 multiply that element by 35.
  std::vector<OpCase> cases = {
      {test_node("Scatter", 3, 1, 9, {{"axis", int64_t{1}}}),
       {f34, ints({2, 3}, {3, 0, 1, 2, 1, 0}), u23},
       "a, f = 1, None\n" + scatter_elements},
      {scatter(11, "", -2), {f34, ints({2, 3}, {2, 0, -1, 1, 2, 0}), u23},
       "a, f = 0, None\n" + scatter_elements},
      {scatter(16, "add", 0), {f34, dup, u23},
       "a, f = 0, np.add\n" + scatter_elements},
      {scatter(16, "mul", 0), {i34, dup, ints({2, 3}, {3, -4, 5, 6, 7, -8})},
       "a, f = 0, np.multiply\n" + scatter_elements},
      {scatter(18, "max", 0), {f34, dup, u23},
       "a, f = 0, np.maximum\n" + scatter_elements},
      {scatter(18, "min", 0), {i34, dup, ints({2, 3}, {3, -4, 5, 6, 7, -8})},
       "a, f = 0, np.minimum\n" + scatter_elements},
      {test_node("ScatterND", 3, 1, 11),
       {random_floats({4, 3}, 4), ints({2, 1}, {3, -4}), random_floats({2, 3}, 5)},
       "f = None\n" + scatter_nd},
      {test_node("ScatterND", 3, 1, 16, {{"reduction", std::string("add")}}),
       {random_floats({2, 3, 2}, 6), ints({3, 2}, {1, 2, 0, 0, 1, 2}),
        random_floats({3, 2}, 7)},
       "f = np.add\n" + scatter_nd},
      {test_node("ScatterND", 3, 1, 16, {{"reduction", std::string("mul")}}),
       {i23, ints({3, 2}, {1, 2, 0, 0, 1, 2}), ints({3}, {5, -6, 7})},
       "f = np.multiply\n" + scatter_nd},
      {test_node("ScatterND", 3, 1, 18, {{"reduction", std::string("max")}}),
       {random_floats({2, 3}, 8), ints({3, 2}, {1, 2, 0, 0, 1, 2}),
        random_floats({3}, 9)},
       "f = np.maximum\n" + scatter_nd},
      {test_node("ScatterND", 3, 1, 18, {{"reduction", std::string("min")}}),
       {random_floats({2, 3}, 8), ints({1, 1}, {1}), random_floats({1, 3}, 9)},
       "f = np.minimum\n" + scatter_nd},
  };
  expect_numpy(cases);
}

TEST(GatherTest, SelectionAndOrderingMatchNumpy) {
  // The condition may be shorter than the axis it selects from, as with 3 flags for 4 columns; the
  // positions past its end are dropped.
  const auto cond = [](std::vector<bool> v) {
    return NdArray::from<bool>({static_cast<int64_t>(v.size())}, v);
  };
  // Negating the values turns a stable ascending sort into a descending one that still puts the
  // lower index first among equals. The row {3, 1, 3, 2} with k = 3 gives values 3, 3, 2 at
  // indices 0, 2, 3. The pair in y matches the two outputs of the node.
  const std::string top_k =
      "s = -x0 if largest else x0\n"
      "i = np.take(np.argsort(s, axis=a, kind='stable'), range(k), axis=a)\n"
      "y = (np.take_along_axis(x0, i, axis=a), i.astype(np.int64))";
  // Reverse mode flips the input, sums, and flips back. Exclusive mode shifts the sums by one,
  // with a zero in front and the last sum dropped. The dtype argument keeps numpy from widening
  // int32, so {1, 2147483647, 3, 4} with both modes on gives {-2147483642, 7, 4, 0}.
  const std::string cum_sum =
      "a = int(x1)\n"
      "z = np.flip(x0, a) if rev else x0\n"
      "c = np.cumsum(z, axis=a, dtype=x0.dtype)\n"
      "if excl:\n"
      "    c = np.concatenate([np.zeros_like(np.take(c, [0], axis=a)),\n"
      "                        np.take(c, range(c.shape[a] - 1), axis=a)], axis=a)\n"
      "y = np.flip(c, a) if rev else c";
  // Values with ties, so that the order of equal values shows.
  const NdArray ties = ints({3, 4}, {3, 1, 3, 2, 0, 0, 5, 5, 2, 7, 2, 7});
  const NdArray f345 = random_floats({3, 4, 5}, 10);
  const NdArray i34 = iota({3, 4}, DType::kInt64);
  const NdArray i23 = iota({2, 3}, DType::kInt64);
  auto cum = [](int64_t exclusive, int64_t reverse) {
    return test_node("CumSum", 2, 1, 14,
                     {{"exclusive", exclusive}, {"reverse", reverse}});
  };
  // The NonZero case with -0.0f expects negative zero to count as zero. At opset 1 TopK takes k as
  // an attribute, and from opset 10 on the cases pass it as a second input.
  std::vector<OpCase> cases = {
      {test_node("Compress", 2, 1, 11, {{"axis", int64_t{1}}}),
       {random_floats({2, 4}, 11), cond({true, false, true})},
       "y = np.compress(x1, x0, axis=1)"},
      {test_node("Compress", 2, 1, 11, {{"axis", int64_t{-3}}}),
       {f345, cond({false, true, true})}, "y = np.compress(x1, x0, axis=0)"},
      {test_node("Compress", 2, 1, 9), {i23, cond({false, true, false, false, true})},
       "y = np.compress(x1, x0)"},
      {test_node("NonZero", 1, 1, 13), {ints({2, 3}, {0, 4, 0, -1, 0, 2})},
       "y = np.array(np.nonzero(x0), dtype=np.int64)"},
      {test_node("NonZero", 1, 1, 9),
       {NdArray::from<float>({2, 2, 1}, {0.5f, -0.0f, 0.0f, 1.0f})},
       "y = np.array(np.nonzero(x0), dtype=np.int64)"},
      {test_node("NonZero", 1, 1, 9), {NdArray::from<bool>({3}, {false, false, false})},
       "y = np.array(np.nonzero(x0), dtype=np.int64).reshape(1, 0)"},
      {test_node("TopK", 1, 2, 1, {{"k", int64_t{3}}}), {ties},
       "a, k, largest = 1, 3, True\n" + top_k},
      {test_node("TopK", 2, 2, 10, {{"axis", int64_t{0}}}), {ties, ints({1}, {2})},
       "a, k, largest = 0, 2, True\n" + top_k},
      {test_node("TopK", 2, 2, 11, {{"largest", int64_t{0}}}), {ties, ints({1}, {4})},
       "a, k, largest = 1, 4, False\n" + top_k},
      {test_node("TopK", 2, 2, 11, {{"axis", int64_t{-2}}}), {f345, ints({1}, {2})},
       "a, k, largest = 1, 2, True\n" + top_k},
      {cum(0, 0), {f345, ints({}, {1})}, "rev, excl = 0, 0\n" + cum_sum},
      {cum(1, 0), {f345, ints32({}, {-1})}, "rev, excl = 0, 1\n" + cum_sum},
      {cum(0, 1), {i34, ints({}, {0})}, "rev, excl = 1, 0\n" + cum_sum},
      {cum(1, 1), {ints32({4}, {1, 2147483647, 3, 4}), ints({1}, {0})},
       "rev, excl = 1, 1\n" + cum_sum},
  };
  expect_numpy(cases);
}

TEST(GatherTest, ErrorsNameTheNodeAndTheValue) {
  const NdArray f23 = random_floats({2, 3}, 12);
  // Index errors quote the value as the caller gave it: -3 on an axis of size 2 is reported as -3,
  // not as the -1 left after adding the size.
  const std::vector<ErrorCase> cases = {
      {test_node("Gather", 2, 1, 13, {{"axis", int64_t{1}}}), {f23, ints({1}, {3})},
       "node 'Gather' (Gather): index 3 is out of range for axis 1 of size 3"},
      {test_node("Gather", 2, 1, 13, {{"axis", int64_t{2}}}), {f23, ints({1}, {0})},
       "axis 2 is out of range for rank 2"},
      {test_node("GatherElements", 2, 1, 13), {f23, ints({1, 1}, {-3})},
       "index -3 is out of range for axis 0 of size 2"},
      {test_node("GatherND", 2, 1, 13), {f23, ints({1, 3}, {0, 0, 0})},
       "index tuples of length 3 do not fit data of shape [2, 3]"},
      {test_node("ScatterND", 3, 1, 13), {f23, ints({1, 1}, {5}), random_floats({1, 3}, 1)},
       "index 5 is out of range for axis 0 of size 2"},
      {test_node("TopK", 2, 2, 11), {f23, ints({1}, {4})},
       "k 4 is out of range for axis 1 of size 3"},
      {test_node("Gather", 2, 1, 13), {f23, NdArray::from<float>({1}, {0})},
       "indices is float32, not int32 or int64"},
  };
  expect_errors(cases);
}

TEST(GatherTest, CheckRefusesReductionsOfLaterOpsets) {
  Graph graph;
  const Registry& r = Registry::builtin();
  // An empty refusal means the node is accepted. The same max node is refused at opset 16 and
  // accepted at 18, so the answer depends on the opset and not just on the name.
  for (const char* op : {"ScatterElements", "ScatterND"}) {
    Node max16 = test_node(op, 3, 1, 16, {{"reduction", std::string("max")}});
    EXPECT_EQ(r.refusal(max16, graph), "reduction 'max' is not supported");
    Node max18 = test_node(op, 3, 1, 18, {{"reduction", std::string("max")}});
    EXPECT_EQ(r.refusal(max18, graph), "");
    // A name unknown at the newest opset tried here must be refused with the same wording as one
    // that comes too early.
    Node odd = test_node(op, 3, 1, 18, {{"reduction", std::string("mean")}});
    EXPECT_EQ(r.refusal(odd, graph), "reduction 'mean' is not supported");
  }
}

}  // namespace
}  // namespace zorv::engine
