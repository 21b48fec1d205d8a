/*
 * Tests the Clip and Relu fusion against a recording graph, which supplies the constants and logs
 * the calls made on it. Table-driven cases pin down when the rule declines, fuses or throws, and
 * compare the exact sequence of graph calls as well as the result. Further tests cover a failure
 * halfway through the edits and the unused quantisation table. A randomised test compares the
 * numeric effect of the rewritten bounds with that of the original pair of nodes.
 */
#include "api/probe_passes/fuse_relu_into_clip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/nd_array.h"
#include "toolkit/graph_ir_recording.h"

namespace zorv::api::probe_passes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Calls = std::vector<std::string>;
using Result = std::pair<std::vector<GraphNode*>, std::vector<GraphNode*>>;

NdArray f32(float v) { return NdArray::scalar<float>(v); }

// A Clip reading x, lo and hi and writing "clip_out", followed by the Relu
// that reads "clip_out" and writes "relu_out".
struct ClipRelu {
  ClipRelu(ConstValue lo, ConstValue hi) {
    ir.constants = {{"lo", std::move(lo)}, {"hi", std::move(hi)}};
  }
  Result run() { return _p_debug_fuse_relu_into_clip(ir, {clip, relu}); }

  // Must stay declared before clip and relu: members are initialised in declaration order, and
  // both nodes are created through this graph.
  RecordingGraphIR ir;
  GraphNode* clip = ir.add_node({"x", "lo", "hi"}, {"clip_out"});
  GraphNode* relu = ir.add_node({"clip_out"}, {"relu_out"});
};

