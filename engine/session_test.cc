/*
 * Checks sessions prepared from small graphs, largely by comparing them with node_by_node, which
 * computes the same graph one node at a time on the reference kernels. A test builds a Graph,
 * prepares a Session with the options it is about, hands in the inputs through views, and compares
 * what run, run_all or visit gives, or the error thrown. Whatever a session's options point to, a
 * Profile or a Registry, is declared before the session, so that it is destroyed after it. The one
 * piece of state outside the tests is the list in weights_seen: recording_conv appends to it while
 * a session is being prepared, so a test must clear it first.
 */
#include "engine/session.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/graph_test_util.h"
#include "engine/node_eval.h"
#include "engine/ops/op_test_util.h"

namespace zorv::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::add_constant;
using testing::add_input;
using testing::add_node;
using testing::arrays_near;
using testing::random_floats;
using testing::typed;

constexpr DType kF32 = DType::kFloat32;

// x [1, 4, 6, 6] -> Conv -> "c" -> Add x -> "s" -> Relu -> "r" -> MaxPool
// -> "p" -> Reshape -> "f" -> Gemm -> "y" [1, 5], and Sigmoid(r) -> "y2":
// a residual block whose Add and Relu fuse into the Conv.
Graph small_net() {
  Graph g;
  add_input(g, "x", {1, 4, 6, 6});
  // Four channels in and four out, with a 3x3 kernel and padding of 1, give "c" the shape of "x",
  // which the residual Add needs.
  add_constant(g, "w", random_floats({4, 4, 3, 3}, 1));
  add_constant(g, "b", random_floats({4}, 2));
  // The -1 takes what is left of the elements: "p" has 4 * 3 * 3 = 36 of them, so "f" becomes [1,
  // 36].
  add_constant(g, "to", NdArray::from<int64_t>({2}, {1, -1}));
  // Stored as [5, 36] and transposed by the Gemm (transB), so [1, 36] times [36, 5] gives the [1,
  // 5] of "y".
  add_constant(g, "gw", random_floats({5, 36}, 3));
  add_constant(g, "gb", random_floats({5}, 4));
  add_node(g, "Conv", {"x", "w", "b"}, {"c"},
           {{"pads", std::vector<int64_t>{1, 1, 1, 1}}});
  add_node(g, "Add", {"c", "x"}, {"s"});
  add_node(g, "Relu", {"s"}, {"r"});
  add_node(g, "MaxPool", {"r"}, {"p"},
           {{"kernel_shape", std::vector<int64_t>{2, 2}},
            {"strides", std::vector<int64_t>{2, 2}}});
  add_node(g, "Reshape", {"p", "to"}, {"f"});
  add_node(g, "Gemm", {"f", "gw", "gb"}, {"y"}, {{"transB", int64_t{1}}});
  // A second reader of "r" beside the MaxPool, so the result of the fused Conv must stay available
  // until both have run.
  add_node(g, "Sigmoid", {"r"}, {"y2"});
  for (const char* name : {"c", "s", "r", "y2"}) {
    typed(g, name, kF32, {1, 4, 6, 6});
  }
  typed(g, "p", kF32, {1, 4, 3, 3});
  typed(g, "f", kF32, {1, 36});
  typed(g, "y", kF32, {1, 5});
  g.outputs = {"y", "y2"};
  return g;
}

// Every tensor of `g` computed one node at a time on the reference
// kernels, with nothing prepared.
std::map<std::string, NdArray> node_by_node(const Graph& g,
                                            const std::vector<NdArray>& in) {
  // Ends up holding the inputs and every node output by name, but no constants; a caller that
  // compares a constant output needs its value from elsewhere.
  std::map<std::string, NdArray> values;
  for (size_t k = 0; k < g.inputs.size(); ++k) values[g.inputs[k]] = in[k];
  // The nodes must be listed so that each comes after those it reads from: a value not yet
  // computed makes values.at throw.
  for (const Node& node : g.nodes) {
    std::vector<std::optional<NdArray>> args;
    for (const std::string& name : node.inputs) {
      // An empty name stands for an optional input left out. It still takes its place in `args`,
      // since a kernel tells its inputs apart by position.
      if (name.empty()) {
        args.push_back(std::nullopt);
      } else if (const Constant* c = g.constant(name)) {
        args.push_back(to_array(c->view));
      } else {
        args.push_back(values.at(name));
      }
    }
    std::vector<NdArray> out = evaluate_node(node, args);
    for (size_t k = 0; k < node.outputs.size(); ++k) {
      values[node.outputs[k]] = std::move(out[k]);
    }
  }
  return values;
}

