/*
 * Checks MatMul and Gemm against numpy, and checks the errors they raise on bad nodes. The two
 * table tests walk their table twice: the first pass collects inputs and Python code so that one
 * numpy_eval call computes all expected arrays, the second evaluates a single node on the same
 * inputs and compares at the same index. The order of cases and results must therefore stay
 * aligned. The remaining tests cover C before opset 7, an exact scalar result, independence from
 * the thread count, and refusal from the graph alone.
 */
#include <cstring>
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
using testing::numpy_eval;
using testing::NumpyCase;
using testing::random_floats;
using testing::test_node;

TEST(MatMulTest, MatchesNumpyMatmul) {
  struct Case {
    Shape a, b;
    DType dtype = DType::kFloat32;
    double scale = 1;
  };
  // Besides plain matrices, the rows cover vectors on either side, batch axes that broadcast ([2,
  // 1] with [5] gives [2, 5]), an inner size of 0, whose [2, 3] result is all zeros, and an empty
  // batch, whose result is [0, 3, 2].
  const std::vector<Case> table = {
      {{3, 4}, {4, 5}},
      {{4}, {4, 5}},
      {{3, 4}, {4}},
      {{7}, {2, 3, 7, 2}},
      {{2, 1, 3, 4}, {5, 4, 2}},
      {{2, 3, 300}, {300, 600}},
      {{2, 0}, {0, 3}},
      {{0, 3, 4}, {4, 2}},
      {{3, 5}, {2, 5, 4}, DType::kFloat64},
      {{2, 3, 4}, {4, 3}, DType::kInt64, 1000},
      {{3, 4}, {4, 3}, DType::kUInt32, 100},
      // Sums past 2^31 wrap around as numpy's int32 does.
      {{3, 40}, {40, 2}, DType::kInt32, 60000},
  };
  std::vector<NumpyCase> cases;
  for (size_t c = 0; c < table.size(); ++c) {
    const Case& t = table[c];
    // Seeds 2c + 1 and 2c + 2 differ across the whole table: case 0 takes 1 and 2, case 1 takes 3
    // and 4.
    cases.push_back({{convert(random_floats(t.a, 2 * c + 1), t.dtype, t.scale),
                      convert(random_floats(t.b, 2 * c + 2), t.dtype, t.scale)},
                     "y = np.matmul(x0, x1)"});
  }
  const auto want = numpy_eval(cases);
  for (size_t c = 0; c < table.size(); ++c) {
    const auto got =
        evaluate_node(test_node("MatMul", 2, 1, 13),
                      {cases[c].inputs[0], cases[c].inputs[1]});
    EXPECT_TRUE(arrays_near(got[0], want[c][0], 1e-5)) << "case " << c;
  }
}

