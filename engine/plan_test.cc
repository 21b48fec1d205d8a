/*
 * Checks make_plan against tensor lifetimes worked out separately here. Each test builds a small
 * graph by hand, plans it without running it, and gives the plan to expect_sound, which tests
 * size, alignment, bounds and overlap and returns the peak of live bytes to compare the arena
 * with.
 */
#include "engine/plan.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph_test_util.h"

namespace zorv::engine {
namespace {

using testing::add_constant;
using testing::add_input;
using testing::add_node;
using testing::typed;

constexpr DType kF32 = DType::kFloat32;

struct Lifetime {
  size_t first, last, bytes;
  DType dtype;
};

// The lifetime of every tensor a node writes: from its writer to its last
// reader, fused sums included.
std::map<std::string, Lifetime> lifetimes(const Graph& g) {
  std::map<std::string, Lifetime> out;
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    const Node& n = g.nodes[k];
    std::vector<std::string> read = n.inputs;
    // An empty operand matches nothing below, since unnamed outputs are never entered in the map.
    for (const PostOp& op : n.post_ops) read.push_back(op.operand);
    for (const std::string& in : read) {
      auto it = out.find(in);
      // Nodes are visited in order, so the latest reader is the one that stays.
      if (it != out.end()) it->second.last = k;
    }
    for (const std::string& o : n.outputs) {
      const TensorInfo* t = g.find(o);
      if (o.empty() || !t->dtype || !t->has_static_shape()) continue;
      out[o] = {k, k,
                static_cast<size_t>(element_count(*t->shape)) *
                    dtype_size(*t->dtype),
                *t->dtype};
    }
  }
  return out;
}

// Checks that every planned tensor has room for its data, aligned for its
// element type, inside the arena, and that two tensors alive at the same
// node share no byte. Returns the largest number of bytes alive at once.
size_t expect_sound(const Graph& g, const Plan& plan) {
  const std::map<std::string, Lifetime> life = lifetimes(g);
  for (const auto& [name, buffer] : plan.buffers) {
    SCOPED_TRACE(name);
    if (!life.count(name)) {
      ADD_FAILURE() << "planned, but no node writes it";
      continue;
    }
    const Lifetime& l = life.at(name);
    // Not an equality, because the plan rounds each size up to a multiple of 64.
    EXPECT_GE(buffer.bytes, l.bytes);
    EXPECT_LE(buffer.offset + buffer.bytes, plan.arena_bytes);
    EXPECT_EQ(buffer.offset % dtype_size(l.dtype), 0u);
    for (const auto& [other, b] : plan.buffers) {
      if (other == name || !life.count(other)) continue;
      const Lifetime& m = life.at(other);
      // Both ends count: a tensor last read by node k and one written by node k are alive
      // together, as the node still reads the first while it writes the second.
      if (m.first > l.last || l.first > m.last) continue;
      EXPECT_TRUE(buffer.offset + buffer.bytes <= b.offset ||
                  b.offset + b.bytes <= buffer.offset)
          << "shares bytes with " << other << ", alive at the same time";
    }
  }
  size_t peak = 0;
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    size_t live = 0;
    for (const auto& [name, l] : life) {
      if (plan.buffers.count(name) && l.first <= k && k <= l.last) {
        // Counts the bytes of the data without the plan's rounding, so even a tight arena may be
        // larger than this peak.
        live += l.bytes;
      }
    }
    peak = std::max(peak, live);
  }
  return peak;
}

// The room the plan would need if no two tensors shared bytes.
size_t sum_of(const Plan& plan) {
  size_t sum = 0;
  for (const auto& [name, buffer] : plan.buffers) sum += buffer.bytes;
  return sum;
}