std::vector<Tensor> views(const std::vector<NdArray>& arrays) {
  std::vector<Tensor> out;
  for (const NdArray& a : arrays) out.push_back(view_of(a));
  return out;
}

// Fusion happens with either kind of kernel, so the absence of Add and Relu is checked in both
// passes of the loop.
TEST(SessionTest, RunComputesWhatTheNodesComputeOneByOne) {
  const Graph g = small_net();
  const std::vector<NdArray> x = {random_floats({1, 4, 6, 6}, 5, -2, 2)};
  const std::map<std::string, NdArray> want = node_by_node(g, x);
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast kernels" : "reference kernels");
    Session session(g, {.fast_kernels = fast});
    // Prepared: the residual Add and the Relu are post-ops of the Conv.
    for (const Node& node : session.graph().nodes) {
      EXPECT_NE(node.op, "Add");
      EXPECT_NE(node.op, "Relu");
    }
    // The second run finds the buffers already allocated and filled with the first run's values,
    // so a result that depended on fresh memory would differ here.
    for (int run = 0; run < 2; ++run) {
      const std::vector<NdArray> got = session.run(views(x));
      ASSERT_EQ(got.size(), 2u);
      // Reference kernels get a tolerance of 0: fusing the sum and the Relu into the Conv must not
      // change their results at all. Fast kernels may round differently.
      EXPECT_TRUE(arrays_near(got[0], want.at("y"), fast ? 1e-5 : 0));
      EXPECT_TRUE(arrays_near(got[1], want.at("y2"), fast ? 1e-5 : 0));
    }
  }
}

// A trial run's session: fast kernels that copy weights read them in place
// (MatMul, Gemm: B plain, transposed, scaled by alpha) or are made in each
// run (Conv, with its fused sum), and compute what the nodes compute, while
// the graph keeps every weight.
TEST(SessionTest, WeightsInPlaceComputeTheSameAndStayInTheGraph) {
  // Shapes: [2, 8] times "b" [8, 3] gives "m" [2, 3]; "gb" [6, 3] is read transposed, so "y" is
  // [2, 6]. The Gemm computes 0.5 * m * gb^T + gc, which covers the transposed and the scaled
  // reading of a weight, while the MatMul covers the plain one.
  Graph mm;
  add_input(mm, "x", {2, 8});
  add_constant(mm, "b", random_floats({8, 3}, 11));
  add_constant(mm, "gb", random_floats({6, 3}, 12));
  add_constant(mm, "gc", random_floats({6}, 13));
  add_node(mm, "MatMul", {"x", "b"}, {"m"});
  add_node(mm, "Gemm", {"m", "gb", "gc"}, {"y"},
           {{"transB", int64_t{1}}, {"alpha", 0.5f}});
  typed(mm, "m", kF32, {2, 3});
  typed(mm, "y", kF32, {2, 6});
  mm.outputs = {"y"};
  const struct {
    Graph graph;
    std::vector<NdArray> in;
    std::vector<std::string> weights;
  } cases[] = {
      {small_net(), {random_floats({1, 4, 6, 6}, 14, -2, 2)}, {"w", "gw"}},
      {mm, {random_floats({2, 8}, 15, -2, 2)}, {"b", "gb"}},
  };
  for (const auto& c : cases) {
    const std::map<std::string, NdArray> want = node_by_node(c.graph, c.in);
    Profile profile;
    Session session(c.graph, {.weights_in_place = true, .profile = &profile});
    for (const std::string& w : c.weights) {
      // By default a weight read by a single copying kernel is dropped from the graph; here the
      // runs still read it from there, so it has to remain.
      EXPECT_NE(session.graph().constant(w), nullptr) << w;
    }
    for (const Profile::NodeTime& n : profile.nodes) {
      // Reference kernels would pass the comparison of values below just as well, so the kind of
      // kernel is checked separately.
      if (n.op == "Conv" || n.op == "MatMul" || n.op == "Gemm") {
        EXPECT_EQ(n.kernel, Profile::Kernel::kFast) << n.node;
      }
    }
    // A kernel made for one run is freed after its node, so the second run shows that it can be
    // made again from the weights in the graph.
    for (int run = 0; run < 2; ++run) {
      const std::vector<NdArray> got = session.run(views(c.in));
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_TRUE(arrays_near(got[k], want.at(c.graph.outputs[k]), 1e-5))
            << c.graph.outputs[k];
      }
    }
  }
}

