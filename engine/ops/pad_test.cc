/*
 * Checks Pad's results against numpy and the text of its errors. The first test is a table of
 * nodes and inputs, each with a line of Python that states the same pads for numpy; a shared
 * script is appended to each line before expect_numpy gets the table. The second asks the built-in
 * registry to refuse an unknown mode, then gives expect_errors nodes with bad pads, axes or fill
 * value.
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
using testing::OpCase;
using testing::random_floats;
using testing::test_node;

// numpy's pad of x0 after cropping by the negative pads `p` (pairs of
// begin, end per axis), in mode `m` with constant `v`.
const char* kNumpyPad =
    "x = x0[tuple(slice(max(-b, 0), n - max(-e, 0)) for n, (b, e) in zip(x0.shape, p))]\n"
    "w = [(max(b, 0), max(e, 0)) for b, e in p]\n"
    "y = np.pad(x, w, mode=m, constant_values=v) if m == 'constant' else np.pad(x, w, mode=m)";

// A node lists all begins and then all ends, while p pairs them by axis: pads 1, 2, 0, 3 become
// (1, 0) and (2, 3). With axes -1 and 0 at opset 18, the same list gives the last axis (1, 0) and
// the first (2, 3).
TEST(PadTest, MatchesNumpy) {
  // The reflect pad of 9 on the axis of 4 outruns the axis: the mirror repeats every 2 * (4 - 1) =
  // 6, so the last output column, 12 past the first kept one, reads column 0.
  const NdArray f34 = random_floats({3, 4}, 1);
  const NdArray f234 = random_floats({2, 3, 4}, 2);
  auto attrs = [](std::string mode, std::vector<int64_t> pads, float value) {
    return std::map<std::string, AttrValue>{
        {"mode", mode}, {"pads", pads}, {"value", value}};
  };
  // From opset 11 the pads and the constant are inputs, which leaves only the mode as an
  // attribute.
  auto mode = [](std::string m) {
    return std::map<std::string, AttrValue>{{"mode", m}};
  };
  // Each case sets p, m and v for kNumpyPad.
  std::vector<OpCase> cases = {
      {test_node("Pad", 1, 1, 2, attrs("constant", {1, 2, 0, 3}, 1.5f)), {f34},
       "p, m, v = [(1, 0), (2, 3)], 'constant', 1.5"},
      {test_node("Pad", 1, 1, 1,
                 {{"paddings", std::vector<int64_t>{0, 1, 2, 0}}}), {f34},
       "p, m, v = [(0, 2), (1, 0)], 'constant', 0"},
      {test_node("Pad", 1, 1, 2, attrs("edge", {-1, 2, 1, 0, 3, -1}, 0)), {f234},
       "p, m, v = [(-1, 0), (2, 3), (1, -1)], 'edge', 0"},
      {test_node("Pad", 1, 1, 2, attrs("reflect", {2, 3, 2, 9}, 0)), {f34},
       "p, m, v = [(2, 2), (3, 9)], 'reflect', 0"},
      {test_node("Pad", 3, 1, 11),
       {f234, ints({6}, {0, 1, -2, 1, 0, 2}), NdArray::scalar<float>(-7)},
       "p, m, v = [(0, 1), (1, 0), (-2, 2)], 'constant', -7"},
      {test_node("Pad", 2, 1, 13, mode("reflect")),
       {ints({2, 5}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), ints({4}, {1, -1, 1, 6})},
       "p, m, v = [(1, 1), (-1, 6)], 'reflect', 0"},
      {test_node("Pad", 3, 1, 13, mode("edge")),
       {NdArray::from<uint8_t>({1, 3}, {1, 2, 3}), ints({4}, {0, 2, 0, 1}),
        std::nullopt},
       "p, m, v = [(0, 0), (2, 1)], 'edge', 0"},
      {test_node("Pad", 3, 1, 13),
       {NdArray::from<bool>({2}, {true, false}), ints({2}, {1, 2}),
        NdArray::scalar<bool>(true)},
       "p, m, v = [(1, 2)], 'constant', True"},
      {test_node("Pad", 4, 1, 18),
       {f234, ints({4}, {1, 2, 0, 3}), NdArray::scalar<float>(2),
        ints({2}, {-1, 0})},
       "p, m, v = [(2, 3), (0, 0), (1, 0)], 'constant', 2"},
      {test_node("Pad", 4, 1, 18, mode("reflect")),
       {f234, ints({2}, {2, 1}), std::nullopt, ints({1}, {1})},
       "p, m, v = [(0, 0), (2, 1), (0, 0)], 'reflect', 0"},
      {test_node("Pad", 2, 1, 11, mode("reflect")),
       {random_floats({1, 4}, 3), ints({4}, {0, 0, 3, 5})},
       "p, m, v = [(0, 3), (0, 5)], 'reflect', 0"},
  };
  // The script reads p, m and v, so it must follow the line that sets them.
  for (OpCase& c : cases) c.numpy += "\n" + std::string(kNumpyPad);
  expect_numpy(cases);
}

TEST(PadTest, RefusesAndRejectsWithTheValueAtFault) {
  Graph graph;
  // The mode is judged from the attribute alone, so an empty graph and no inputs are enough.
  Node wrap = test_node("Pad", 2, 1, 19, {{"mode", std::string("wrap")}});
  EXPECT_EQ(Registry::builtin().refusal(wrap, graph), "mode 'wrap' is not supported");

  const NdArray f23 = random_floats({2, 3}, 4);
  // On shape 2 × 3, cropping 2 from both ends of axis 1 leaves 3 - 4 = -1 elements, and cropping 3
  // leaves none for edge to repeat.
  const std::vector<ErrorCase> cases = {
      {test_node("Pad", 2, 1, 13), {f23, ints({4}, {0, -2, 0, -2})},
       "node 'Pad' (Pad): pads -2 and -2 crop more than axis 1 of size 3"},
      {test_node("Pad", 2, 1, 13), {f23, ints({2}, {1, 1})}, "2 pads given for 2 axes"},
      {test_node("Pad", 2, 1, 13, {{"mode", std::string("edge")}}),
       {f23, ints({4}, {0, -3, 0, 1})}, "axis 1 is empty"},
      {test_node("Pad", 4, 1, 18), {f23, ints({2}, {1, 1}), std::nullopt, ints({1}, {2})},
       "axis 2 is out of range for rank 2"},
      {test_node("Pad", 1, 1, 2,
                 {{"pads", std::vector<int64_t>{1, 1}}, {"value", 1e10f}}),
       {NdArray::from<int32_t>({1}, {1})}, "does not fit int32"},
  };
  expect_errors(cases);
}

}  // namespace
}  // namespace zorv::engine
