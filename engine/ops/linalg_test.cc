/*
 * Tests Einsum, Det and Unique mainly by comparing them with numpy's einsum, linalg.det and
 * unique. Tables of shapes, dtypes and attributes are turned into nodes, seeded random inputs and
 * numpy snippets, then passed to expect_numpy together. Failures are tested at two stages:
 * equations refused from the node alone, and shapes refused once the operands are known. One
 * Unique test runs a node directly, to see how many outputs come back.
 */
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/ops/op_test_util.h"

namespace zorv::engine {
namespace {

using ::testing::HasSubstr;
using testing::convert;
using testing::ErrorCase;
using testing::expect_errors;
using testing::expect_numpy;
using testing::OpCase;
using testing::random_floats;
using testing::test_node;
using testing::truncated;

TEST(EinsumTest, MatchesNumpy) {
  struct Case {
    std::string equation;
    std::vector<Shape> shapes;
    DType dtype = DType::kFloat32;
    // Passed to `truncated` for dtypes other than float32; float32 cases use the random values as
    // they are and ignore it.
    double scale = 1;
  };
  // Shapes [2, 1, 3, 4] and [5, 4, 2] broadcast their ellipsis axes to [2, 5], giving [2, 5, 3,
  // 2]. Shapes [3, 0] and [0, 2] sum over an empty axis and must give a 3x2 result of zeros.
  const std::vector<Case> table = {
      {"ij,jk->ik", {{3, 4}, {4, 5}}},
      {"bij,bjk->bik", {{2, 3, 4}, {2, 4, 5}}},
      {"ij->ji", {{3, 4}}},
      {"ji", {{3, 4}}},  // implicit: the output is ij
      {"ii->i", {{4, 4}}},
      {"ii", {{4, 4}}},
      {"iji->j", {{3, 2, 3}}},
      {"...ii->...i", {{2, 3, 3, 3}}},
      {"i,i", {{5}, {5}}},
      {"i,j->ij", {{3}, {4}}},
      {"ijk->", {{2, 3, 4}}},
      {"...ij,...jk->...ik", {{2, 1, 3, 4}, {5, 4, 2}}},
      {"...j,j...->...", {{2, 3}, {3}}},
      {"ij,ij->ij", {{1, 3}, {2, 3}}},
      {"ij,jk,kl->il", {{2, 3}, {3, 4}, {4, 2}}},
      {"ij,jk,ik->", {{2, 3}, {3, 4}, {2, 4}}},
      {"bA,Ab", {{2, 3}, {3, 2}}},
      {"Ba,Bc", {{2, 3}, {2, 4}}},  // implicit: ASCII order, B before a
      {" ij , jk -> ki ", {{3, 2}, {2, 4}}},
      {"ij,jk->ik", {{3, 0}, {0, 2}}},
      {"ij,jk->ik", {{3, 4}, {4, 5}}, DType::kFloat64},
      // Integer sums wrap as numpy's do.
      {"ij,jk->ik", {{3, 40}, {40, 2}}, DType::kInt32, 60000},
      {"i,i->", {{30}, {30}}, DType::kInt8, 100},
      {"ij->j", {{8, 3}}, DType::kUInt8, 100},
      {"bij,bkj->bik", {{2, 3, 4}, {2, 2, 4}}, DType::kInt64, 1000},
  };
  std::vector<OpCase> cases;
  for (size_t c = 0; c < table.size(); ++c) {
    const Case& t = table[c];
    OpCase oc{test_node("Einsum", t.shapes.size(), 1, 12,
                        {{"equation", t.equation}}),
              {},
              "y = np.einsum('" + t.equation + "'"};
    // Completes the call begun above, for example y = np.einsum('ij,jk->ik', x0, x1).
    for (size_t k = 0; k < t.shapes.size(); ++k) {
      oc.numpy += ", x" + std::to_string(k);
    }
    oc.numpy += ")";
    for (size_t k = 0; k < t.shapes.size(); ++k) {
      // The seed 5 * c + k differs for every operand as long as no case has more than five.
      const NdArray r = random_floats(t.shapes[k], static_cast<unsigned>(5 * c + k));
      oc.inputs.push_back(t.dtype == DType::kFloat32
                              ? r
                              : convert(truncated(r, t.scale), t.dtype));
    }
    cases.push_back(oc);
  }
  // The kernel sums floats in double while numpy sums float32 in its own precision, so the last
  // digits may differ.
  expect_numpy(cases, 1e-5);
}

// No operands are supplied: these faults must show from the equation and the number of inputs
// alone. In the first row the equation is well formed and only the count is wrong.
TEST(EinsumTest, RefusesMalformedEquations) {
  const Graph graph;
  struct Bad {
    std::string equation;
    size_t inputs;
    std::string message;
  };
  const std::vector<Bad> table = {
      {"ij,jk->ik", 1, "has 2 operands, the node 1"},
      {"i1->i", 1, "holds '1', not a letter"},
      {"...i...->i", 1, "two ellipses"},
      {"ij->ii", 1, "output letter 'i' appears twice"},
      {"ij->k", 1, "output letter 'k' is in no operand"},
  };
  for (const Bad& t : table) {
    EXPECT_THAT(Registry::builtin().refusal(
                    test_node("Einsum", t.inputs, 1, 12,
                              {{"equation", t.equation}}),
                    graph),
                HasSubstr(t.message));
  }
}

// These equations parse, so the faults come to light only when the axes are matched with the
// subscripts.
TEST(EinsumTest, ErrorsNameTheOperandAtFault) {
  const auto node = [](const std::string& eq, size_t inputs) {
    return test_node("Einsum", inputs, 1, 12, {{"equation", eq}});
  };
  // Operand 0 has already set j to 4 when operand 1 brings 3, so operand 1 is the one named. In
  // the last case the leading axis falls to the ellipsis, which the output omits.
  expect_errors({
      {node("ij,jk->ik", 2), {random_floats({3, 4}, 1), random_floats({3, 5}, 2)},
       "operand 1 of shape [3, 5] has an axis of size 3 where another "
       "operand has 4"},
      {node("ii->i", 1), {random_floats({3, 4}, 1)},
       "repeats a subscript over axes of different sizes"},
      {node("ij->i", 1), {random_floats({2, 3, 4}, 1)},
       "operand 0 of shape [2, 3, 4] has 2 subscripts"},
      {node("...ij->ij", 1), {random_floats({2, 3, 4}, 1)},
       "no ellipsis for the operands' 1 ellipsis axes"},
  });
}

TEST(DetTest, MatchesNumpy) {
  std::vector<OpCase> cases;
  // The empty shapes differ in meaning: [0, 0] is one empty matrix with determinant 1, [3, 0, 0]
  // is three of them, and [0, 2, 2] holds no matrices and gives an empty result.
  const std::vector<Shape> shapes = {{1, 1}, {3, 3}, {2, 4, 4}, {2, 1, 5, 5},
                                     {0, 0}, {3, 0, 0}, {0, 2, 2}};
  for (size_t c = 0; c < shapes.size(); ++c) {
    cases.push_back({test_node("Det", 1, 1, 11),
                     {random_floats(shapes[c], static_cast<unsigned>(c))},
                     "y = np.linalg.det(x0)"});
  }
  // A singular matrix, one that needs a row swap, and float64.
  cases.push_back({test_node("Det", 1, 1, 11),
                   {NdArray::from<float>({3, 3}, {1, 2, 3, 2, 4, 6, 1, 0, 1})},
                   "y = np.linalg.det(x0)"});
  // Both matrices start with a 0 on the diagonal, so elimination can't begin without a swap. The
  // second becomes the identity after one swap, so its determinant is -1.
  cases.push_back({test_node("Det", 1, 1, 11),
                   {NdArray::from<double>({2, 3, 3}, {0, 1, 2, 3, 0, 5, 7, 8, 0,
                                                      0, 0, 1, 0, 1, 0, 1, 0, 0})},
                   "y = np.linalg.det(x0)"});
  expect_numpy(cases, 1e-5);
  expect_errors({{test_node("Det", 1, 1, 11), {random_floats({3, 4}, 1)},
                  "X of shape [3, 4] is not a stack of square matrices"}});
}

TEST(UniqueTest, MatchesNumpyForEveryAxisAndOrder) {
  // np.unique returns sorted values only, so for sorted = 0 the snippet reorders by first index: o
  // lists the groups by first occurrence, and argsort(o), its inverse, renumbers inv. inv is
  // flattened because its shape differs between numpy releases.
  const std::string code = R"(
ax = None if axis == 'none' else axis
u, i, inv, c = np.unique(x0, axis=ax, return_index=True,
                         return_inverse=True, return_counts=True)
inv = inv.reshape(-1)
if not is_sorted:
    o = np.argsort(i, kind='stable')
    u = np.take(u, o, axis=0 if ax is None else ax)
    i, c, inv = i[o], c[o], np.argsort(o)[inv]
y = [u, i, inv, c]
)";
  struct Case {
    Shape shape;
    std::optional<int64_t> axis;
    bool sorted;
    DType dtype = DType::kFloat32;
  };
  // Negative axes are included, as is [3, 0] on axis 0, where the three empty slices count as
  // equal and collapse into one.
  const std::vector<Case> table = {
      {{12}, std::nullopt, true},
      {{12}, std::nullopt, false},
      {{3, 4}, std::nullopt, false, DType::kInt64},
      {{6, 2}, 0, true},
      {{6, 2}, 0, false, DType::kInt32},
      {{2, 6}, 1, true, DType::kInt8},
      {{2, 6}, -1, false},
      {{2, 5, 2}, 1, true},
      {{2, 5, 2}, -2, false, DType::kFloat64},
      {{7}, std::nullopt, true, DType::kBool},
      {{0}, std::nullopt, true},
      {{3, 0}, 0, true},
  };
  std::vector<OpCase> cases;
  for (size_t c = 0; c < table.size(); ++c) {
    const Case& t = table[c];
    std::map<std::string, AttrValue> attrs = {
        {"sorted", int64_t{t.sorted ? 1 : 0}}};
    // The attribute is left out altogether when flattening, since any axis value would select
    // slices.
    if (t.axis) attrs["axis"] = *t.axis;
    // Few distinct values (and slices) so that many repeat.
    const NdArray x = convert(
        truncated(random_floats(t.shape, static_cast<unsigned>(c), 0, 3)),
        t.dtype);
    // The two settings go in front of the shared snippet, whose text begins with a newline, so
    // is_sorted ends its own line.
    cases.push_back({test_node("Unique", 1, 4, 11, attrs),
                     {x},
                     "axis = " + (t.axis ? std::to_string(*t.axis) : "'none'") +
                         "\nis_sorted = " + (t.sorted ? "True" : "False") +
                         code});
  }
  // NaNs gather into one value after every number; -0 equals 0.
  cases.push_back({test_node("Unique", 1, 4, 11),
                   {NdArray::from<float>({7}, {NAN, 1, -0.0f, NAN, 0, 1, -2})},
                   "axis = 'none'\nis_sorted = True" + code});
  // No tolerance is given, as Unique copies values and doesn't compute them. In the NaN case the
  // kernel gives -2, -0, 1, NaN with first indices 6, 2, 1, 0 and counts 1, 2, 2, 2.
  expect_numpy(cases);
}

// With one output named, the kernel must not create the other three. sorted = 0 keeps the order of
// appearance, so 3 comes before 1 and 2.
TEST(UniqueTest, LeavesOutOutputsTheNodeDoesNotName) {
  const auto got = evaluate_node(test_node("Unique", 1, 1, 11, {{"sorted", int64_t{0}}}),
                                 {NdArray::from<int64_t>({5}, {3, 1, 3, 2, 1})});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == NdArray::from<int64_t>({3}, {3, 1, 2}));
}

}  // namespace
}  // namespace zorv::engine