// Compares with exact equality, within one thread count: 1 and 3 threads each have their own
// expected values and are not held against each other. Running `first` again covers reused
// buffers, and `second` covers kernels prepared anew from the same graph.
TEST(SessionTest, ResultsAreBitIdenticalAcrossRunsForAThreadCount) {
  const Graph g = small_net();
  const std::vector<NdArray> x = {random_floats({1, 4, 6, 6}, 6, -2, 2)};
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    Session first(g, {.threads = threads});
    Session second(g, {.threads = threads});
    const std::vector<NdArray> want = first.run(views(x));
    EXPECT_EQ(first.run(views(x)), want);
    EXPECT_EQ(second.run(views(x)), want);
  }
}

TEST(SessionTest, WeightsOnlyFastKernelsReadAreHeldOnceByTheirKernels) {
  // Conv + BatchNormalization folds into one Conv with new weights; a
  // second Conv shares its weights with an Add, which reads them when it
  // runs.
  Graph g;
  add_input(g, "x", {1, 4, 6, 6});
  add_input(g, "v", {4, 4, 1, 1});
  add_constant(g, "w", random_floats({4, 4, 3, 3}, 1));
  add_constant(g, "b", random_floats({4}, 2));
  add_constant(g, "scale", random_floats({4}, 3, 0.5f, 2));
  add_constant(g, "shift", random_floats({4}, 4));
  add_constant(g, "mean", random_floats({4}, 5));
  // Batch normalization divides by the square root of the variance, so the values are drawn from a
  // positive range.
  add_constant(g, "var", random_floats({4}, 6, 0.1f, 3));
  add_constant(g, "w1", random_floats({4, 4, 1, 1}, 7));
  add_node(g, "Conv", {"x", "w", "b"}, {"c"},
           {{"pads", std::vector<int64_t>{1, 1, 1, 1}}});
  add_node(g, "BatchNormalization", {"c", "scale", "shift", "mean", "var"},
           {"y"}, {}, 15);
  add_node(g, "Conv", {"y", "w1"}, {"z"});
  add_node(g, "Add", {"v", "w1"}, {"u"});
  for (const char* name : {"c", "y", "z"}) typed(g, name, kF32, {1, 4, 6, 6});
  typed(g, "u", kF32, {4, 4, 1, 1});
  g.outputs = {"z", "u"};
  const std::vector<NdArray> in = {random_floats({1, 4, 6, 6}, 8, -2, 2),
                                   random_floats({4, 4, 1, 1}, 9)};
  const std::map<std::string, NdArray> want = node_by_node(g, in);
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast kernels" : "reference kernels");
    Session session(g, {.fast_kernels = fast});
    const Graph& prepared = session.graph();
    // Looked up by the output "y" because the folded Conv writes what the BatchNormalization used
    // to write.
    const Node* conv = testing::producer_of(prepared, "y");
    ASSERT_NE(conv, nullptr);
    ASSERT_EQ(conv->op, "Conv");
    ASSERT_EQ(conv->inputs.size(), 3u);
    // Inputs 1 and 2 are the weights and the bias. The Conv's original "b" and the batch norm's
    // shift both end up in the folded bias.
    for (size_t k : {1, 2}) {
      const std::string& folded = conv->inputs[k];
      // The graph must still know the name after the data is dropped: find answers for the name,
      // constant for the data.
      ASSERT_NE(prepared.find(folded), nullptr) << folded;
      // Expects the constant to be gone exactly when fast kernels are on. A reference kernel holds
      // no copy and reads the weights from the graph in each run, so there they must stay.
      EXPECT_EQ(prepared.constant(folded) == nullptr, fast) << folded;
    }
    EXPECT_NE(prepared.constant("w1"), nullptr);
    for (int run = 0; run < 2; ++run) {
      const std::vector<NdArray> got = session.run(views(in));
      // Needs a tolerance even on reference kernels: scaling the weights before the convolution
      // rounds differently from scaling its result. The Add below is untouched by the folding and
      // must match exactly.
      EXPECT_TRUE(arrays_near(got[0], want.at("z"), 1e-5));
      EXPECT_TRUE(arrays_near(got[1], want.at("u"), 0));
    }
  }
}

