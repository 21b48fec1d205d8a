/*
 * Checks the MatMul and Gemm kernels against the reference implementation. Each table row becomes
 * a one-node graph with random inputs, which is run and compared; one further case checks that
 * preparation gives no kernel. A row's constants decide whether B and C are prepared ahead or read
 * at run time.
 */
#include <gtest/gtest.h>

#include "engine/dnnl/fast_test_util.h"
#include "engine/ops/op_test_util.h"

namespace zorv::engine::dnnl {
namespace {

using engine::testing::random_floats;
using engine::testing::test_node;
using testing::FastCase;
using testing::matches_reference;
using Attrs = std::map<std::string, AttrValue>;
using Kind = PostOp::Kind;

struct MatmulCase {
  std::string op;
  std::vector<Shape> inputs;  // an empty shape: the input left out
  // Indices into `inputs`; an index not listed is computed at run time, which takes the kernels'
  // other path.
  std::set<size_t> constants;
  Attrs attrs = {};
  std::vector<PostOp> post_ops = {};
};

// The node of `c` with random inputs. A kSum post-op adds one more input,
// a tensor of the output's shape.
FastCase fast_case(const MatmulCase& c, unsigned seed) {
  FastCase f;
  f.node = test_node(c.op, c.inputs.size(), 1, 13, c.attrs);
  std::vector<std::optional<NdArray>> in;
  for (size_t k = 0; k < c.inputs.size(); ++k) {
    f.inputs.push_back(random_floats(c.inputs[k], seed + k));
    // Only Shape{0} drops C; {} is a scalar. The placeholder stays in `f.inputs` so that later
    // inputs keep their positions.
    if (c.op == "Gemm" && k == 2 && c.inputs[k] == Shape{0}) {
      f.node.inputs[k] = "";
      in.emplace_back();
    } else {
      in.emplace_back(f.inputs.back());
    }
  }
  f.constants = c.constants;
  for (const PostOp& op : c.post_ops) {
    if (op.kind != Kind::kSum) continue;
    // Evaluated before the post-ops are attached, so this is the bare operator's output shape.
    const Shape out = evaluate_node(f.node, in)[0].shape();
    f.node.inputs.push_back("sum");
    f.inputs.push_back(random_floats(out, seed + 9));
  }
  f.node.post_ops = c.post_ops;
  for (PostOp& op : f.node.post_ops) {
    if (op.kind == Kind::kSum) op.operand = "sum";
  }
  return f;
}

TEST(DnnlMatmul, MatchesReference) {
  const PostOp relu{Kind::kRelu}, sum{Kind::kSum};
  // The Gemm rows steer C: {5} becomes a bias, {4, 1} is expanded to 4 x 5 and added, and {1, 5}
  // with a computed B and alpha 3 must be added after the output scale.
  const std::vector<MatmulCase> cases = {
      {"MatMul", {{5, 7}, {7, 3}}, {1}},
      {"MatMul", {{5, 7}, {7, 3}}, {}},
      {"MatMul", {{2, 3, 5, 7}, {7, 4}}, {1}, {}, {relu}},
      {"MatMul", {{2, 3, 5, 7}, {3, 7, 4}}, {}},
      {"MatMul", {{2, 1, 5, 7}, {1, 3, 7, 4}}, {1}},
      {"MatMul", {{7}, {7, 4}}, {1}},
      {"MatMul", {{3, 5, 7}, {7}}, {}},
      {"MatMul", {{4, 5, 7}, {7, 6}}, {1}, {}, {sum, {Kind::kTanh}}},
      {"Gemm", {{4, 8}, {8, 5}, {5}}, {1, 2}, {}, {relu}},
      {"Gemm", {{8, 4}, {5, 8}, {4, 5}}, {1, 2},
       {{"transA", int64_t{1}}, {"transB", int64_t{1}},
        {"alpha", 0.5f}, {"beta", 2.0f}}},
      {"Gemm", {{4, 8}, {5, 8}, {4, 1}}, {1, 2},
       {{"transB", int64_t{1}}}},
      {"Gemm", {{4, 8}, {8, 5}, {0}}, {}, {{"alpha", 3.0f}, {"beta", 0.5f}}},
      {"Gemm", {{4, 8}, {8, 5}, {1, 5}}, {2},
       {{"alpha", 3.0f}, {"beta", 0.5f}}, {{Kind::kClip, -1, 1}}},
      {"Gemm", {{4, 8}, {8, 5}, {0}}, {1}, {}, {sum}},
      {"Gemm", {{1, 8}, {8, 5}, {}}, {1}, {{"beta", 0.0f}}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "case " << k);
    // Seeds step by 5: a case uses 5k to 5k + 2, and 5k + 9 for a sum, so none repeats.
    EXPECT_TRUE(matches_reference(fast_case(cases[k], 5 * k)));
  }
}

// A Gemm whose computed C would need scaling declines.
TEST(DnnlMatmul, Declines) {
  // Only B is constant, so beta = 2 cannot be folded into C beforehand.
  const FastCase scaled_c =
      fast_case({"Gemm", {{4, 8}, {8, 5}, {5}}, {1}, {{"beta", 2.0f}}}, 1);
  EXPECT_EQ(testing::prepare(scaled_c, testing::graph_of(scaled_c, {4, 5})),
            nullptr);
}

}  // namespace
}  // namespace zorv::engine::dnnl
