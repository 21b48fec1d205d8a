/*
 * Switches 4-D 8-bit activations to channel-last storage wherever the nodes that handle them
 * accept it, and inserts conversion nodes where the two layouts meet. One pass asks of each node
 * whether it can run channel-last, a second marks the accepted outputs, and a third rebuilds the
 * node list with conversions placed ahead of their first reader. The passes share per-node answers
 * by index, so the node list must keep its order and length until the rebuild replaces it. Readers
 * are expected to come after the node that writes their input.
 */
#include "engine/dnnl/qlayout.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/dnnl/layout.h"
#include "engine/dnnl/qparams.h"

namespace zorv::engine::dnnl {

namespace {

constexpr char kDomain[] = "zorv.engine";
constexpr char kMsDomain[] = "com.microsoft";

// Constants are excluded, so a node with a constant data operand stays plain.
bool is_activation(const Graph& graph, const std::string& name) {
  const std::optional<Q8Tensor> t = q8_tensor(graph, name);
  return t && t->shape.size() == 4 && graph.constant(name) == nullptr;
}

// The inputs of `n` that carry channel-last data when it does, or none
// for a node that never takes it.
std::vector<size_t> data_inputs(const Node& n) {
  if (n.domain.empty() && (n.op == "QLinearConv" || n.op == "MaxPool")) {
    return {0};
  }
  if (n.domain != kMsDomain) return {};
  if (n.op == "QLinearAveragePool" || n.op == "QLinearGlobalAveragePool") {
    // With this attribute set the logical shape itself ends in the channels, so the storage layout
    // must stay plain.
    if (n.i("channels_last", 0) != 0) return {};
    return {0};
  }
  if (n.op == "QLinearAdd" || n.op == "QLinearMul") return {0, 3};
  if (n.op == "QLinearLeakyRelu" || n.op == "QLinearSigmoid") return {0};
  if (n.op == "QLinearConcat") {
    std::vector<size_t> inputs;
    // Two leading inputs are followed by triples that start with the data: three operands make 11
    // inputs, and k takes 2, 5 and 8.
    for (size_t k = 2; k < n.inputs.size(); k += 3) inputs.push_back(k);
    return inputs;
  }
  return {};
}

// The tensors `n` reads as data: its data inputs and a fused sum's operand.
std::vector<std::string> data_tensors(const Node& n) {
  std::vector<std::string> names;
  for (size_t k : data_inputs(n)) {
    // A missing data input is kept as an empty name, which makes takes_channel_last refuse the
    // node.
    names.push_back(n.has_input(k) ? n.inputs[k] : std::string());
  }
  for (const PostOp& op : n.post_ops) {
    if (op.kind == PostOp::Kind::kSum) names.push_back(op.operand);
  }
  return names;
}

// Whether `n` can take every data tensor and its output channel-last.
bool takes_channel_last(Graph& graph, const Registry& registry, const Node& n) {
  const std::vector<std::string> data = data_tensors(n);
  // QuantizeLinear reads its float input plain and may write channel-last.
  const bool from_plain = n.domain.empty() && n.op == "QuantizeLinear";
  if ((data.empty() && !from_plain) || n.outputs.empty() ||
      !is_activation(graph, n.outputs[0])) {
    return false;
  }
  for (const std::string& name : data) {
    if (name.empty() || !is_activation(graph, name)) return false;
  }
  // These read and write element by element.
  if (n.op == "QLinearLeakyRelu" || n.op == "QLinearSigmoid") {
    return n.post_ops.empty();
  }
  const OpEntry* e = registry.find(n.domain, n.op, n.opset);
  if (e == nullptr || e->fast == nullptr ||
      !registry.refusal(n, graph).empty()) {
    return false;
  }
  // The fast kernel is tried with the layouts set as if the switch had been made. Only whether it
  // builds matters; the kernel itself is dropped.
  std::vector<std::pair<TensorInfo*, Layout>> saved;
  for (const std::string& name : data) {
    TensorInfo& t = graph.tensor(name);
    saved.emplace_back(&t, t.layout);
    t.layout = Layout::kChannelLast;
  }
  TensorInfo& out = graph.tensor(n.outputs[0]);
  saved.emplace_back(&out, out.layout);
  out.layout = Layout::kChannelLast;
  bool accepted = false;
  try {
    // An Error thrown while building counts as a refusal, and being caught here it cannot skip the
    // restore below.
    accepted = e->fast(PrepareContext{n, graph, 1, true}) != nullptr;
  } catch (const Error&) {
  }
  // Restoring backwards matters when a tensor appears twice, as in adding x to itself: the second
  // entry saved channel-last, the first the real layout, so the first must be written back last.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    it->first->layout = it->second;
  }
  return accepted;
}

Node conversion(bool to_channel_last, const std::string& from,
                const std::string& to) {
  Node n;
  n.domain = kDomain;
  n.op = to_channel_last ? "ToChannelLast" : "ToPlain";
  n.opset = 1;
  n.inputs = {from};
  n.outputs = {to};
  return n;
}

// Points every read of `from` by `n` (inputs and a fused sum's operand)
// at `to`.
void rename_reads(Node& n, const std::string& from, const std::string& to) {
  for (std::string& in : n.inputs) {
    if (in == from) in = to;
  }
  for (PostOp& op : n.post_ops) {
    if (op.kind == PostOp::Kind::kSum && op.operand == from) op.operand = to;
  }
}

}  // namespace