// Which of the weights "w1", "w2" and "w3" are still in the graph each
// time a Conv's fast kernel is made, recorded by a Conv factory that then
// makes the builtin kernel.
std::vector<std::vector<std::string>>& weights_seen() {
  // Lives as long as the process, so that recording_conv, a plain function with no state of its
  // own, has somewhere to write.
  static std::vector<std::vector<std::string>> seen;
  return seen;
}

std::unique_ptr<FastKernel> recording_conv(const PrepareContext& p) {
  std::vector<std::string> held;
  for (const char* w : {"w1", "w2", "w3"}) {
    // Reads the graph as it stands while preparation is under way, so a weight released after an
    // earlier kernel no longer shows.
    if (p.graph.constant(w) != nullptr) held.push_back(w);
  }
  weights_seen().push_back(held);
  // Must ask the builtin registry, not the test's own: there the Conv factory is this very
  // function, which would call itself without end.
  return Registry::builtin().find("", "Conv", p.node.opset)->fast(p);
}

TEST(SessionTest, EachWeightGoesAsSoonAsItsKernelHoldsACopy) {
  // x -> Conv w1 -> Conv w2 -> Conv w3 -> y; "w2" is also read by an Add,
  // which reads it when it runs.
  Graph g;
  add_input(g, "x", {1, 4, 5, 5});
  add_input(g, "v", {4, 4, 3, 3});
  // Builds the chain by name: k = 1 reads "x" and writes "c1", k = 2 reads "c1" and writes "c2", k
  // = 3 reads "c2" and writes "y". Padding of 1 keeps each result at [1, 4, 5, 5].
  for (int k = 1; k <= 3; ++k) {
    const std::string w = "w" + std::to_string(k);
    add_constant(g, w, random_floats({4, 4, 3, 3}, k));
    const std::string in = k == 1 ? "x" : "c" + std::to_string(k - 1);
    const std::string out = k == 3 ? "y" : "c" + std::to_string(k);
    add_node(g, "Conv", {in, w}, {out},
             {{"pads", std::vector<int64_t>{1, 1, 1, 1}}});
    typed(g, out, kF32, {1, 4, 5, 5});
  }
  add_node(g, "Add", {"v", "w2"}, {"u"});
  typed(g, "u", kF32, {4, 4, 3, 3});
  g.outputs = {"y", "u"};
  const std::vector<NdArray> in = {random_floats({1, 4, 5, 5}, 4, -2, 2),
                                   random_floats({4, 4, 3, 3}, 5)};
  const std::map<std::string, NdArray> want = node_by_node(g, in);

  // A copy, so that attaching the recording factory leaves the builtin registry, which other tests
  // and recording_conv itself use, as it was.
  Registry registry = Registry::builtin();
  registry.attach_fast("", "Conv", recording_conv);
  weights_seen().clear();
  // Plain layouts: choosing them would ask the factory too.
  Session session(g, {.channel_last = false, .registry = &registry});
  using V = std::vector<std::string>;
  // One entry per Conv, in node order. The first kernel is made with all weights held; "w1" is
  // then released, so the second sees "w2" and "w3". Copying "w2" does not release it, as the Add
  // still reads it, so the third sees the same two.
  EXPECT_THAT(weights_seen(), ElementsAre(V{"w1", "w2", "w3"}, V{"w2", "w3"},
                                          V{"w2", "w3"}));
  // No Conv kernel is made after the third, so the release of "w3" cannot show in the record and
  // is checked on the prepared graph.
  EXPECT_EQ(session.graph().constant("w3"), nullptr);
  EXPECT_NE(session.graph().constant("w2"), nullptr);
  const std::vector<NdArray> got = session.run(views(in));
  EXPECT_TRUE(arrays_near(got[0], want.at("y"), 1e-4));
  EXPECT_TRUE(arrays_near(got[1], want.at("u"), 0));
}

