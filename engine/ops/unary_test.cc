/*
 * Tests the unary operators by running single nodes and comparing them with numpy or with values
 * written out by hand. The numpy tests collect scripts and inputs first, evaluate them in one
 * batch and then match results by index, so the lists of cases and runs must keep the same order.
 * Float functions are compared within a tolerance, while integer results and casts must match
 * exactly. The remaining tests cover Dropout's modes and masks, refusals ahead of a run and the
 * wording of errors.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph.h"
#include "engine/node_eval.h"
#include "engine/ops/op_test_util.h"
#include "engine/registry.h"

namespace zorv::engine {
namespace {

using testing::arrays_near;
using testing::convert;
using testing::numpy_eval;
using testing::NumpyCase;
using testing::random_floats;
using testing::test_node;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Values where the functions have edges: NaN, infinities, signed zeros,
// halves (Round), the borders of the inverse functions' domains.
NdArray special_floats() {
  // The 20 values fill the 4 x 5 shape exactly, so adding one means changing the shape. 88 and 100
  // lie on either side of the point where exp overflows in float: exp(88) is still finite,
  // exp(100) is not.
  return NdArray::from<float>(
      {4, 5}, {kNaN, kInf, -kInf, 0.0f, -0.0f, 0.5f, -0.5f, 1.5f, 2.5f,
               -2.5f, 1.0f, -1.0f, 3.7f, -3.7f, 1e-8f, 100.0f, -100.0f,
               0.999f, -0.999f, 88.0f});
}

// One operator to try. The numpy text must assign y and may span several lines; attrs can be left
// out for operators without attributes.
struct Op {
  std::string op;
  int opset;
  std::string numpy;  // y from x0
  std::map<std::string, AttrValue> attrs = {};
};

// Runs every op on float32 and float64 inputs (edge values, random values
// in [-3, 3), a scalar and an empty tensor) and compares with numpy.
void expect_numpy_agrees(const std::vector<Op>& ops) {
  // Four inputs, each in two precisions, give eight cases per operator. The empty shape {} makes a
  // scalar, and {0, 3} has no elements.
  const std::vector<NdArray> base = {
      special_floats(), random_floats({2, 3, 5}, 7, -3, 3),
      NdArray::from<float>({}, {0.25f}), NdArray(DType::kFloat32, {0, 3})};
  std::vector<NumpyCase> cases;
  // Entry c here belongs to cases[c]. The pointers refer to elements of ops, which outlives this
  // list.
  std::vector<std::pair<const Op*, NdArray>> runs;
  for (const Op& op : ops) {
    for (const NdArray& x : base) {
      for (const NdArray& input : {x, convert(x, DType::kFloat64)}) {
        // The edge values leave many functions' domains on purpose; seterr keeps numpy from
        // warning about it.
        cases.push_back({{input}, "np.seterr(all='ignore')\n" + op.numpy});
        runs.emplace_back(&op, input);
      }
    }
  }
  const auto want = numpy_eval(cases);
  for (size_t c = 0; c < runs.size(); ++c) {
    const auto& [op, input] = runs[c];
    const Node node = test_node(op->op, 1, 1, op->opset, op->attrs);
    const auto got = evaluate_node(node, {input});
    // A fatal check, because the next line reads element 0 of the list.
    ASSERT_EQ(want[c].size(), 1u);
    EXPECT_TRUE(arrays_near(got[0], want[c][0]))
        << op->op << " on " << dtype_name(input.dtype()) << " "
        << shape_text(input.shape());
  }
}

// Versions vary between rows, for instance Abs at 13 and 6, so that older opsets are seen to reach
// the same kernel. Numpy has no erf, so that row applies math.erf value by value and restores type
// and shape. The four IsInf rows go through every combination of the two detect flags.
TEST(UnaryTest, FloatFunctionsAgreeWithNumpy) {
  expect_numpy_agrees({
      {"Abs", 13, "y = np.abs(x0)"},
      {"Abs", 6, "y = np.abs(x0)"},
      {"Neg", 13, "y = np.negative(x0)"},
      {"Reciprocal", 13, "y = np.reciprocal(x0)"},
      {"Floor", 13, "y = np.floor(x0)"},
      {"Ceil", 6, "y = np.ceil(x0)"},
      {"Round", 11, "y = np.round(x0)"},
      {"Sqrt", 13, "y = np.sqrt(x0)"},
      {"Exp", 13, "y = np.exp(x0)"},
      {"Log", 13, "y = np.log(x0)"},
      {"Sin", 7, "y = np.sin(x0)"},
      {"Cos", 7, "y = np.cos(x0)"},
      {"Tan", 7, "y = np.tan(x0)"},
      {"Asin", 7, "y = np.arcsin(x0)"},
      {"Acos", 7, "y = np.arccos(x0)"},
      {"Atan", 7, "y = np.arctan(x0)"},
      {"Sinh", 9, "y = np.sinh(x0)"},
      {"Cosh", 9, "y = np.cosh(x0)"},
      {"Asinh", 9, "y = np.arcsinh(x0)"},
      {"Acosh", 9, "y = np.arccosh(x0)"},
      {"Atanh", 9, "y = np.arctanh(x0)"},
      {"Erf", 13,
       "import math\n"
       "y = np.array([math.erf(v) for v in x0.ravel()],"
       " dtype=x0.dtype).reshape(x0.shape)"},
      {"Sign", 13, "y = np.sign(x0)"},
      {"IsNaN", 13, "y = np.isnan(x0)"},
      {"IsInf", 10, "y = np.isinf(x0)"},
      {"IsInf", 10, "y = np.isneginf(x0)", {{"detect_positive", int64_t{0}}}},
      {"IsInf", 10, "y = np.isposinf(x0)", {{"detect_negative", int64_t{0}}}},
      {"IsInf", 10, "y = np.zeros(x0.shape, bool)",
       {{"detect_positive", int64_t{0}}, {"detect_negative", int64_t{0}}}},
      {"Identity", 16, "y = x0"},
  });
}

TEST(UnaryTest, IntegerAbsNegSignWrapLikeNumpy) {
  // The minimum of each signed type is included because its negation does not fit: both Abs and
  // Neg of int8 -128 give -128 again.
  const std::vector<NdArray> inputs = {
      NdArray::from<int8_t>({5}, {-128, -1, 0, 1, 127}),
      NdArray::from<int16_t>({3}, {-32768, -7, 9}),
      NdArray::from<int32_t>({5}, {std::numeric_limits<int32_t>::min(), -5, 0,
                                   7, std::numeric_limits<int32_t>::max()}),
      NdArray::from<int64_t>({2, 2}, {std::numeric_limits<int64_t>::min(), -3,
                                      0, std::numeric_limits<int64_t>::max()}),
      NdArray::from<uint8_t>({3}, {0, 1, 255}),
      NdArray::from<uint64_t>({2}, {0, std::numeric_limits<uint64_t>::max()}),
  };
  const std::vector<std::pair<std::string, std::string>> ops = {
      {"Abs", "y = np.abs(x0)"}, {"Neg", "y = -x0"}, {"Sign", "y = np.sign(x0)"}};
  std::vector<NumpyCase> cases;
  std::vector<std::pair<std::string, NdArray>> runs;
  for (const auto& [op, code] : ops) {
    for (const NdArray& x : inputs) {
      const bool is_unsigned =
          x.dtype() == DType::kUInt8 || x.dtype() == DType::kUInt64;
      // Skipping the two unsigned inputs for Neg leaves 16 cases from 3 operators and 6 inputs.
      // Since nothing is pushed to either list, they stay aligned.
      if (op == "Neg" && is_unsigned) continue;  // Neg takes signed types
      cases.push_back({{x}, "np.seterr(all='ignore')\n" + code});
      runs.emplace_back(op, x);
    }
  }
  const auto want = numpy_eval(cases);
  for (size_t c = 0; c < runs.size(); ++c) {
    const auto got =
        evaluate_node(test_node(runs[c].first, 1, 1, 13), {runs[c].second});
    // A tolerance of 0 asks for exact equality, as integers have no rounding to excuse.
    EXPECT_TRUE(arrays_near(got[0], want[c][0], 0))
        << runs[c].first << " on " << dtype_name(runs[c].second.dtype());
  }
}

// The element types Cast converts between, with numpy's names.
const std::vector<std::pair<DType, std::string>> kCastTypes = {
    {DType::kBool, "bool_"},      {DType::kInt8, "int8"},
    {DType::kInt16, "int16"},     {DType::kInt32, "int32"},
    {DType::kInt64, "int64"},     {DType::kUInt8, "uint8"},
    {DType::kUInt16, "uint16"},   {DType::kUInt32, "uint32"},
    {DType::kUInt64, "uint64"},   {DType::kFloat16, "float16"},
    {DType::kFloat32, "float32"}, {DType::kFloat64, "float64"}};

// TensorProto's number of each type in kCastTypes.
int64_t proto_number(DType t) {
  switch (t) {
    case DType::kBool: return 9;
    case DType::kInt8: return 3;
    case DType::kInt16: return 5;
    case DType::kInt32: return 6;
    case DType::kInt64: return 7;
    case DType::kUInt8: return 2;
    case DType::kUInt16: return 4;
    case DType::kUInt32: return 12;
    case DType::kUInt64: return 13;
    case DType::kFloat16: return 10;
    case DType::kFloat32: return 1;
    // Stands for float64, the one type of kCastTypes without its own case. A type added to that
    // table needs a case here, or it would be sent as 11.
    default: return 11;
  }
}

// Runs one Cast node; the source type is that of x, and the target travels as its number in 'to'.
NdArray cast(const NdArray& x, DType to, int opset = 13) {
  return evaluate_node(
      test_node("Cast", 1, 1, opset, {{"to", proto_number(to)}}), {x})[0];
}

bool is_real(DType t) {
  return t == DType::kFloat16 || t == DType::kFloat32 || t == DType::kFloat64;
}

// Bool counts as unsigned here, so cast_source gives it no negative values either as a source or
// as a target of fractions.
bool is_unsigned(DType t) {
  return t == DType::kUInt8 || t == DType::kUInt16 || t == DType::kUInt32 ||
         t == DType::kUInt64 || t == DType::kBool;
}

// Values every pair of types converts without leaving numpy's defined
// behaviour: fractions, negatives and non-finite values only where the
// target type holds them.
NdArray cast_source(DType from, DType to) {
  // These values fit every numeric type in the table, 127 being the limit of int8.
  std::vector<double> values = {0, 1, 2, 7, 100, 127};
  if (!is_unsigned(from)) values.insert(values.end(), {-1, -100, -128});
  if (is_real(from)) {
    values.insert(values.end(), {2.75, 0.5, 99.9});
    if (!is_unsigned(to)) values.insert(values.end(), {-2.75, -0.5});
    // Bool joins the reals because any nonzero value, NaN included, simply becomes true. 70000
    // lies beyond float16 and turns into infinity, and 1e-30 is too small for it and turns into 0.
    if (is_real(to) || to == DType::kBool) {
      values.insert(values.end(),
                    {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e-30, 70000.0});
    }
  }
  // Replaces the list, since a bool source has only two values to offer.
  if (from == DType::kBool) values = {0, 1, 1, 0};
  // The source array is itself made by Cast from float64. Numpy and the engine then both start
  // from the same finished array.
  return cast(NdArray::from<double>({static_cast<int64_t>(values.size())},
                                    values),
              from);
}

// Covers all 144 ordered pairs of the 12 types, including each type to itself, which takes the
// plain copy in cast_to.
TEST(UnaryTest, CastBetweenEveryPairAgreesWithNumpy) {
  std::vector<NumpyCase> cases;
  std::vector<std::pair<NdArray, DType>> runs;
  for (const auto& [from, from_name] : kCastTypes) {
    for (const auto& [to, to_name] : kCastTypes) {
      NdArray x = cast_source(from, to);
      cases.push_back({{x}, "np.seterr(all='ignore')\ny = x0.astype(np." +
                                to_name + ")"});
      // The move comes last because the case above still needs to copy x.
      runs.emplace_back(std::move(x), to);
    }
  }
  const auto want = numpy_eval(cases);
  for (size_t c = 0; c < runs.size(); ++c) {
    EXPECT_TRUE(arrays_near(cast(runs[c].first, runs[c].second), want[c][0], 0))
        << dtype_name(runs[c].first.dtype()) << " to "
        << dtype_name(runs[c].second);
  }
}

TEST(UnaryTest, CastRoundsToFloat16LikeNumpy) {
  // Every float16 value read back, and reals of every magnitude written,
  // including subnormals, ties and the border of overflow.
  NdArray halves(DType::kFloat16, {65536});
  // The counter is wider than 16 bits because a uint16_t would wrap to 0 and never reach 65536.
  for (uint32_t b = 0; b < 65536; ++b) {
    const uint16_t bits = static_cast<uint16_t>(b);
    // Writes the raw pattern, so element b holds exactly the bits b, including every NaN and
    // subnormal.
    std::memcpy(halves.bytes().data() + 2 * b, &bits, 2);
  }
  NdArray reals = random_floats({40, 50}, 3);
  float* r = reinterpret_cast<float*>(reals.bytes().data());
  for (size_t i = 0; i < reals.size(); ++i) {
    // The exponent shift runs from -28 to 17, which carries the values from below float16's
    // smallest subnormal up to around its overflow limit.
    r[i] = std::ldexp(r[i], static_cast<int>(i % 46) - 28);
  }
  // 65519 rounds down to 65504, the largest float16, while 65520 is halfway to the next step and
  // becomes infinity. 0x1p-25 is half the smallest subnormal and ties to 0; 0x3p-25 ties upwards
  // to 0x1p-23. 1.00048828125 ties to 1, and -2049 ties to -2048.
  const std::vector<float> edges = {65504.0f, 65519.0f, 65520.0f, 65536.0f,
                                    0x1p-24f, 0x1p-25f, 0x3p-25f, 0x1p-14f,
                                    0x1.ffcp-15f, 1.00048828125f, -2049.0f,
                                    kNaN, -kInf, -0.0f};
  // Overwrites the first 14 of the 2000 values. It must follow the scaling loop, which would
  // otherwise change them, and precede the cases, which copy the array.
  std::copy(edges.begin(), edges.end(), r);
  const std::vector<NumpyCase> cases = {
      {{halves}, "y = x0.astype(np.float32)"},
      {{halves}, "y = x0.astype(np.float64)"},
      {{reals}, "np.seterr(all='ignore')\ny = x0.astype(np.float16)"},
      {{convert(reals, DType::kFloat64)},
       "np.seterr(all='ignore')\ny = x0.astype(np.float16)"},
  };
  const auto want = numpy_eval(cases);
  EXPECT_TRUE(arrays_near(cast(halves, DType::kFloat32), want[0][0], 0));
  EXPECT_TRUE(arrays_near(cast(halves, DType::kFloat64), want[1][0], 0));
  EXPECT_TRUE(arrays_near(cast(reals, DType::kFloat16), want[2][0], 0));
  // The same reals arrive as float64, which holds each of them exactly, so the rounding must come
  // out the same as from float32.
  EXPECT_TRUE(arrays_near(
      cast(convert(reals, DType::kFloat64), DType::kFloat16), want[3][0], 0));
}

TEST(UnaryTest, CastOfRealsOutsideTheIntegerRangeIsDefined) {
  const NdArray x =
      NdArray::from<float>({5}, {kNaN, 1e20f, -1e20f, 300.7f, -1.5f});
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // NaN and reals beyond int64 are expected as the smallest int64, whose low bits are all 0. The
  // narrower types below expect those low bits: 300 keeps 300 - 256 = 44 in uint8, and -1 becomes
  // 255.
  EXPECT_EQ(cast(x, DType::kInt64),
            NdArray::from<int64_t>({5}, {kMin, kMin, kMin, 300, -1}));
  EXPECT_EQ(cast(x, DType::kInt32),
            NdArray::from<int32_t>({5}, {0, 0, 0, 300, -1}));
  EXPECT_EQ(cast(x, DType::kUInt8),
            NdArray::from<uint8_t>({5}, {0, 0, 0, 44, 255}));
  // 1e19 is above the largest int64 but fits uint64, so it must arrive unharmed, while -1 wraps to
  // the largest uint64.
  EXPECT_EQ(cast(NdArray::from<double>({2}, {1e19, -1.0}), DType::kUInt64),
            NdArray::from<uint64_t>({2}, {10000000000000000000u,
                                          18446744073709551615u}));
}

// Also shows that fractions are cut towards zero: -2.9 gives -2, not -3.
TEST(UnaryTest, CastNamesItsTypeInWordsBeforeOpset6) {
  const Node node = test_node("Cast", 1, 1, 1, {{"to", std::string("INT32")}});
  EXPECT_EQ(evaluate_node(node, {NdArray::from<float>({2}, {2.9f, -2.9f})})[0],
            NdArray::from<int32_t>({2}, {2, -2}));
}

TEST(UnaryTest, CastLikeTakesTheSecondInputsType) {
  const Node node = test_node("CastLike", 2, 1, 15);
  // The second input has no elements, which shows that only its type is used.
  const auto y = evaluate_node(node, {NdArray::from<float>({2}, {1.7f, -2.2f}),
                                      NdArray::from<int64_t>({0}, {})});
  EXPECT_EQ(y[0], NdArray::from<int64_t>({2}, {1, -2}));
}

TEST(UnaryTest, CastRefusesTypesTheEngineDoesNotHold) {
  // An empty graph will do, because Cast's check looks at the node alone.
  const Graph graph;
  const std::vector<std::pair<std::map<std::string, AttrValue>, int>> nodes = {
      {{{"to", int64_t{8}}}, 13},                // string
      {{{"to", int64_t{16}}}, 13},               // bfloat16
      {{{"to", int64_t{17}}}, 19},               // float8
      {{{"to", std::string("STRING")}}, 1},
      {{}, 13},
  };
  for (const auto& [attrs, opset] : nodes) {
    const Node node = test_node("Cast", 1, 1, opset, attrs);
    // Each node is tried both ways: refused with a reason beforehand, and failing with an error
    // that names the node if run anyway.
    const std::string reason = Registry::builtin().refusal(node, graph);
    EXPECT_NE(reason, "") << "opset " << opset;
    try {
      evaluate_node(node, {NdArray::from<float>({1}, {1})});
      // Not fatal, so the remaining rows are still tried.
      ADD_FAILURE() << "no error for " << reason;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("node 'Cast' (Cast)"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(UnaryTest, DropoutPassesItsInputAndKeepsEveryElement) {
  const NdArray x = NdArray::from<float>({2, 2}, {1, -2, 3, kNaN});
  // Before opset 10 the mask has the input's type; from 10 it is bool.
  for (int opset : {6, 7, 10, 13}) {
    const auto y = evaluate_node(test_node("Dropout", 1, 2, opset,
                                           {{"ratio", 0.5f}}),
                                 {x});
    // The input holds a NaN, which is unequal to itself, so the comparison goes through
    // arrays_near with tolerance 0.
    EXPECT_TRUE(arrays_near(y[0], x, 0)) << "opset " << opset;
    const NdArray ones = opset < 10
                             ? NdArray::from<float>({2, 2}, {1, 1, 1, 1})
                             : NdArray::from<bool>({2, 2}, {1, 1, 1, 1});
    EXPECT_EQ(y[1], ones) << "opset " << opset;
  }
  const auto y = evaluate_node(
      test_node("Dropout", 3, 1, 13),
      {x, NdArray::scalar<float>(0.3f), NdArray::scalar<bool>(false)});
  EXPECT_TRUE(arrays_near(y[0], x, 0));
  // nullopt leaves the ratio input out while training_mode keeps its place as input 2.
  EXPECT_THROW(evaluate_node(test_node("Dropout", 3, 1, 13),
                             {x, std::nullopt, NdArray::scalar<bool>(true)}),
               Error);
}

TEST(UnaryTest, DropoutRefusesTrainingModeUnlessConstantFalse) {
  const Node node = test_node("Dropout", 3, 2, 13);
  // Each mode is paired with whether the node should be accepted. The null entry stands for an
  // input whose value the graph does not hold as a constant.
  const std::vector<std::pair<std::shared_ptr<const Constant>, bool>> modes = {
      {nullptr, false},
      {Constant::of(NdArray::scalar<bool>(true)), false},
      {Constant::of(NdArray::scalar<bool>(false)), true},
  };
  for (const auto& [mode, runs] : modes) {
    Graph graph;
    graph.tensor("x0").dtype = DType::kFloat32;
    graph.tensor("x2").constant = mode;
    EXPECT_EQ(Registry::builtin().refusal(node, graph).empty(), runs);
  }
}

TEST(UnaryTest, IdentityCopiesAnyType) {
  // 1LL << 40 would be damaged by a copy through 32 bits, and the last array has no bytes to copy.
  for (const NdArray& x :
       {NdArray::from<bool>({3}, {true, false, true}),
        NdArray::from<int64_t>({1, 2}, {-5, 1LL << 40}),
        NdArray(DType::kFloat32, {0, 4})}) {
    EXPECT_EQ(evaluate_node(test_node("Identity", 1, 1, 13), {x})[0], x);
  }
}

TEST(UnaryTest, ErrorsNameTheNodeAndTheType) {
  try {
    evaluate_node(test_node("Sqrt", 1, 1, 13),
                  {NdArray::from<int32_t>({1}, {4})});
    FAIL() << "no error";
  } catch (const Error& e) {
    // Compares the whole message, so a change to its wording or to the type's name shows up here.
    EXPECT_STREQ(e.what(),
                 "node 'Sqrt' (Sqrt): element type int32 is not supported");
  }
}

}  // namespace
}  // namespace zorv::engine
