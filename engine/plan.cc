#include "engine/plan.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

namespace zorv::engine {

namespace {

constexpr size_t kAlign = 64;

struct Interval {
  const std::string* name;  // the graph's own
  size_t first, last, bytes;
  size_t offset = 0;
};

}  // namespace

Plan make_plan(const Graph& graph) {
  const std::set<std::string> outputs(graph.outputs.begin(),
                                      graph.outputs.end());
  std::unordered_map<std::string_view, size_t> index;
  std::vector<Interval> intervals;
  for (size_t k = 0; k < graph.nodes.size(); ++k) {
    const Node& node = graph.nodes[k];
    const auto touch = [&](const std::string& name) {
      auto it = index.find(name);
      if (it != index.end()) intervals[it->second].last = k;
    };
    for (const std::string& in : node.inputs) touch(in);
    for (const PostOp& op : node.post_ops) touch(op.operand);
    for (const std::string& out : node.outputs) {
      if (out.empty() || outputs.count(out)) continue;
      const TensorInfo* t = graph.find(out);
      if (t == nullptr || !t->dtype || !t->has_static_shape() || t->constant) {
        continue;
      }
      const size_t bytes =
          static_cast<size_t>(element_count(*t->shape)) * dtype_size(*t->dtype);
      index[out] = intervals.size();
      intervals.push_back({&out, k, k, (bytes + kAlign - 1) / kAlign * kAlign});
    }
  }
  // Largest first, each at the lowest offset free for its whole lifetime.
  std::vector<size_t> order(intervals.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return intervals[a].bytes > intervals[b].bytes;
  });
  // The placed intervals that overlap one: those alive at its first step,
  // and those that start within its lifetime. Each step lists both kinds,
  // so finding them costs the lifetimes, not the count of placed ones.
  std::vector<std::vector<size_t>> alive(graph.nodes.size());
  std::vector<std::vector<size_t>> starting(graph.nodes.size());
  Plan plan;
  plan.buffers.reserve(intervals.size());
  std::vector<std::pair<size_t, size_t>> taken;
  for (size_t k : order) {
    Interval& me = intervals[k];
    taken.clear();
    const auto take = [&](size_t j) {
      taken.push_back({intervals[j].offset,
                       intervals[j].offset + intervals[j].bytes});
    };
    for (size_t j : alive[me.first]) take(j);
    for (size_t t = me.first + 1; t <= me.last; ++t) {
      for (size_t j : starting[t]) take(j);
    }
    std::sort(taken.begin(), taken.end());
    size_t offset = 0;
    for (const auto& [begin, end] : taken) {
      if (offset + me.bytes <= begin) break;
      offset = std::max(offset, end);
    }
    me.offset = offset;
    for (size_t t = me.first; t <= me.last; ++t) alive[t].push_back(k);
    starting[me.first].push_back(k);
    plan.arena_bytes = std::max(plan.arena_bytes, offset + me.bytes);
    plan.buffers[*me.name] = {offset, me.bytes};
  }
  return plan;
}

}  // namespace zorv::engine