TEST(SessionTest, ProfileTimesEveryNodeAndNamesItsKernel) {
  const Graph g = small_net();
  const std::vector<NdArray> x = {random_floats({1, 4, 6, 6}, 7)};
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast kernels" : "reference kernels");
    Profile profile;
    Session session(g, {.fast_kernels = fast, .profile = &profile});
    session.run(views(x));
    session.run(views(x));
    EXPECT_EQ(profile.runs, 2);
    // The prepared graph's nodes, not those of `g`: fusion has removed the Add and the Relu, so
    // the two lists differ in length. Entry k of the profile belongs to node k here.
    const std::vector<Node>& nodes = session.graph().nodes;
    ASSERT_EQ(profile.nodes.size(), nodes.size());
    for (size_t k = 0; k < nodes.size(); ++k) {
      const Profile::NodeTime& t = profile.nodes[k];
      EXPECT_EQ(t.node, nodes[k].label());
      EXPECT_EQ(t.op, nodes[k].op);
      EXPECT_GE(t.ms, 0);
      // Every operator here but Reshape has a fast kernel.
      EXPECT_EQ(t.kernel, fast && nodes[k].op != "Reshape"
                              ? Profile::Kernel::kFast
                              : Profile::Kernel::kReference)
          << t.node;
    }
  }
}

TEST(SessionTest, RunAllReturnsEveryComputedTensorInNodeOrder) {
  Graph g = small_net();
  add_node(g, "Shape", {"x"}, {"shape"});  // folded to a constant
  // Mixes the kinds of output: "y" and "y2" come from nodes, "shape" is folded during preparation,
  // "x" is an input and "to" a constant.
  g.outputs = {"y", "y2", "shape", "x", "to"};
  const std::vector<NdArray> x = {random_floats({1, 4, 6, 6}, 7, -2, 2)};
  const std::map<std::string, NdArray> want = node_by_node(g, x);

  Session session(g, {.keep_all = true});
  const auto all = session.run_all(views(x));
  std::vector<std::string> names;
  for (const auto& [name, value] : all) {
    names.push_back(name);
    // node_by_node keeps no constants, so "to" has no entry in `want` and is compared with its
    // literal value.
    if (name == "to") {
      EXPECT_EQ(value, NdArray::from<int64_t>({2}, {1, -1}));
    } else {
      EXPECT_TRUE(arrays_near(value, want.at(name), 1e-5)) << name;
    }
  }
  // The seven tensors that nodes compute come first, in node order, with the outputs "y" and "y2"
  // listed once, in their places. The outputs that no node computes follow in the order of
  // g.outputs.
  EXPECT_THAT(names, ElementsAre("c", "s", "r", "p", "f", "y", "y2", "shape",
                                 "x", "to"));

  // Default options leave keep_all off, so run_all has to refuse.
  Session fused(g, {});
  EXPECT_THROW(
      {
        try {
          fused.run_all(views(x));
        } catch (const Error& e) {
          EXPECT_THAT(e.what(), HasSubstr("keep"));
          // Passed on after the message is checked, so that EXPECT_THROW can check the type as
          // well; swallowed here, the error would count as not thrown.
          throw;
        }
      },
      Error);
}

// The values of `a`, in increasing order.
std::vector<double> sorted_values(const NdArray& a) {
  std::vector<double> v(a.size());
  // Reads every element as a double, so the int64 tensor "to" goes through the same comparison as
  // the float ones.
  for (size_t i = 0; i < v.size(); ++i) v[i] = a.real_at(i);
  std::sort(v.begin(), v.end());
  return v;
}

// visit shows what run_all returns, in the same order, each tensor read in
// the run's shared buffers as soon as it is final; activations kept
// channel-last hold the same values in another order, and the layout copies
// (of "y2", a graph output computed channel-last) are not shown.
TEST(SessionTest, VisitShowsWhatRunAllReturnsAsEachTensorIsFinal) {
  Graph g = small_net();
  g.outputs = {"y", "y2", "x", "to"};
  const std::vector<NdArray> x = {random_floats({1, 4, 6, 6}, 8, -2, 2)};
  Session all(g, {.keep_all = true});
  const auto want = all.run_all(views(x));
  for (bool channel_last : {false, true}) {
    SCOPED_TRACE(channel_last ? "channel-last" : "plain");
    // Without fusion "c" and "s" are still computed, as under keep_all, so both sessions have the
    // same tensors to show. Buffers remain shared, unlike in `all`.
    Session session(g, {.channel_last = channel_last, .fuse = false});
    std::vector<std::pair<std::string, std::vector<double>>> seen;
    session.visit(views(x), [&seen](const std::string& name, const Tensor& t) {
      // The values are taken out during the call: the view ends with it, and a later node may
      // write its own result into the same buffer.
      seen.emplace_back(name, sorted_values(to_array(t)));
    });
    ASSERT_EQ(seen.size(), want.size());
    for (size_t k = 0; k < seen.size(); ++k) {
      SCOPED_TRACE(want[k].first);
      EXPECT_EQ(seen[k].first, want[k].first);
      const std::vector<double> expected = sorted_values(want[k].second);
      // Stops the test before the loop below could index past the shorter of the two.
      ASSERT_EQ(seen[k].second.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(seen[k].second[i], expected[i], 1e-5);
      }
    }
  }
}