TEST(PlanTest, AChainNeedsRoomForTwoTensors) {
  Graph g;
  add_input(g, "x", {1, 16});
  const std::vector<std::string> names = {"x", "a", "b", "c", "d", "y"};
  for (size_t k = 1; k < names.size(); ++k) {
    add_node(g, "Relu", {names[k - 1]}, {names[k]});
    typed(g, names[k], kF32, {1, 16});
  }
  g.outputs = {"y"};
  const Plan plan = make_plan(g);
  EXPECT_EQ(plan.buffers.size(), 4u);  // a to d; the output has its own array
  EXPECT_FALSE(plan.buffers.count("y"));
  // Each tensor takes 16 * 4 = 64 bytes, and every node but the first and the last reads one
  // planned tensor while writing another, which makes 128.
  EXPECT_EQ(expect_sound(g, plan), 128u);
  EXPECT_EQ(plan.arena_bytes, 128u);
  // Tensor a lives over nodes 0 to 1 and c over nodes 2 to 3, so c can take the bytes a has left.
  EXPECT_EQ(plan.buffers.at("a").offset, plan.buffers.at("c").offset);
}

TEST(PlanTest, BranchesOfMixedSizesShareWithoutOverlapping) {
  Graph g;
  add_input(g, "x", {4, 8});
  add_node(g, "Relu", {"x"}, {"a"});
  typed(g, "a", kF32, {4, 8});
  add_node(g, "Split", {"a"}, {"s0", "s1"}, {{"axis", int64_t{0}}});
  typed(g, "s0", kF32, {2, 8});
  typed(g, "s1", kF32, {2, 8});  // never read
  add_node(g, "Greater", {"s0", "s0"}, {"mask"});
  typed(g, "mask", DType::kBool, {2, 8});
  add_node(g, "Cast", {"s0"}, {"n"}, {{"to", int64_t{11}}});
  typed(g, "n", DType::kFloat64, {2, 8});
  add_node(g, "Sigmoid", {"a"}, {"late"});  // a lives to here
  typed(g, "late", kF32, {4, 8});
  add_node(g, "Cast", {"mask"}, {"m2"}, {{"to", int64_t{11}}});
  typed(g, "m2", DType::kFloat64, {2, 8});
  // A fused sum reads its operand when the node runs.
  add_node(g, "Relu", {"n"}, {"fused"});
  typed(g, "fused", DType::kFloat64, {2, 8});
  // This keeps late alive up to node 6. Its shape and type differ from those of fused, which
  // apply_post_ops would refuse, but the plan looks only at sizes and lifetimes.
  g.nodes.back().post_ops.push_back(
      {PostOp::Kind::kSum, 0, 0, "late"});
  add_node(g, "Relu", {"fused"}, {"y"});
  typed(g, "y", DType::kFloat64, {2, 8});
  add_node(g, "Relu", {"m2"}, {"z"});
  typed(g, "z", DType::kFloat64, {2, 8});
  g.outputs = {"y", "z"};

  const Plan plan = make_plan(g);
  for (const char* name : {"a", "s0", "s1", "mask", "n", "late", "m2",
                           "fused"}) {
    EXPECT_TRUE(plan.buffers.count(name)) << name;
  }
  const size_t peak = expect_sound(g, plan);
  // Placement is greedy, so no exact size is asked for: the arena must hold the peak and stay
  // below the sum, here five buffers of 128 bytes and three of 64, or 832.
  EXPECT_GE(plan.arena_bytes, peak);
  EXPECT_LT(plan.arena_bytes, sum_of(plan));
}

TEST(PlanTest, OnlyComputedTensorsOfKnownSizeArePlanned) {
  Graph g;
  add_input(g, "x", {2, 2});
  add_constant(g, "k", NdArray::from<float>({2, 2}, {1, 2, 3, 4}));
  add_node(g, "Add", {"x", "k"}, {"known"});
  typed(g, "known", kF32, {2, 2});
  add_node(g, "Relu", {"known"}, {"unknown_dim"});
  typed(g, "unknown_dim", kF32, {2, -1});
  add_node(g, "Relu", {"unknown_dim"}, {"untyped"});
  add_node(g, "Add", {"untyped", "known"}, {"y"});
  typed(g, "y", kF32, {2, 2});
  g.outputs = {"y"};
  const Plan plan = make_plan(g);
  // Of the rest, x and k are written by no node, y is a graph output, and the other two have no
  // known size.
  ASSERT_EQ(plan.buffers.size(), 1u);
  EXPECT_TRUE(plan.buffers.count("known"));
  expect_sound(g, plan);
}

}  // namespace
}  // namespace zorv::engine
