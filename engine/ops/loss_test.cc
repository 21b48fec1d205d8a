/*
 * Checks the two classification losses against a reference written in numpy and embedded as source
 * text. A table of rows sets shape, reduction, weights, ignored index and types; loss_case turns a
 * row into a node, its random inputs and the Python code that computes the expected outputs. The
 * same rows serve both operators, which differ only in how the log-probabilities are obtained from
 * the scores. Separate tests cover the mean over nothing, the error messages and what the registry
 * accepts.
 */
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/ops/op_test_util.h"
#include "engine/registry.h"

namespace zorv::engine {
namespace {

using ::testing::HasSubstr;
using testing::convert;
using testing::ErrorCase;
using testing::OpCase;
using testing::random_floats;
using testing::test_node;

using Attrs = std::map<std::string, AttrValue>;

// Class indices of `shape` in [0, classes), of `dtype` (int32 or int64);
// every third one is `ignore` when given.
NdArray targets(const Shape& shape, int64_t classes, unsigned seed,
                std::optional<int64_t> ignore = std::nullopt,
                DType dtype = DType::kInt64) {
  const NdArray r = random_floats(shape, seed, 0, static_cast<float>(classes));
  NdArray t(dtype, shape);
  for (size_t i = 0; i < t.size(); ++i) {
    // The draw lies in [0, classes), so its floor is a valid index from 0 to classes - 1.
    int64_t v = static_cast<int64_t>(std::floor(r.at<float>(i)));
    // Replaces elements 1, 4, 7 and so on. The ignored value may lie outside the class range, such
    // as -1 or 10, and an element left alone may still equal it by chance when it lies inside.
    if (ignore && i % 3 == 1) v = *ignore;
    // Anything but int32 takes the 8 byte branch, so `dtype` must be one of the two index types or
    // the writes would not fit the elements.
    if (dtype == DType::kInt32) {
      const int32_t v32 = static_cast<int32_t>(v);
      std::memcpy(t.bytes().data() + 4 * i, &v32, 4);
    } else {
      std::memcpy(t.bytes().data() + 8 * i, &v, 8);
    }
  }
  return t;
}

// numpy's loss of log-probabilities `lp` (in float64): the definitions the
// kernels must agree with.
const char kNumpyLoss[] = R"(def loss(lp, t, w, reduction, ii):
    t = t.astype(np.int64)
    keep = np.ones(t.shape, bool) if ii is None else t != ii
    c = np.where(keep, t, 0)
    picked = np.take_along_axis(lp, c[:, None], 1)[:, 0]
    sw = (np.ones(t.shape) if w is None else w.astype(np.float64)[c]) * keep
    l = -picked * sw
    with np.errstate(invalid='ignore', divide='ignore'):
        if reduction == 'sum': l = l.sum()
        elif reduction == 'mean': l = l.sum() / sw.sum()
    return np.asarray(l)
def log_softmax(x):
    x = x.astype(np.float64)
    m = x.max(axis=1, keepdims=True)
    return x - m - np.log(np.exp(x - m).sum(axis=1, keepdims=True))
)";

struct LossRow {
  Shape scores;
  std::string reduction;  // "" leaves the attribute out (mean)
  bool weighted = false;
  // When empty, the node gets no ignore_index attribute at all, and every target counts.
  std::optional<int64_t> ignore;
  DType type = DType::kFloat32;
  DType target_type = DType::kInt64;
  int opset = 13;
};

// Shapes of every rank, each reduction, weights, ignore_index inside,
// below and above the class range, and both element and index types.
const std::vector<LossRow> kLossRows = {
    {{3, 5}, "none"},
    {{3, 5}, "", false, 2},
    {{3, 5}, "sum", true},
    {{4, 3, 2}, "mean", true, -1},
    {{4, 3, 2}, "none", true, 1, DType::kFloat64, DType::kInt32, 12},
    {{2, 4, 3, 2}, "sum", true, 10},
    {{2, 4, 3, 2}, "mean", false, -5, DType::kFloat32, DType::kInt32},
    {{2, 3, 2, 1, 3, 2}, "mean", true},
    {{2, 3, 2, 1, 3, 2}, "none", false, 0, DType::kFloat64},
    {{0, 3}, "sum", true},
};

// The case of `row` for `op`, with numpy code that computes the outputs
// from `log_prob` (numpy code of the log-probabilities).
OpCase loss_case(const LossRow& row, const std::string& op, size_t outputs,
                 unsigned seed) {
  // Attributes are set only when the row gives them, so an empty reduction exercises the kernel's
  // own default while the numpy code below asks for 'mean' by name.
  Attrs attrs;
  if (!row.reduction.empty()) attrs["reduction"] = row.reduction;
  if (row.ignore) attrs["ignore_index"] = *row.ignore;
  OpCase c{test_node(op, row.weighted ? 3 : 2, outputs, row.opset, attrs),
           {},
           kNumpyLoss};
  const int64_t classes = row.scores[1];
  Shape target_shape = row.scores;
  // Dropping the class axis gives the target shape: scores {2, 4, 3, 2} have 4 classes and targets
  // {2, 3, 2}.
  target_shape.erase(target_shape.begin() + 1);
  // A case uses seed, seed + 1 and seed + 2 for scores, weights and targets, so callers must step
  // the seed by at least 3 to keep the draws of two cases apart.
  NdArray scores = random_floats(row.scores, seed, -3, 2);
  // Weights start at 0.1 so that the mean doesn't divide by a zero weight total while some target
  // is kept.
  NdArray weight = random_floats({classes}, seed + 1, 0.1f, 2);
  // Scores and weights are converted together because the kernels refuse a weight whose type
  // differs from the scores.
  if (row.type == DType::kFloat64) {
    scores = convert(scores, DType::kFloat64);
    weight = convert(weight, DType::kFloat64);
  }
  c.inputs = {scores,
              targets(target_shape, classes, seed + 2, row.ignore,
                      row.target_type)};
  if (row.weighted) c.inputs.push_back(weight);
  // NegativeLogLikelihoodLoss takes the scores as they are. They need not be real
  // log-probabilities, since the loss only picks, negates and weights them.
  const std::string lp =
      op == "SoftmaxCrossEntropyLoss" ? "log_softmax(x0)" : "x0.astype(np.float64)";
  // For the row {3, 5}, "sum", weighted, this appends y = loss(lp, x1, x2, 'sum',
  // None).astype(x0.dtype).
  c.numpy += "lp = " + lp + "\ny = loss(lp, x1, " +
             (row.weighted ? "x2" : "None") + ", '" +
             (row.reduction.empty() ? "mean" : row.reduction) + "', " +
             (row.ignore ? std::to_string(*row.ignore) : "None") +
             ").astype(x0.dtype)";
  // With two outputs y becomes a tuple in output order, the loss first and the log-probabilities
  // second.
  if (outputs == 2) c.numpy += "\ny = (y, lp.astype(x0.dtype))";
  return c;
}

TEST(NegativeLogLikelihoodLossTest, MatchesNumpy) {
  std::vector<OpCase> cases;
  unsigned seed = 1;
  for (const LossRow& row : kLossRows) {
    cases.push_back(loss_case(row, "NegativeLogLikelihoodLoss", 1, seed += 3));
  }
  testing::expect_numpy(cases, 1e-6);
}

TEST(SoftmaxCrossEntropyLossTest, MatchesNumpyWithAndWithoutLogProb) {
  std::vector<OpCase> cases;
  unsigned seed = 100;
  for (const LossRow& row : kLossRows) {
    // The kernel keeps the log-probabilities in a buffer of its own for one output and writes them
    // straight to output 1 for two, so both paths need a run.
    for (size_t outputs : {1, 2}) {
      cases.push_back(
          loss_case(row, "SoftmaxCrossEntropyLoss", outputs, seed += 3));
    }
  }
  testing::expect_numpy(cases, 1e-6);
}

// When every target is ignored the mean divides nothing by nothing.
TEST(NegativeLogLikelihoodLossTest, MeanOfOnlyIgnoredTargetsIsNan) {
  const auto got = evaluate_node(
      test_node("NegativeLogLikelihoodLoss", 2, 1, 13,
                {{"ignore_index", int64_t{-100}}}),
      {random_floats({2, 3}, 1), testing::ints({2}, {-100, -100})});
  // Both targets are ignored, so total and weight_total stay 0 and the mean is 0 / 0. The result
  // is still a scalar.
  EXPECT_EQ(got[0].shape(), Shape{});
  EXPECT_TRUE(std::isnan(got[0].at<float>(0)));
}

TEST(LossTest, ErrorsNameTheNodeAndTheValue) {
  const NdArray scores = random_floats({2, 3, 2}, 1);
  // A valid target for these scores, used by the cases whose fault lies elsewhere.
  const NdArray target = testing::ints({2, 2}, {0, 1, 2, 1});
  // The expected texts are parts of the messages: the shape mismatch, for one, goes on with the
  // wanted shape. Element numbers are flat, so element 1 is row 0, column 1. In the second case
  // ignore_index is 1, and the -1 at element 2 must still fail, as a negative target is not
  // ignored by itself.
  const std::vector<ErrorCase> cases = {
      {test_node("NegativeLogLikelihoodLoss", 2, 1, 13),
       {scores, testing::ints({2, 2}, {0, 3, 1, 1})},
       "target 3 at element 1 is out of range for 3 classes"},
      {test_node("SoftmaxCrossEntropyLoss", 2, 1, 13,
                 {{"ignore_index", int64_t{1}}}),
       {scores, testing::ints({2, 2}, {1, 1, -1, 1})},
       "target -1 at element 2 is out of range for 3 classes"},
      {test_node("NegativeLogLikelihoodLoss", 2, 1, 13),
       {scores, testing::ints({2, 3}, {0, 0, 0, 0, 0, 0})},
       "target of shape [2, 3] does not match scores of shape [2, 3, 2]"},
      {test_node("SoftmaxCrossEntropyLoss", 2, 1, 13),
       {random_floats({3}, 1), testing::ints({3}, {0, 0, 0})},
       "need a batch and a class axis"},
      {test_node("NegativeLogLikelihoodLoss", 3, 1, 13),
       {scores, target, random_floats({2}, 2)},
       "weight of shape [2] is not one value per class (3)"},
      {test_node("NegativeLogLikelihoodLoss", 3, 1, 13),
       {scores, target, convert(random_floats({3}, 2), DType::kFloat64)},
       "weight of type float64 differs from scores of type float32"},
      {test_node("SoftmaxCrossEntropyLoss", 2, 1, 13),
       {scores, NdArray::from<float>({2, 2}, {0, 1, 2, 1})},
       "target is float32, not int32 or int64"},
      {test_node("NegativeLogLikelihoodLoss", 2, 1, 13,
                 {{"reduction", std::string("max")}}),
       {scores, target},
       "reduction 'max' is not none, sum or mean"},
  };
  testing::expect_errors(cases);
}

TEST(LossTest, RegistryRefusesUnknownReductionsAndOldOpsets) {
  const Registry& r = Registry::builtin();
  // An empty graph is enough, because check_loss reads only the node's attributes.
  Graph graph;
  for (const char* op : {"NegativeLogLikelihoodLoss", "SoftmaxCrossEntropyLoss"}) {
    // An empty refusal means the node is accepted. Opset 12 is the first that both operators are
    // registered for, so the lookup at 11 below must find nothing.
    EXPECT_EQ(r.refusal(test_node(op, 2, 1, 12), graph), "") << op;
    EXPECT_EQ(r.refusal(test_node(op, 2, 1, 18,
                                  {{"reduction", std::string("avg")}}),
                        graph),
              "reduction 'avg' is not none, sum or mean")
        << op;
    EXPECT_EQ(r.find("", op, 11), nullptr) << op;
  }
}

}  // namespace
}  // namespace zorv::engine