// Threads visiting one session at once, each in buffers of its own and on
// its own input, see what one visit at a time sees: the kernels they share
// keep nothing of a run.
TEST(SessionTest, ThreadsVisitOneSessionAtOnceInBuffersOfTheirOwn) {
  // Plain convolutions of this size run on oneDNN's im2col kernel, whose
  // scratch memory holds the unrolled input.
  Graph g;
  add_input(g, "x", {1, 8, 10, 10});
  add_constant(g, "w1", random_floats({16, 8, 3, 3}, 30));
  add_constant(g, "w2", random_floats({16, 16, 3, 3}, 31));
  add_node(g, "Conv", {"x", "w1"}, {"c"},
           {{"pads", std::vector<int64_t>{1, 1, 1, 1}}});
  add_node(g, "Relu", {"c"}, {"r"});
  // With stride 2 and padding 1 a side of 10 becomes (10 + 2 - 3) / 2 + 1 = 5, rounding the
  // division down.
  add_node(g, "Conv", {"r", "w2"}, {"y"},
           {{"strides", std::vector<int64_t>{2, 2}},
            {"pads", std::vector<int64_t>{1, 1, 1, 1}}});
  typed(g, "c", kF32, {1, 16, 10, 10});
  typed(g, "r", kF32, {1, 16, 10, 10});
  typed(g, "y", kF32, {1, 16, 5, 5});
  g.outputs = {"y"};
  // Being const, the session offers only the visit that takes the caller's buffers. It is given no
  // profile, which visits at the same time require.
  const Session session(g, {.channel_last = false, .fuse = false});
  using Seen = std::vector<std::pair<std::string, NdArray>>;
  const auto visit = [&session](const std::vector<NdArray>& x,
                                RunBuffers& buffers) {
    Seen seen;
    session.visit(
        views(x),
        [&seen](const std::string& name, const Tensor& t) {
          seen.emplace_back(name, to_array(t));
        },
        buffers);
    return seen;
  };
  constexpr int kThreads = 4;
  std::vector<std::vector<NdArray>> inputs;
  std::vector<Seen> want;
  // One set of buffers serves all the expected visits, which is allowed because they run one after
  // the other.
  RunBuffers one;
  for (int k = 0; k < kThreads; ++k) {
    // Each thread gets its own seed and so its own input; values leaking from one thread's visit
    // into another's would then show as a difference.
    inputs.push_back({random_floats({1, 8, 10, 10}, 20 + k, -2, 2)});
    want.push_back(visit(inputs.back(), one));
  }
  // Sized before the threads start, so that each thread appends to its own element and the outer
  // vector never moves its elements under them.
  std::vector<std::vector<Seen>> got(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    // `k` is captured by value because the loop goes on changing it while the thread runs;
    // everything else is shared by reference.
    threads.emplace_back([&, k] {
      // Kept for all 20 visits of the thread, so these also cover buffers used again while other
      // threads are running.
      RunBuffers own;
      for (int run = 0; run < 20; ++run) {
        got[k].push_back(visit(inputs[k], own));
      }
    });
  }
  // `got` may be read only after every thread has finished writing to it.
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < kThreads; ++k) {
    for (const Seen& seen : got[k]) EXPECT_EQ(seen, want[k]);
  }
}

TEST(SessionTest, OutputsThatNoNodeComputesAreReturned) {
  Graph g;
  add_input(g, "x", {3});
  add_constant(g, "k", NdArray::from<float>({2}, {7, 8}));
  add_node(g, "Neg", {"x"}, {"y"});
  typed(g, "y", kF32, {3});
  add_node(g, "Shape", {"x"}, {"s"});
  // Output order follows this list whatever each one is: a constant, an input, a computed tensor,
  // and "s", the shape of "x", whose value is {3}.
  g.outputs = {"k", "x", "y", "s"};
  const NdArray x = NdArray::from<float>({3}, {1, 2, 3});
  for (bool keep_all : {false, true}) {
    SCOPED_TRACE(keep_all ? "keep_all" : "fused");
    Session session(g, {.keep_all = keep_all});
    // The temporary vector built from {x} lives until the end of the full expression, and so
    // through the run that reads it.
    const std::vector<NdArray> got = session.run(views({x}));
    EXPECT_THAT(got, ElementsAre(NdArray::from<float>({2}, {7, 8}), x,
                                 NdArray::from<float>({3}, {-1, -2, -3}),
                                 NdArray::from<int64_t>({1}, {3})));
  }
}