// Returns how many tensors are now written channel-last, not how many conversions were added. On 0
// the node list and opsets are untouched.
size_t assign_int8_channel_last(Graph& graph, const Registry& registry) {
  const size_t count = graph.nodes.size();
  std::vector<bool> last(count, false);
  std::unordered_set<std::string> outputs(graph.outputs.begin(),
                                          graph.outputs.end());
  std::unordered_set<std::string> channel_last;  // tensors written so
  for (size_t i = 0; i < count; ++i) {
    // All answers are gathered before any layout changes for good, so each trial sees the other
    // tensors in their original layouts.
    last[i] = takes_channel_last(graph, registry, graph.nodes[i]);
  }
  // A graph output written channel-last is written under a new name and
  // converted back to plain under its own.
  std::unordered_map<size_t, std::string> returned;  // node -> output name
  for (size_t i = 0; i < count; ++i) {
    if (!last[i]) continue;
    Node& n = graph.nodes[i];
    if (outputs.count(n.outputs[0])) {
      const std::string name = n.outputs[0];
      const std::string inner =
          new_tensor(graph, name, "/channel_last", Layout::kChannelLast);
      // Later readers move to the inner tensor, so channel-last ones use it directly; the original
      // name is left to the conversion back to plain.
      for (size_t j = i + 1; j < count; ++j) {
        rename_reads(graph.nodes[j], name, inner);
      }
      n.outputs[0] = inner;
      returned[i] = name;
    }
    channel_last.insert(n.outputs[0]);
    graph.tensor(n.outputs[0]).layout = Layout::kChannelLast;
  }
  if (channel_last.empty()) return 0;

  std::unordered_map<std::string, std::string> to_last, to_plain;
  std::vector<Node> nodes;
  for (size_t i = 0; i < count; ++i) {
    Node& n = graph.nodes[i];
    if (last[i]) {
      for (const std::string& name : data_tensors(n)) {
        if (channel_last.count(name)) continue;
        // Each plain tensor is converted once, before its first channel-last reader, and later
        // readers reuse the result.
        auto it = to_last.find(name);
        if (it == to_last.end()) {
          const std::string c =
              new_tensor(graph, name, "/channel_last", Layout::kChannelLast);
          nodes.push_back(conversion(true, name, c));
          it = to_last.emplace(name, c).first;
        }
        rename_reads(n, name, it->second);
      }
    } else {
      // The loop walks a copy because rename_reads rewrites n.inputs during it.
      for (const std::string& in : std::vector<std::string>(n.inputs)) {
        if (in.empty() || !channel_last.count(in)) continue;
        auto it = to_plain.find(in);
        if (it == to_plain.end()) {
          const std::string p = new_tensor(graph, in, "/plain", Layout::kPlain);
          nodes.push_back(conversion(false, in, p));
          it = to_plain.emplace(in, p).first;
        }
        rename_reads(n, in, it->second);
      }
    }
    nodes.push_back(std::move(n));
    const auto r = returned.find(i);
    if (r != returned.end()) {
      // The node has been moved from n by now, so its output name is read from the back of the new
      // list.
      nodes.push_back(conversion(false, nodes.back().outputs[0], r->second));
    }
  }
  graph.nodes = std::move(nodes);
  graph.opsets.emplace(kDomain, 1);
  return channel_last.size();
}

}  // namespace zorv::engine::dnnl