TEST(GemmTest, MatchesNumpyForEveryAttributeAndBiasShape) {
  using Attrs = std::map<std::string, AttrValue>;
  // An unset `c` means the node has only two inputs, while Shape{} is a scalar C that broadcasts
  // to the whole product.
  struct Case {
    int opset;
    Shape a, b;
    std::optional<Shape> c;
    Attrs attrs;
    DType dtype = DType::kFloat32;
  };
  // m, n and the inner size 4 all differ, so a mixed-up axis shows as a wrong shape or an error.
  const int64_t m = 3, n = 5;
  const std::vector<Case> table = {
      {7, {m, 4}, {4, n}, Shape{m, n}, {}},
      {9, {4, m}, {4, n}, Shape{n},
       {{"transA", int64_t{1}}, {"alpha", 0.5f}, {"beta", -2.0f}}},
      {11, {m, 4}, {n, 4}, Shape{m, 1}, {{"transB", int64_t{1}}}},
      {13, {4, m}, {n, 4}, Shape{1, n},
       {{"transA", int64_t{1}}, {"transB", int64_t{1}}, {"alpha", 2.0f}}},
      {13, {m, 4}, {4, n}, Shape{}, {{"beta", 0.25f}}},
      {13, {m, 4}, {4, n}, Shape{1}, {}},
      {11, {m, 4}, {4, n}, std::nullopt, {{"alpha", 3.0f}}},
      {13, {m, 0}, {0, n}, Shape{n}, {}},
      {13, {m, 4}, {4, n}, Shape{m, n}, {{"alpha", 0.5f}}, DType::kFloat64},
      {13, {m, 4}, {4, n}, Shape{n}, {{"alpha", 2.0f}, {"beta", -3.0f}},
       DType::kInt32},
  };
  std::vector<NumpyCase> cases;
  for (size_t c = 0; c < table.size(); ++c) {
    const Case& t = table[c];
    const double scale = t.dtype == DType::kInt32 ? 100 : 1;
    NumpyCase nc{{convert(random_floats(t.a, 3 * c + 1), t.dtype, scale),
                  convert(random_floats(t.b, 3 * c + 2), t.dtype, scale)},
                 ""};
    // The type of `fallback` chooses which alternative std::get reads, and a mismatch throws. The
    // transpose flags therefore need an int64_t fallback, alpha and beta a float.
    const auto attr_of = [&](const std::string& name, auto fallback) {
      return t.attrs.count(name)
                 ? std::get<decltype(fallback)>(t.attrs.at(name))
                 : fallback;
    };
    const bool ta = attr_of("transA", int64_t{0}) != 0;
    const bool tb = attr_of("transB", int64_t{0}) != 0;
    // std::to_string writes 2.0f as "2.000000", which Python would read as a float; int(...) keeps
    // the int32 case in integers. For floats the factor takes the type of x0, so the expression is
    // not widened.
    const std::string cast =
        t.dtype == DType::kInt32 ? "int" : "x0.dtype.type";
    // For the second row this builds "y = x0.dtype.type(0.500000) * (a @ b)" with a = x0.T and b =
    // x1; the term for C follows only if the case has one.
    nc.code = "a = x0.T if " + std::string(ta ? "True" : "False") +
              " else x0\nb = x1.T if " + (tb ? "True" : "False") +
              " else x1\ny = " + cast + "(" +
              std::to_string(attr_of("alpha", 1.0f)) + ") * (a @ b)";
    if (t.c) {
      nc.inputs.push_back(convert(random_floats(*t.c, 3 * c + 3), t.dtype, scale));
      nc.code += " + " + cast + "(" + std::to_string(attr_of("beta", 1.0f)) +
                 ") * x2";
    }
    nc.code += "\ny = y.astype(x0.dtype)";
    cases.push_back(nc);
  }
  const auto want = numpy_eval(cases);
  for (size_t c = 0; c < table.size(); ++c) {
    const Case& t = table[c];
    std::vector<std::optional<NdArray>> in = {cases[c].inputs[0],
                                              cases[c].inputs[1]};
    // The node is built with in.size() inputs, so leaving C out here gives a Gemm of two inputs.
    if (t.c) in.push_back(cases[c].inputs[2]);
    const auto got = evaluate_node(
        test_node("Gemm", in.size(), 1, t.opset, t.attrs), in);
    EXPECT_TRUE(arrays_near(got[0], want[c][0], 1e-5)) << "case " << c;
  }
}

// Before opset 7, C broadcasts to the product only with broadcast=1.
TEST(GemmTest, BeforeOpset7BroadcastsCOnlyWhenAsked) {
  // With transB the [5, 4] matrix becomes [4, 5], so the product is [3, 5]: `bias` must broadcast
  // to it, `full` already has its shape.
  const NdArray a = random_floats({3, 4}, 1);
  const NdArray b = random_floats({5, 4}, 2);
  const NdArray bias = random_floats({5}, 3);
  const NdArray full = random_floats({3, 5}, 4);
  using Attrs = std::map<std::string, AttrValue>;
  const Attrs broadcast = {{"broadcast", int64_t{1}}, {"transB", int64_t{1}},
                           {"beta", 0.5f}};
  const auto want = numpy_eval({{{a, b, bias}, "y = x0 @ x1.T + 0.5 * x2"},
                                {{a, b, full}, "y = x0 @ x1.T + x2"}});
  // The two ends of the opset range registered for the older form of Gemm.
  for (int opset : {1, 6}) {
    SCOPED_TRACE("opset " + std::to_string(opset));
    EXPECT_TRUE(arrays_near(
        evaluate_node(test_node("Gemm", 3, 1, opset, broadcast),
                      {a, b, bias})[0],
        want[0][0]));
    // Without the broadcast attribute the default of 0 applies, and beta stays 1, which is why
    // want[1] adds x2 unscaled.
    const Node plain =
        test_node("Gemm", 3, 1, opset, {{"transB", int64_t{1}}});
    EXPECT_TRUE(
        arrays_near(evaluate_node(plain, {a, b, full})[0], want[1][0]));
    try {
      evaluate_node(plain, {a, b, bias});
      ADD_FAILURE() << "C [5] taken without broadcast";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(),
                  HasSubstr("'Gemm' (Gemm): C [5] is not of the product's "
                            "shape [3, 5] and broadcast is 0"));
    }
  }
}