TEST(SessionTest, WrongInputsAreRefusedNamingTheInput) {
  Graph g;
  // The -1 leaves the first dimension open; only the 3 is fixed, and it must match.
  add_input(g, "x", {-1, 3});
  add_input(g, "idx", {2}, DType::kInt64);
  add_node(g, "Gather", {"x", "idx"}, {"y"}, {{"axis", int64_t{1}}});
  g.outputs = {"y"};
  Session session(g, {});

  const NdArray x = random_floats({5, 3}, 8);
  const NdArray idx = NdArray::from<int64_t>({2}, {0, 2});
  struct Case {
    std::string what;
    std::vector<NdArray> inputs;
    std::vector<std::string> message;
  };
  // Each case breaks one thing and leaves the rest valid. In "rank", the 15 elements are as many
  // as 5 * 3, so the shape itself must be compared, not the number of elements. A wrong count
  // names both inputs.
  const std::vector<Case> cases = {
      {"too few", {x}, {"1 input", "'x'", "'idx'"}},
      {"too many", {x, idx, idx}, {"3 inputs", "'x'", "'idx'"}},
      {"element type",
       {x, NdArray::from<int32_t>({2}, {0, 2})},
       {"'idx'", "int32", "int64"}},
      {"rank", {random_floats({15}, 9), idx}, {"'x'", "[15]"}},
      {"dimension", {x, NdArray::from<int64_t>({3}, {0, 1, 2})},
       {"'idx'", "[3]", "[2]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      session.run(views(c.inputs));
      // Records a failure without throwing, so the remaining cases are still tried.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      for (const std::string& part : c.message) {
        EXPECT_THAT(e.what(), HasSubstr(part));
      }
    }
  }
  // A dimension the model leaves open takes any size.
  const std::vector<NdArray> ok = {random_floats({7, 3}, 10), idx};
  // Gathering 2 indices along axis 1 turns [7, 3] into [7, 2]. It also shows that the session
  // still works after the refused calls.
  EXPECT_EQ(session.run(views(ok))[0].shape(), (Shape{7, 2}));
}

TEST(SessionTest, RefusedNodesAndFailingKernelsAreNamed) {
  Graph refused;
  add_input(refused, "x", {2});
  add_node(refused, "Relu", {"x"}, {"a"});
  add_node(refused, "NoSuchOp", {"a"}, {"b"});
  add_node(refused, "Relu", {"b"}, {"c"});
  // Changes the last node only: Relu is known in the default domain, yet must be refused under
  // another one.
  refused.nodes.back().domain = "com.example";
  refused.outputs = {"c"};
  try {
    Session session(refused, {});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // Both nodes must appear in the one error, so preparation cannot stop at the first node it
    // refuses. The domain is part of the label when it is not the default.
    EXPECT_THAT(e.what(), HasSubstr("node 'n_b' (NoSuchOp)"));
    EXPECT_THAT(e.what(), HasSubstr("node 'n_c' (com.example:Relu)"));
  }

  Graph failing;
  add_input(failing, "x", {2, 3});
  add_input(failing, "to", {1}, DType::kInt64);
  add_node(failing, "Reshape", {"x", "to"}, {"y"});
  failing.outputs = {"y"};
  // Outside the try block, as preparation must succeed: the target shape is an input, so its value
  // is not known before the run.
  Session session(failing, {});
  // Six elements cannot fill the requested shape [4], although both inputs have the declared types
  // and shapes. They pass the input check, and the error comes from the kernel, under the node's
  // name.
  const std::vector<NdArray> bad = {random_floats({2, 3}, 11),
                                    NdArray::from<int64_t>({1}, {4})};
  try {
    session.run(views(bad));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("node 'n_y' (Reshape)"));
  }
}

}  // namespace
}  // namespace zorv::engine