// Runs the rule on bounds given as doubles, integers and arrays of several element types, since
// each form takes its own branch in the comparison with zero. The zero cases fix the boundary: an
// upper bound of 0 still fuses, and a lower bound of 0 is not rewritten.
TEST(FuseReluIntoClipTest, DeclinesOrFusesByTheBounds) {
  struct Case {
    const char* name;
    ConstValue lo, hi;
    bool fused;
    // Whether set_const is expected to replace the lower bound; it stays false where the rule
    // declines, even if the lower bound is negative.
    bool lowered;
  };
  const Case cases[] = {
      {"upper -1 declines", -1.0, -1.0, false, false},
      {"upper -0.5 declines", 3.0, -0.5, false, false},
      {"upper -1 array declines", f32(-1), f32(-1), false, false},
      {"integer upper -1 declines", int64_t{-1}, int64_t{-1}, false, false},
      {"upper 0 raises lower -1", -1.0, 0.0, true, true},
      {"upper 0 array raises lower -1 array", f32(-1), f32(0), true, true},
      {"lower -0.5 is raised", -0.5, 6.0, true, true},
      {"integer lower -3 is raised", int64_t{-3}, int64_t{6}, true, true},
      {"float64 and int32 arrays", NdArray::scalar<double>(-2),
       NdArray::scalar<int32_t>(6), true, true},
      {"lower 0 stays", 0.0, 6.0, true, false},
      {"integer bounds 0 fuse without raising", int64_t{0}, int64_t{0}, true,
       false},
      {"lower 2 stays", 2.0, 6.0, true, false},
      {"lower 2 array stays", f32(2), f32(6), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipRelu g(c.lo, c.hi);
    const Result result = g.run();
    const RecordingGraphIR& ir = g.ir;
    if (!c.fused) {
      EXPECT_THAT(result.first, IsEmpty());
      EXPECT_THAT(result.second, IsEmpty());
      // A single read shows that the rule stopped at the upper bound, and the comparison of the
      // whole list also rules out any edit.
      EXPECT_EQ(ir.calls, Calls{"get_const_optional"});
      EXPECT_THAT(ir.get_const_calls,
                  ElementsAre(RecordingGraphIR::GetConstCall{g.clip, 2}));
      EXPECT_THAT(g.clip->output(), ElementsAre("clip_out"));
      continue;
    }
    EXPECT_THAT(result.first, ElementsAre(g.relu));
    EXPECT_THAT(result.second, IsEmpty());
    // Builds the expected log in order: two reads, the optional replacement of the lower bound,
    // then the output change. A case that is not lowered thereby also asserts that set_const was
    // not called.
    Calls calls = {"get_const_optional", "get_const_optional"};
    if (c.lowered) calls.push_back("set_const");
    calls.push_back("set_output");
    EXPECT_EQ(ir.calls, calls);
    EXPECT_THAT(ir.get_const_calls,
                ElementsAre(RecordingGraphIR::GetConstCall{g.clip, 2},
                            RecordingGraphIR::GetConstCall{g.clip, 1}));
    if (c.lowered) {
      EXPECT_THAT(ir.set_const_calls,
                  ElementsAre(RecordingGraphIR::SetConstCall{"lo", f32(0)}));
    }
    EXPECT_THAT(g.clip->output(), ElementsAre("relu_out"));
    // The Relu itself must come through unedited, as the rule changes the Clip and leaves removal
    // to the caller.
    EXPECT_THAT(g.relu->input(), ElementsAre("clip_out"));
    EXPECT_THAT(g.relu->output(), ElementsAre("relu_out"));
  }
}

// Runs the rule and returns what it threw as "<kind>: <message>".
std::string failure(RecordingGraphIR& ir,
                    const std::vector<GraphNode*>& nodes) {
  // Exceptions of other types are not caught and so fail the calling test; a run that throws
  // nothing yields "no error", which matches none of the expected messages.
  try {
    _p_debug_fuse_relu_into_clip(ir, nodes);
  } catch (const IndexError& e) {
    return std::string("IndexError: ") + e.what();
  } catch (const TypeError& e) {
    return std::string("TypeError: ") + e.what();
  }
  return "no error";
}

// Checks the full message for unusable nodes and bounds, together with the reads made before the
// throw. Node checks come first and so log no calls, a bad upper bound logs one read, and a bad
// lower bound logs two.
TEST(FuseReluIntoClipTest, FailuresNameWhatIsMissingOrIncomparable) {
  using Build = std::function<std::vector<GraphNode*>(ClipRelu&)>;
  const Build both = [](ClipRelu& g) { return std::vector{g.clip, g.relu}; };
  struct Case {
    const char* name;
    ConstValue lo, hi;
    // A function rather than a list, because the node pointers exist only once the case's own
    // graph has been built.
    Build nodes;
    std::string error;
    Calls calls;
  };
  const Calls get_hi = {"get_const_optional"};
  const Calls get_both = {"get_const_optional", "get_const_optional"};
  const Case cases[] = {
      {"no Relu", 0.0, 6.0,
       [](ClipRelu& g) { return std::vector{g.clip}; },
       "IndexError: the Relu node belongs at position 1 of nodes, which has "
       "length 1",
       {}},
      {"null Relu", 0.0, 6.0,
       [](ClipRelu& g) { return std::vector<GraphNode*>{g.clip, nullptr}; },
       "TypeError: nodes[1] (the Relu node) is null",
       {}},
      {"upper bound absent", 0.0, {}, both,
       "TypeError: the Clip's upper bound (input 2, 'hi') has no constant "
       "value to compare with 0",
       get_hi},
      {"upper bound of three elements", 0.0,
       NdArray::from<float>({3}, {1, 2, 3}), both,
       "TypeError: the Clip's upper bound (input 2, 'hi') cannot be compared "
       "with 0: an array of 3 elements cannot be compared with a number; "
       "only a one-element array can",
       get_hi},
      {"complex upper bound", 0.0,
       NdArray::scalar(std::complex<float>(1, 0)), both,
       "TypeError: the Clip's upper bound (input 2, 'hi') cannot be compared "
       "with 0: a complex64 element has no order and cannot be compared",
       get_hi},
      {"lower bound absent", {}, 6.0, both,
       "TypeError: the Clip's lower bound (input 1, 'lo') has no constant "
       "value to compare with 0",
       get_both},
      {"empty lower bound array", NdArray(DType::kFloat32, {0}), 6.0, both,
       "TypeError: the Clip's lower bound (input 1, 'lo') cannot be compared "
       "with 0: an array of 0 elements cannot be compared with a number; "
       "only a one-element array can",
       get_both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipRelu g(c.lo, c.hi);
    // The rule has to run before the next two checks, which look at the log and the Clip it leaves
    // behind.
    EXPECT_EQ(failure(g.ir, c.nodes(g)), c.error);
    EXPECT_EQ(g.ir.calls, c.calls);
    EXPECT_THAT(g.clip->output(), ElementsAre("clip_out"));
  }
}

TEST(FuseReluIntoClipTest, NegativeLowerBoundWithoutClipInputIsAnIndexError) {
  RecordingGraphIR ir;
  GraphNode* clip = ir.add_node({"x"}, {"clip_out"});
  GraphNode* relu = ir.add_node({"clip_out"}, {"relu_out"});
  // Constants are scripted by node and position here, so the bounds can be read although the Clip
  // has one input. The lower bound of -1 then asks for a replacement, and the lookup of the
  // missing input name is what fails.
  ir.position_constants = {{{clip, 1}, -1.0}, {{clip, 2}, 6.0}};

  EXPECT_EQ(failure(ir, {clip, relu}),
            "IndexError: the Clip's input at position 1 is missing (there "
            "are 1)");
  EXPECT_EQ(ir.calls, (Calls{"get_const_optional", "get_const_optional"}));
  EXPECT_THAT(clip->output(), ElementsAre("clip_out"));
}

// The Relu has no output, so the rule fails at its last step, after the lower bound of -1 has been
// replaced by 0. The test pins that the replacement stays and that the Clip keeps its old output.
TEST(FuseReluIntoClipTest, FailureWhileRewiringKeepsTheRaisedLowerBound) {
  RecordingGraphIR ir;
  GraphNode* clip = ir.add_node({"x", "lo", "hi"}, {"clip_out"});
  GraphNode* relu = ir.add_node({"clip_out"}, {});
  ir.constants = {{"lo", -1.0}, {"hi", 6.0}};

  EXPECT_EQ(failure(ir, {clip, relu}),
            "IndexError: the Relu's output at position 0 is missing (there "
            "are 0)");
  EXPECT_EQ(ir.calls, (Calls{"get_const_optional", "get_const_optional",
                             "set_const"}));
  EXPECT_EQ(ir.constants.at("lo"), ConstValue(f32(0)));
  EXPECT_THAT(clip->output(), ElementsAre("clip_out"));
}

// Runs the rule on two equal graphs, one with a filled table and one with the default, and expects
// the same calls from both and an unchanged table.
TEST(FuseReluIntoClipTest, QuantTabIsAcceptedAndLeftAlone) {
  const ConfigMap given = {{"conv1", ConfigMap{{"bits", 8}}}};
  ConfigMap quant_tab = given;
  ClipRelu with(-1.0, 6.0);
  ClipRelu without(-1.0, 6.0);

  const Result a = _p_debug_fuse_relu_into_clip(with.ir, {with.clip, with.relu},
                                                quant_tab);
  const Result b = without.run();

  EXPECT_THAT(a.first, ElementsAre(with.relu));
  EXPECT_THAT(b.first, ElementsAre(without.relu));
  EXPECT_EQ(with.ir.calls, without.ir.calls);
  EXPECT_EQ(with.ir.set_const_calls, without.ir.set_const_calls);
  EXPECT_EQ(quant_tab, given);
}

// Reads a scalar constant as a double whichever form it was stored in, so rewritten and untouched
// bounds can be compared alike. An absent constant makes std::get throw.
double number(const ConstValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::get<NdArray>(v).real_at(0);
}

// The upper bound is applied last and so wins when the bounds cross: clamp(0, 5, 3) is min(5, 3) =
// 3. The random test needs this defined, because it draws the two bounds independently.
double clamp(double x, double lo, double hi) {
  return std::min(std::max(x, lo), hi);
}

// For any upper bound of 0 or above, clamping to the rewritten bounds gives
// what clamping to the original bounds and then applying Relu gave.
TEST(FuseReluIntoClipTest, FusedClipComputesClipThenRelu) {
  // A fixed seed makes the engine produce the same sequence on each run, so a failing trial can be
  // reproduced.
  std::mt19937 gen(20240611);
  std::uniform_real_distribution<float> bound(-10, 10);
  std::uniform_real_distribution<float> data(-20, 20);
  // A continuous draw would hardly ever hit exactly 0, the value where the rule changes its
  // decision, so about one bound in ten is forced to it.
  std::bernoulli_distribution zero(0.1);
  std::bernoulli_distribution as_array(0.5);
  const auto as_const = [&](float v) {
    return as_array(gen) ? ConstValue(f32(v)) : ConstValue(double{v});
  };
  for (int trial = 0; trial < 2000; ++trial) {
    const double lo = zero(gen) ? 0.0f : bound(gen);
    // The absolute value keeps the upper bound at 0 or above, so the rule must fuse in each trial.
    // The float draw widens to double without loss, and the casts back to float below are exact.
    const double hi = zero(gen) ? 0.0f : std::abs(bound(gen));
    ClipRelu g(as_const(static_cast<float>(lo)),
               as_const(static_cast<float>(hi)));

    ASSERT_THAT(g.run().first, ElementsAre(g.relu));

    const double new_lo = number(g.ir.constants.at("lo"));
    const double new_hi = number(g.ir.constants.at("hi"));
    // Zero, both bounds and their negations are tried beside the random points, because the
    // clamped result changes its form at the bounds and at zero.
    std::vector<double> xs = {0.0, lo, hi, -lo, -hi};
    for (int k = 0; k < 16; ++k) xs.push_back(data(gen));
    for (double x : xs) {
      // Exact equality is sound because min and max pick one of their arguments and round nothing.
      // With x=-5, lo=-3 and hi=6, the new bounds [0, 6] give 0, and the old ones give -3, which
      // the Relu turns into 0.
      ASSERT_EQ(clamp(x, new_lo, new_hi), std::max(clamp(x, lo, hi), 0.0))
          << "x=" << x << " lo=" << lo << " hi=" << hi;
    }
  }
}

}  // namespace
}  // namespace zorv::api::probe_passes