// 1 * 4 + 2 * 5 + 3 * 6 = 32. Both axes added to the vectors are dropped again, which leaves shape
// [].
TEST(MatMulTest, VectorTimesVectorIsAScalar) {
  const auto got = evaluate_node(
      test_node("MatMul", 2, 1, 13),
      {NdArray::from<float>({3}, {1, 2, 3}), NdArray::from<float>({3}, {4, 5, 6})});
  EXPECT_TRUE(got[0] == NdArray::scalar<float>(32));
}

// Splitting the product among threads must not change a single bit.
TEST(MatMulTest, ResultDoesNotDependOnThreads) {
  // 37 rows do not divide evenly by 3 threads. The arrays are compared with ==, not a tolerance,
  // and must outlive the views taken of them.
  const NdArray a = random_floats({2, 37, 300}, 1);
  const NdArray b = random_floats({300, 700}, 2);
  const Tensor av = view_of(a), bv = view_of(b);
  const std::vector<const Tensor*> in = {&av, &bv};
  const Node node = test_node("MatMul", 2, 1, 13);
  EXPECT_TRUE(evaluate_node(node, in, Registry::builtin(), 1)[0] ==
              evaluate_node(node, in, Registry::builtin(), 3)[0]);
}

TEST(MatMulTest, ErrorsNameTheNodeAndTheShapes) {
  struct Bad {
    std::string op;
    std::vector<Shape> inputs;
    std::map<std::string, AttrValue> attrs;
    std::string message;
  };
  // Each message is a fragment of the full error text. In the fifth row the product is [3, 5], so
  // a C of [4] meets the 5 and fails.
  const std::vector<Bad> table = {
      {"MatMul", {{3, 4}, {5, 2}}, {}, "[3, 4] and [5, 2] do not multiply"},
      {"MatMul", {{2, 3, 4}, {3, 4, 2}}, {}, "do not broadcast"},
      {"MatMul", {{}, {3}}, {}, "must not be scalars"},
      {"Gemm", {{3, 4}, {3, 5}}, {}, "do not multiply"},
      {"Gemm", {{3, 4}, {4, 5}, {4}}, {}, "C [4] of float32 does not broadcast"},
      {"Gemm", {{3, 4}, {4, 5}, {2, 3, 5}}, {}, "does not broadcast"},
      {"Gemm", {{2, 3, 4}, {4, 5}}, {}, "must be matrices"},
  };
  for (const Bad& t : table) {
    std::vector<std::optional<NdArray>> in;
    for (const Shape& s : t.inputs) in.push_back(random_floats(s, 1));
    Node node = test_node(t.op, in.size(), 1, 13, t.attrs);
    // A name of its own shows that the error quotes the node's name and not just its operator.
    node.name = "fc2";
    try {
      evaluate_node(node, in);
      ADD_FAILURE() << t.message;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("'fc2' (" + t.op + ")"));
      EXPECT_THAT(e.what(), HasSubstr(t.message));
    }
  }
}

TEST(GemmTest, RefusesFractionalScalesOnIntegers) {
  Graph graph;
  // The refusal depends on the type the graph records for input x0; no tensor is evaluated.
  // Changing that type to float32 below makes the same alpha of 0.5 acceptable.
  graph.tensor("x0").dtype = DType::kInt32;
  const Node half = test_node("Gemm", 2, 1, 13, {{"alpha", 0.5f}});
  const Node two = test_node("Gemm", 2, 1, 13, {{"beta", 2.0f}});
  EXPECT_THAT(Registry::builtin().refusal(half, graph),
              HasSubstr("whole numbers"));
  EXPECT_EQ(Registry::builtin().refusal(two, graph), "");
  graph.tensor("x0").dtype = DType::kFloat32;
  EXPECT_EQ(Registry::builtin().refusal(half, graph), "");
}

}  // namespace
}  // namespace zorv::engine
