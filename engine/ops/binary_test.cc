/*
 * Most tests here gather OpCases, each made of a node, its inputs and a numpy snippet that
 * computes the expected y from x0, x1 and so on, and pass them to expect_numpy with a tolerance of
 * 1e-5. Wrap-around, refusals and error texts are tested by calling run or Registry::refusal
 * directly and comparing with results written out by hand. Inputs for the numpy cases come mostly
 * from random_values; each such test counts its seeds up from its own starting number, so that
 * every draw has a different seed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/ops/op_test_util.h"
#include "engine/registry.h"

namespace zorv::engine {
namespace {

using testing::expect_numpy;
using testing::OpCase;
using testing::random_floats;
using testing::run;
using testing::test_node;

// Random values of `shape` as `dtype`: whole numbers in [lo, hi) for the
// integer types, so that ties and exact quotients occur.
NdArray random_values(DType dtype, const Shape& shape, unsigned seed,
                      float lo = -9, float hi = 9) {
  const NdArray f = random_floats(shape, seed, lo, hi);
  NdArray a(dtype, shape);
  for (size_t i = 0; i < a.size(); ++i) {
    const float v = f.at<float>(i);
    // Writes the bytes of x as element i. The size of T sets both the offset and the length, so
    // each case below must pass exactly the C++ type of its dtype, or the elements would land in
    // the wrong places.
    auto put = [&]<typename T>(T x) {
      std::memcpy(a.bytes().data() + i * sizeof(T), &x, sizeof(T));
    };
    switch (dtype) {
      case DType::kFloat32:
        put(v);
        break;
      case DType::kFloat64:
        // The division by 3 gives doubles that are mostly not exact floats. It also shrinks the
        // range: bounds of 0.5 and 4 become about 0.17 and 1.33.
        put(static_cast<double>(v) / 3);
        break;
      case DType::kInt8:
        // floor spreads the whole numbers evenly, -8.5 becoming -9. A cast alone would truncate
        // toward zero and send everything between -1 and 1 to 0.
        put(static_cast<int8_t>(std::floor(v)));
        break;
      case DType::kInt16:
        put(static_cast<int16_t>(std::floor(v)));
        break;
      case DType::kInt32:
        put(static_cast<int32_t>(std::floor(v)));
        break;
      case DType::kInt64:
        put(static_cast<int64_t>(std::floor(v)));
        break;
      case DType::kUInt8:
        // Converting a negative float to an unsigned type is undefined in C++, so callers must
        // pass a `lo` of at least 0 for the unsigned types.
        put(static_cast<uint8_t>(std::floor(v)));
        break;
      case DType::kUInt16:
        put(static_cast<uint16_t>(std::floor(v)));
        break;
      case DType::kUInt32:
        put(static_cast<uint32_t>(std::floor(v)));
        break;
      case DType::kUInt64:
        put(static_cast<uint64_t>(std::floor(v)));
        break;
      default:
        // ADD_FAILURE marks the test as failed but does not leave the function, so the array is
        // still returned.
        ADD_FAILURE() << "no random " << dtype_name(dtype);
    }
  }
  return a;
}

// Pairs of shapes covering each way of reading the operands: one shape,
// a scalar on either side, a per-channel operand, trailing and leading
// broadcasts on both sides at once, and an empty result.
const std::vector<std::pair<Shape, Shape>> kShapePairs = {
    {{2, 3, 4}, {2, 3, 4}},
    {{2, 3, 4}, {}},
    {{}, {2, 3, 4}},
    {{1}, {5}},
    {{2, 3, 4, 5}, {1, 3, 1, 1}},
    {{2, 3, 4, 5}, {3, 1, 1}},
    {{2, 3, 4, 5}, {2, 3, 1, 1}},
    {{4, 5}, {5}},
    {{3, 1}, {1, 4}},
    {{2, 1, 4, 1}, {3, 1, 5}},
    {{1, 3, 1, 5}, {2, 1, 4, 1}},
    {{0, 3}, {3}},
    {{2, 3}, {2, 1, 3}}};

// Floating-point types run over every pair in kShapePairs. The integer types use the one pair [2,
// 3, 4] with [3, 1], as their concern is the arithmetic more than the way operands are read.
TEST(ArithmeticTest, MatchesNumpyOverShapesAndTypes) {
  struct Op {
    std::string name, code;
  };
  const std::vector<Op> ops = {{"Add", "y = x0 + x1"},
                               {"Sub", "y = x0 - x1"},
                               {"Mul", "y = x0 * x1"},
                               {"Div", "y = x0 / x1"}};
  std::vector<OpCase> cases;
  unsigned seed = 1;
  for (const Op& op : ops) {
    for (const auto& [a, b] : kShapePairs) {
      for (DType t : {DType::kFloat32, DType::kFloat64}) {
        // x1 is also the divisor of Div, so it is drawn from 0.5 upward and stays clear of 0.
        NdArray x1 = random_values(t, b, seed++, 0.5, 4);
        cases.push_back({test_node(op.name, 2, 1, 14),
                         {random_values(t, a, seed++), x1},
                         op.code});
      }
    }
    for (DType t : {DType::kInt8, DType::kInt32, DType::kInt64, DType::kUInt8,
                    DType::kUInt64}) {
      // numpy's integer quotient rounds down; ONNX's truncates.
      const std::string code =
          op.name == "Div" ? "y = (np.sign(x0) * np.sign(x1) * (np.abs(x0) // "
                             "np.abs(x1))).astype(x0.dtype)"
                           : op.code;
      // Signed dividends reach below zero, where truncating and rounding down part ways: -7 / 2 is
      // -3 truncated and -4 rounded down. The divisors start at 1, since a zero would make Div
      // throw.
      const bool is_signed =
          t == DType::kInt8 || t == DType::kInt32 || t == DType::kInt64;
      cases.push_back({test_node(op.name, 2, 1, 14),
                       {random_values(t, {2, 3, 4}, seed++, is_signed ? -9 : 0),
                        random_values(t, {3, 1}, seed++, 1, 9)},
                       code});
    }
  }
  expect_numpy(cases, 1e-5);
}

TEST(ArithmeticTest, IntegerResultsWrapAndTruncate) {
  struct Row {
    std::string op;
    NdArray a, b, want;
  };
  // kMin32 / -1 would be 2147483648, one more than the largest int32, and is expected to wrap back
  // to kMin32.
  constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
  // kMax64 + 1 wraps to the smallest int64. -kMax64 is one above the smallest, so subtracting 2
  // goes one step below it and wraps to kMax64.
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  // In uint16, 65535 * 65535 is 4294836225, which leaves 1 modulo 65536; the product is also too
  // large for the int that C++ would promote the operands to. In int8, 100 * 3 is 300 and 300 -
  // 256 is 44, while -128 * -1 is 128 and wraps to -128. In uint8, 1 - 2 gives 255. The Div rows
  // take each combination of signs.
  const std::vector<Row> rows = {
      {"Add", NdArray::from<int64_t>({2}, {kMax64, -kMax64}),
       NdArray::from<int64_t>({2}, {1, -2}),
       NdArray::from<int64_t>({2},
                              {std::numeric_limits<int64_t>::min(), kMax64})},
      {"Mul", NdArray::from<uint16_t>({1}, {65535}),
       NdArray::from<uint16_t>({1}, {65535}),
       NdArray::from<uint16_t>({1}, {1})},
      {"Mul", NdArray::from<int8_t>({2}, {100, -128}),
       NdArray::from<int8_t>({2}, {3, -1}),
       NdArray::from<int8_t>({2}, {44, -128})},
      {"Sub", NdArray::from<uint8_t>({1}, {1}),
       NdArray::from<uint8_t>({1}, {2}), NdArray::from<uint8_t>({1}, {255})},
      {"Div", NdArray::from<int32_t>({6}, {-7, 7, -7, 7, 0, kMin32}),
       NdArray::from<int32_t>({6}, {2, 2, -2, -2, 3, -1}),
       NdArray::from<int32_t>({6}, {-3, 3, 3, -3, 0, kMin32})},
      {"Div", NdArray::from<uint32_t>({2}, {7, 4000000000u}),
       NdArray::from<uint32_t>({2}, {2, 3}),
       NdArray::from<uint32_t>({2}, {3, 1333333333u})},
  };
  for (const Row& row : rows) {
    // The rows share one expectation, so the trace tells which operator and type a failure belongs
    // to.
    SCOPED_TRACE(row.op + " " + std::string(dtype_name(row.a.dtype())));
    EXPECT_EQ(run(test_node(row.op, 2, 1, 14), {row.a, row.b}), row.want);
  }
}

TEST(ArithmeticTest, ErrorsNameTheNodeAndTheValue) {
  struct Row {
    std::string op;
    std::vector<NdArray> inputs;
    // A piece of the error's text, looked for anywhere in it, so a row may leave out the parts it
    // does not care about.
    std::string message;
  };
  // Arrays built from a type and a shape alone serve the rows whose error comes before any element
  // is read. In the first Pow row, 2 to the 1 succeeds and the second element fails, so the error
  // arises partway through the walk. In the second, 10 to the 10.5 is about 3.16e10, too large for
  // int32.
  const std::vector<Row> rows = {
      {"Div",
       {NdArray::from<int32_t>({3}, {1, 2, 3}),
        NdArray::from<int32_t>({3}, {1, 0, 1})},
       "node 'Div' (Div): integer division by zero (element 1 of input 1)"},
      {"Mod",
       {NdArray::from<int64_t>({2}, {1, 2}), NdArray::from<int64_t>({}, {0})},
       "node 'Mod' (Mod): integer division by zero"},
      {"Add",
       {NdArray::from<float>({2}, {1, 2}), NdArray::from<int64_t>({2}, {1, 2})},
       "node 'Add' (Add): input 1 is int64 but input 0 is float32"},
      {"Mul",
       {NdArray(DType::kFloat32, {2, 3}), NdArray(DType::kFloat32, {2})},
       "node 'Mul' (Mul): shapes [2, 3], [2] do not broadcast"},
      {"Sub",
       {NdArray(DType::kFloat16, {2}), NdArray(DType::kFloat16, {2})},
       "node 'Sub' (Sub): element type float16 is not supported"},
      {"Pow",
       {NdArray::from<int32_t>({2}, {2, 0}),
        NdArray::from<int32_t>({2}, {1, -2})},
       "node 'Pow' (Pow): 0 raised to the negative power -2"},
      {"Pow",
       {NdArray::from<int32_t>({1}, {10}), NdArray::from<float>({1}, {10.5f})},
       "does not fit in int32"},
      {"Sum", {}, "node 'Sum' (Sum): needs at least one input"},
  };
  for (const Row& row : rows) {
    try {
      // The node gets as many inputs as the row lists, since the Sum row has none. Opset 13 lies
      // within the range of every operator named here.
      run(test_node(row.op, row.inputs.size(), 1, 13), row.inputs);
      // Reached only when run throws nothing, which would otherwise pass unnoticed.
      ADD_FAILURE() << row.message << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos)
          << e.what();
    }
  }
}

// The two kinds of remainder agree when dividend and divisor have the same sign. Dividends are
// therefore drawn on both sides of zero, and each setting of fmod meets positive and negative
// divisors.
TEST(ModTest, FollowsTheDivisorsSignUnlessFmod) {
  std::vector<OpCase> cases;
  unsigned seed = 100;
  for (DType t : {DType::kInt8, DType::kInt32, DType::kInt64}) {
    for (int64_t fmod : {0, 1}) {
      // Both ranges stay clear of 0. After floor, the first holds 1 to 4 and the second -5 to -2,
      // so a divisor of -1 does not come up here and has its own case at the end of the test.
      NdArray divisor = random_values(t, {4, 1}, seed++, 1, 5);
      // Negative divisors too.
      NdArray negative = random_values(t, {4, 1}, seed++, -5, -1);
      // For -7 and 3, np.mod gives 2 and np.fmod gives -1, matching fmod=0 and fmod=1.
      cases.push_back({test_node("Mod", 2, 1, 13, {{"fmod", fmod}}),
                       {random_values(t, {3, 4, 5}, seed++), divisor},
                       fmod ? "y = np.fmod(x0, x1)" : "y = np.mod(x0, x1)"});
      cases.push_back({test_node("Mod", 2, 1, 13, {{"fmod", fmod}}),
                       {random_values(t, {3, 4, 5}, seed++), negative},
                       fmod ? "y = np.fmod(x0, x1)" : "y = np.mod(x0, x1)"});
    }
  }
  // Unsigned values have no signs to tell the two remainders apart, so one setting is enough. This
  // case also runs at opset 10, the first for which Mod is registered, and uses a scalar divisor.
  cases.push_back({test_node("Mod", 2, 1, 10, {{"fmod", int64_t{0}}}),
                   {random_values(DType::kUInt32, {6}, seed++, 0, 9),
                    random_values(DType::kUInt32, {}, seed++, 1, 4)},
                   "y = np.mod(x0, x1)"});
  // Floating-point inputs are run with fmod=1 only, as the kernel refuses them with fmod=0.
  for (DType t : {DType::kFloat32, DType::kFloat64}) {
    cases.push_back({test_node("Mod", 2, 1, 13, {{"fmod", int64_t{1}}}),
                     {random_values(t, {2, 3, 4}, seed++),
                      random_values(t, {3, 1}, seed++, -4, -0.5)},
                     "y = np.fmod(x0, x1)"});
  }
  expect_numpy(cases, 1e-5);
  // The one quotient that overflows has remainder 0.
  EXPECT_EQ(
      run(test_node("Mod", 2, 1, 13),
          {NdArray::from<int32_t>({1}, {std::numeric_limits<int32_t>::min()}),
           NdArray::from<int32_t>({1}, {-1})}),
      NdArray::from<int32_t>({1}, {0}));
}

TEST(ModTest, CheckRefusesWhatTheKernelCannotRun) {
  Graph graph;
  // check_mod finds the element type by the name of the node's first input, so the graph's tensors
  // must carry the names that test_node gives its inputs.
  graph.tensor("x0").dtype = DType::kFloat32;
  graph.tensor("x1").dtype = DType::kFloat32;
  const Registry& r = Registry::builtin();
  EXPECT_EQ(
      r.refusal(test_node("Mod", 2, 1, 13, {{"fmod", int64_t{1}}}), graph), "");
  // With no attribute given, fmod counts as 0, which floating-point input does not allow.
  EXPECT_EQ(r.refusal(test_node("Mod", 2, 1, 13), graph),
            "fmod=0 on float32 input; a floating-point Mod needs fmod=1");
  EXPECT_EQ(
      r.refusal(test_node("Mod", 2, 1, 13, {{"fmod", int64_t{2}}}), graph),
      "fmod=2 is neither 0 nor 1");
  // Changing x0 alone is enough for the node to be accepted, although x1 is still float32 in the
  // graph.
  graph.tensor("x0").dtype = DType::kInt32;
  EXPECT_EQ(r.refusal(test_node("Mod", 2, 1, 13), graph), "");
  // Mod is registered from opset 10, so a node of opset 9 is refused. Only the presence of a
  // reason is asserted, not its wording.
  EXPECT_NE(r.refusal(test_node("Mod", 2, 1, 9), graph), "");
}

TEST(PowTest, MatchesNumpyForEachPairOfTypes) {
  std::vector<OpCase> cases;
  unsigned seed = 200;
  // Real results, float bases.
  for (DType e : {DType::kFloat32, DType::kFloat64, DType::kInt32,
                  DType::kInt64, DType::kUInt8}) {
    // Integer exponents start at 0, because uint8 cannot hold negative ones. Real exponents go
    // down to -2, and the bases are positive, so that fractional powers are real numbers.
    const bool is_float = e == DType::kFloat32 || e == DType::kFloat64;
    for (const auto& [a, b] : {std::pair<Shape, Shape>{{2, 3, 4}, {2, 3, 4}},
                               {{2, 3, 4}, {}},
                               {{2, 3, 4}, {3, 1}}}) {
      // numpy computes in float64 and casts back to the type of x0, the same route as the kernel.
      // Without the cast, y could have numpy's promoted type and not the base's.
      cases.push_back(
          {test_node("Pow", 2, 1, 15),
           {random_values(DType::kFloat32, a, seed++, 0.1, 3),
            random_values(e, b, seed++, is_float ? -2 : 0, 4)},
           "y = np.power(x0.astype(np.float64), x1).astype(x0.dtype)"});
    }
  }
  // Bases may be negative here, and a negative base to the 0.5 is NaN in the kernel and in numpy
  // alike; errstate only silences numpy's warning about it.
  cases.push_back(
      {test_node("Pow", 2, 1, 7),
       {random_values(DType::kFloat64, {5}, seed++, -3, 3),
        NdArray::from<double>({5}, {2, 3, 0, -1, 0.5})},
       "with np.errstate(invalid='ignore'):\n    y = np.power(x0, x1)"});
  // Integer bases: exact, wrapping powers; a real exponent truncates.
  cases.push_back({test_node("Pow", 2, 1, 13),
                   {random_values(DType::kInt32, {3, 4}, seed++, -9, 9),
                    random_values(DType::kInt32, {4}, seed++, 0, 6)},
                   "y = np.power(x0, x1)"});
  // None of these three powers fits in int64, so each tests wrapping over many squarings; 2 to the
  // 63, for one, wraps to the smallest int64.
  cases.push_back({test_node("Pow", 2, 1, 13),
                   {NdArray::from<int64_t>({3}, {3, -7, 2}),
                    NdArray::from<int64_t>({3}, {40, 25, 63})},
                   "y = np.power(x0, x1)"});
  // A real exponent over integer bases is worked out in double and truncated: 2 to the 2.5 is
  // about 5.66 and gives 5. The bases are 0 to 8, so the results stay far inside int64.
  cases.push_back({test_node("Pow", 2, 1, 13),
                   {random_values(DType::kInt64, {6}, seed++, 0, 9),
                    NdArray::from<float>({}, {2.5f})},
                   "y = np.trunc(np.power(x0.astype(np.float64), "
                   "x1.astype(np.float64))).astype(x0.dtype)"});
  expect_numpy(cases, 1e-5);
}

// The results are written out because numpy refuses negative integer powers of integers. 2 to the
// -1 is 0.5 and -3 to the -2 is 1/9, both with integer part 0, while 1 stays 1 and -1 gives -1 or
// 1 as the exponent is odd or even. The int64 exponents over int32 bases also show that the two
// types may differ.
TEST(PowTest, NegativeIntegerPowersTruncate) {
  EXPECT_EQ(run(test_node("Pow", 2, 1, 13),
                {NdArray::from<int32_t>({5}, {2, 1, -1, -1, -3}),
                 NdArray::from<int64_t>({5}, {-1, -5, -3, -4, -2})}),
            NdArray::from<int32_t>({5}, {0, 1, -1, 1, 0}));
}

TEST(BitShiftTest, ShiftsPastTheWidthLeaveZero) {
  struct Row {
    std::string direction;
    NdArray a, b, want;
  };
  // Each width is tried at its edge. In uint8, 1 shifted by 7 reaches the top bit, 255 shifted by
  // 1 loses one and gives 254, and shifts by 8 and 200 leave 0. In uint64, 63 is the last shift
  // that keeps a bit and 64 clears the value. The last row also broadcasts [2, 1] with [2] to [2,
  // 2].
  const std::vector<Row> rows = {
      {"LEFT", NdArray::from<uint8_t>({4}, {1, 255, 3, 1}),
       NdArray::from<uint8_t>({4}, {7, 1, 8, 200}),
       NdArray::from<uint8_t>({4}, {128, 254, 0, 0})},
      {"RIGHT", NdArray::from<uint16_t>({3}, {65535, 65535, 8}),
       NdArray::from<uint16_t>({}, {15}),
       NdArray::from<uint16_t>({3}, {1, 1, 0})},
      {"LEFT", NdArray::from<uint64_t>({3}, {1, 1, 3}),
       NdArray::from<uint64_t>({3}, {63, 64, 62}),
       NdArray::from<uint64_t>({3}, {uint64_t{1} << 63, 0, uint64_t{3} << 62})},
      {"RIGHT", NdArray::from<uint32_t>({2, 1}, {16, 0xffffffffu}),
       NdArray::from<uint32_t>({2}, {2, 32}),
       NdArray::from<uint32_t>({2, 2}, {4, 0, 0x3fffffffu, 0})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.direction + " " + std::string(dtype_name(row.a.dtype())));
    EXPECT_EQ(
        run(test_node("BitShift", 2, 1, 11, {{"direction", row.direction}}),
            {row.a, row.b}),
        row.want);
  }
  // An empty graph will do, since check_bitshift reads nothing but the attribute.
  Graph graph;
  EXPECT_EQ(
      Registry::builtin().refusal(
          test_node("BitShift", 2, 1, 11, {{"direction", std::string("UP")}}),
          graph),
      "direction 'UP' is neither LEFT nor RIGHT");
}

TEST(VariadicTest, FoldsAnyNumberOfBroadcastInputs) {
  struct Op {
    std::string name, code;
  };
  // functools.reduce combines the inputs in pairs from the first to the last, the same order as
  // the kernel; Mean divides only after the whole sum.
  const std::vector<Op> ops = {
      {"Max", "y = functools.reduce(np.maximum, xs)"},
      {"Min", "y = functools.reduce(np.minimum, xs)"},
      {"Sum", "y = functools.reduce(np.add, xs)"},
      {"Mean", "y = functools.reduce(np.add, xs) / len(xs)"}};
  // The lists hold one to four inputs. A single input takes the kernel's copying path. In the
  // third list neither of the first two shapes is the result's, and together they make [3, 4]. The
  // last begins with a scalar and broadcasts to [2, 1, 3].
  const std::vector<std::vector<Shape>> shape_lists = {
      {{2, 3}},
      {{2, 3}, {2, 3}},
      {{3, 1}, {1, 4}, {4}},
      {{}, {2, 1, 3}, {3}, {1, 3}}};
  std::vector<OpCase> cases;
  unsigned seed = 300;
  for (const Op& op : ops) {
    std::vector<DType> types = {DType::kFloat32, DType::kFloat64};
    // Sum and Mean are registered for the floating-point types alone, so integers are added only
    // for Max and Min.
    if (op.name == "Max" || op.name == "Min") {
      types.insert(types.end(), {DType::kInt16, DType::kUInt32});
    }
    for (DType t : types) {
      for (const auto& shapes : shape_lists) {
        OpCase c{test_node(op.name, shapes.size(), 1, 13), {}, ""};
        std::string args;
        // Inputs and the text that names them grow together; three inputs give the argument list
        // x0, x1, x2.
        for (size_t k = 0; k < shapes.size(); ++k) {
          c.inputs.push_back(random_values(t, shapes[k], seed++, 0, 9));
          args += (k ? ", x" : "x") + std::to_string(k);
        }
        // The last line of the snippet makes y an array of x0's type again, should a numpy step
        // return a bare scalar or a wider type.
        c.numpy = "import functools\nxs = [" + args + "]\n" + op.code +
                 "\ny = np.asarray(y).astype(x0.dtype)";
        cases.push_back(std::move(c));
      }
    }
  }
  // Opset 6 takes inputs of one shape.
  cases.push_back({test_node("Sum", 2, 1, 6),
                   {random_values(DType::kFloat32, {4}, seed++),
                    random_values(DType::kFloat32, {4}, seed++)},
                   "y = x0 + x1"});
  expect_numpy(cases, 1e-5);
}

// Element 0 has its NaN in a and element 1 in b, because the kernel catches them by different
// routes: the a != a test for the first and a failed comparison for the second. Element 2 is an
// ordinary pair, which shows that the choice itself still works.
TEST(VariadicTest, MaxAndMinPropagateNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const NdArray a = NdArray::from<float>({3}, {nan, 1, 2});
  const NdArray b = NdArray::from<float>({3}, {1, nan, 3});
  for (const std::string op : {"Max", "Min"}) {
    const NdArray y = run(test_node(op, 2, 1, 13), {a, b});
    // NaN is unequal even to itself, so the elements are tested one at a time with isnan and not
    // by comparing whole arrays.
    EXPECT_TRUE(std::isnan(y.at<float>(0))) << op;
    EXPECT_TRUE(std::isnan(y.at<float>(1))) << op;
    EXPECT_EQ(y.at<float>(2), op == "Max" ? 3 : 2);
  }
}

// Before opset 7, B lines up with A from `axis` (or at A's end), and only
// when broadcast=1. A [3, 3] with B [3] at axis 0 is where numpy's
// alignment would silently give another answer.
TEST(LegacyBroadcastTest, AlignsBWithAFromTheAxis) {
  using Attrs = std::map<std::string, AttrValue>;
  struct Row {
    Shape a, b;
    Attrs attrs;
    std::string aligned;  // B's shape as numpy reads it
  };
  const Attrs bcast = {{"broadcast", int64_t{1}}};
  const auto at = [](int64_t axis) {
    return Attrs{{"broadcast", int64_t{1}}, {"axis", axis}};
  };
  // The first two rows treat B as a scalar, the next two line it up with A's end, and those with
  // an axis place it there with 1s around it. Axis -2 counts from the end and is 1 for rank 3. The
  // last row has no attributes, which requires equal shapes.
  const std::vector<Row> rows = {
      {{2, 3, 4, 5}, {}, bcast, "()"},
      {{2, 3, 4, 5}, {1, 1}, bcast, "()"},
      {{2, 3, 4, 5}, {5}, bcast, "(5,)"},
      {{2, 3, 4, 5}, {4, 5}, bcast, "(4, 5)"},
      {{2, 3, 4, 5}, {3, 4}, at(1), "(1, 3, 4, 1)"},
      {{2, 3, 4, 5}, {2}, at(0), "(2, 1, 1, 1)"},
      {{3, 3}, {3}, at(0), "(3, 1)"},
      {{2, 3, 4}, {3, 1}, at(-2), "(1, 3, 1)"},
      {{2, 3}, {2, 1}, at(0), "(2, 1)"},
      {{2, 3}, {1, 3}, at(0), "(1, 3)"},
      {{2, 3}, {2, 3}, {}, "(2, 3)"},
  };
  const std::vector<std::pair<std::string, std::string>> ops = {
      {"Add", "+"}, {"Sub", "-"}, {"Mul", "*"}, {"Div", "/"}, {"Pow", "**"}};
  std::vector<OpCase> cases;
  unsigned seed = 400;
  for (const auto& [op, symbol] : ops) {
    for (const Row& row : rows) {
      // Opsets 1 and 6 are the two ends of the range in which the older broadcasting applies.
      for (int opset : {1, 6}) {
        // Reshaping x1 to the aligned shape lets numpy's own broadcasting give the expected
        // result. For A [3, 3] and B [3] at axis 0, the shape (3, 1) pairs B's element i with row
        // i of A, where a plain x1 would pair it with column i. Values from 0.5 up keep Div away
        // from 0 and the powers real.
        cases.push_back({test_node(op, 2, 1, opset, row.attrs),
                         {random_values(DType::kFloat32, row.a, seed++, 0.5, 3),
                          random_values(DType::kFloat32, row.b, seed++, 0.5, 3)},
                         "y = x0 " + symbol + " x1.reshape(" + row.aligned +
                             ")"});
      }
    }
  }
  // Integers from opset 6.
  cases.push_back({test_node("Mul", 2, 1, 6, at(1)),
                   {random_values(DType::kInt64, {2, 3, 4}, seed++),
                    random_values(DType::kInt64, {3}, seed++)},
                   "y = x0 * x1.reshape(1, 3, 1)"});
  expect_numpy(cases, 1e-5);
}

TEST(LegacyBroadcastTest, ErrorsNameTheShapesAndTheAxis) {
  struct Row {
    Shape a, b;
    std::map<std::string, AttrValue> attrs;
    std::string message;
  };
  // Each row stops at a different point. The first has broadcast at 0 and unequal shapes. The
  // second compares B's 3 with A's 2. In the third, axis 1 plus B's rank of 2 goes past A's rank.
  // The fourth gives no axis and B has more dimensions than A, so the default is 1 - 2 = -1. In
  // the fifth, the axis itself is out of range.
  const std::vector<Row> rows = {
      {{2, 3}, {3}, {}, "A [2, 3] and B [3] differ and broadcast is 0"},
      {{2, 3}, {3}, {{"broadcast", int64_t{1}}, {"axis", int64_t{0}}},
       "B [3] does not broadcast to A [2, 3] from axis 0"},
      {{2, 3}, {2, 3}, {{"broadcast", int64_t{1}}, {"axis", int64_t{1}}},
       "B [2, 3] does not broadcast to A [2, 3] from axis 1"},
      {{3}, {2, 3}, {{"broadcast", int64_t{1}}},
       "B [2, 3] does not broadcast to A [3]"},
      {{2, 3}, {3}, {{"broadcast", int64_t{1}}, {"axis", int64_t{2}}},
       "axis 2 is out of range for rank 2"},
  };
  for (const Row& row : rows) {
    try {
      run(test_node("Add", 2, 1, 6, row.attrs),
          {random_floats(row.a, 1), random_floats(row.b, 2)});
      ADD_FAILURE() << row.message << ": no error";
    } catch (const Error& e) {
      // Every message starts with the node's name and operator, so that part is added here once
      // for all rows.
      EXPECT_NE(std::string(e.what()).find("node 'Add' (Add): " + row.message),
                std::string::npos)
          << e.what();
    }
  }
}

// Stepping through each opset would reveal a gap between the entries that end at 6 and those that
// start at 7.
TEST(RegistryTest, BinaryOperatorsCoverOpsets1To18) {
  const Registry& r = Registry::builtin();
  for (const char* op : {"Add", "Sub", "Mul", "Div", "Pow"}) {
    for (int opset = 1; opset <= 18; ++opset) {
      EXPECT_NE(r.find("", op, opset), nullptr) << op << " " << opset;
    }
  }
  for (const char* op : {"Max", "Min", "Sum", "Mean"}) {
    // The variadic operators are registered from opset 6, so the loop starts there.
    for (int opset = 6; opset <= 18; ++opset) {
      EXPECT_NE(r.find("", op, opset), nullptr) << op << " " << opset;
    }
  }
  // Mod is looked up at its first opset and BitShift, registered from 11 with no upper end, well
  // after its first.
  EXPECT_NE(r.find("", "Mod", 10), nullptr);
  EXPECT_NE(r.find("", "BitShift", 18), nullptr);
}

}  // namespace
}  // namespace zorv::engine
