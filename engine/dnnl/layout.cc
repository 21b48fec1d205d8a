#include "engine/dnnl/layout.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "engine/dnnl/context.h"

namespace zorv::engine::dnnl {

namespace {

constexpr char kDomain[] = "zorv.engine";

// Copies every element between the plain and the channel-last order of a
// tensor of rank 3 or more; E is the element's size in bytes.
template <size_t E, bool kToChannelLast>
void convert_elements(const Tensor& x, Tensor& y) {
  const int64_t n = x.shape[0], c = x.shape[1];
  const int64_t s = element_count(x.shape) / std::max<int64_t>(1, n * c);
  const auto* from = static_cast<const std::byte*>(x.data);
  auto* to = static_cast<std::byte*>(y.data);
  for (int64_t b = 0; b < n; ++b) {
    for (int64_t ch = 0; ch < c; ++ch) {
      for (int64_t i = 0; i < s; ++i) {
        const int64_t plain = (b * c + ch) * s + i;
        const int64_t last = (b * s + i) * c + ch;
        std::memcpy(to + E * (kToChannelLast ? last : plain),
                    from + E * (kToChannelLast ? plain : last), E);
      }
    }
  }
}

template <bool kToChannelLast>
void convert(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor* x = ctx.input(0);
  if (x == nullptr || x->rank() < 3) {
    throw Error("node '" + node.label() + "' (" + node.op +
                "): needs an input of rank 3 or more, not " +
                (x ? shape_text(x->shape) : std::string("none")));
  }
  Tensor& y = ctx.output(0, x->dtype, x->shape);
  if (x->size() == 0) return;
  switch (dtype_size(x->dtype)) {
    case 1: return convert_elements<1, kToChannelLast>(*x, y);
    case 2: return convert_elements<2, kToChannelLast>(*x, y);
    case 4: return convert_elements<4, kToChannelLast>(*x, y);
    case 8: return convert_elements<8, kToChannelLast>(*x, y);
    case 16: return convert_elements<16, kToChannelLast>(*x, y);
  }
  throw Error("node '" + node.label() + "' (" + node.op + "): element type " +
              std::string(dtype_name(x->dtype)) + " is not supported");
}

void infer_same(const Node& node, Graph& graph) {
  if (!node.has_input(0) || node.outputs.empty()) return;
  const TensorInfo x = graph.tensor(node.inputs[0]);
  TensorInfo& y = graph.tensor(node.outputs[0]);
  if (!y.dtype) y.dtype = x.dtype;
  if (!y.shape) y.shape = x.shape;
}

bool takes_channel_last(const Node& node) {
  static const std::unordered_set<std::string> ops = {
      "Conv", "MaxPool", "AveragePool", "GlobalAveragePool", "GlobalMaxPool"};
  return node.domain.empty() && ops.count(node.op) > 0;
}

// The inputs of an element-wise node that carry its data (not Clip's
// bounds), or nothing for another node.
std::vector<size_t> data_inputs(const Node& node) {
  static const std::unordered_set<std::string> unary = {
      "Relu", "LeakyRelu", "Sigmoid", "Tanh", "HardSwish", "Clip"};
  static const std::unordered_set<std::string> binary = {"Add", "Sub", "Mul",
                                                         "Div"};
  if (!node.domain.empty()) return {};
  if (binary.count(node.op) && node.opset >= 7) return {0, 1};
  if (unary.count(node.op)) return {0};
  return {};
}

// Whether a tensor of `shape`, broadcast to 4-D, holds the same bytes in
// both layouts: every axis after the channels is 1.
bool layout_free(const Shape& shape) {
  if (shape.size() > 4) return false;
  Shape padded(4 - shape.size(), 1);
  padded.insert(padded.end(), shape.begin(), shape.end());
  return padded[2] == 1 && padded[3] == 1;
}

// A computed 4-D float32 tensor of static shape.
bool is_activation(const Graph& graph, const std::string& name) {
  const std::optional<Shape> shape = float_shape(graph, name);
  return shape && shape->size() == 4 && graph.constant(name) == nullptr;
}

bool fast_accepts(const Graph& graph, const Registry& registry,
                  const Node& node) {
  const OpEntry* e = registry.find(node.domain, node.op, node.opset);
  if (e == nullptr || e->fast == nullptr ||
      !registry.refusal(node, graph).empty()) {
    return false;
  }
  try {
    return e->fast(PrepareContext{node, graph, 1}) != nullptr;
  } catch (const Error&) {
    return false;
  }
}

// Whether `node`'s fast kernel takes its output and the inputs `inputs`
// all channel-last, the other tensors as they are.
bool accepts_channel_last(Graph& graph, const Registry& registry,
                          const Node& node, const std::vector<size_t>& inputs) {
  std::vector<std::pair<TensorInfo*, Layout>> saved;
  const auto set = [&](const std::string& name) {
    TensorInfo& t = graph.tensor(name);
    saved.emplace_back(&t, t.layout);
    t.layout = Layout::kChannelLast;
  };
  set(node.outputs[0]);
  for (size_t k : inputs) set(node.inputs[k]);
  const bool accepted = fast_accepts(graph, registry, node);
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    it->first->layout = it->second;
  }
  return accepted;
}

// Whether `node`'s fast kernel takes its input and output both plain and
// both channel-last.
bool accepts_both(Graph& graph, const Registry& registry, const Node& node) {
  return fast_accepts(graph, registry, node) &&
         accepts_channel_last(graph, registry, node, {0});
}

// An element-wise node with an operand broadcast to its output: its
// reference kernel would read channel-last data wrongly.
bool broadcasts(const Graph& graph, const Node& node) {
  const std::optional<Shape> out =
      node.outputs.empty() ? std::nullopt
                           : float_shape(graph, node.outputs[0]);
  for (size_t k : data_inputs(node)) {
    if (node.has_input(k) && float_shape(graph, node.inputs[k]) != out) {
      return true;
    }
  }
  return false;
}

// Whether input `k` of `node` is the operand of one of its fused sums.
bool is_sum_operand(const Node& node, size_t k) {
  return std::any_of(node.post_ops.begin(), node.post_ops.end(),
                     [&](const PostOp& op) {
                       return op.kind == PostOp::Kind::kSum &&
                              op.operand == node.inputs[k];
                     });
}

std::string fresh_name(const Graph& graph, const std::string& base) {
  std::string name = base;
  for (int k = 2; graph.find(name) != nullptr; ++k) {
    name = base + "_" + std::to_string(k);
  }
  return name;
}

// A new tensor like `from`, in `layout`.
std::string new_tensor(Graph& graph, const std::string& from,
                       const std::string& suffix, Layout layout) {
  const std::string name = fresh_name(graph, from + suffix);
  TensorInfo info = graph.tensor(from);
  info.name = name;
  info.layout = layout;
  info.constant = nullptr;
  graph.tensors[name] = std::move(info);
  return name;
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

// Nodes to insert, by the index of the node they go before.
using Insertions = std::map<size_t, std::vector<Node>>;

void insert_all(Graph& graph, Insertions& insertions) {
  if (insertions.empty()) return;
  graph.opsets.emplace(kDomain, 1);
  std::vector<Node> nodes;
  for (size_t k = 0; k <= graph.nodes.size(); ++k) {
    auto it = insertions.find(k);
    if (it != insertions.end()) {
      for (Node& n : it->second) nodes.push_back(std::move(n));
    }
    if (k < graph.nodes.size()) nodes.push_back(std::move(graph.nodes[k]));
  }
  graph.nodes = std::move(nodes);
}

// One place a tensor is read: input `pos` of node `node`.
struct Use {
  size_t node;
  size_t pos;
  bool channel_last;  // the reader takes channel-last data
};

// Points `use` at `name`. A fused sum reads its operand both as an input
// and as the post-op's operand; the two names move together.
void rename(Graph& graph, const Use& use, const std::string& name) {
  Node& n = graph.nodes[use.node];
  for (PostOp& op : n.post_ops) {
    if (op.kind == PostOp::Kind::kSum && op.operand == n.inputs[use.pos]) {
      op.operand = name;
    }
  }
  n.inputs[use.pos] = name;
}

// Gives `node` plain tensors where it has channel-last ones, converting
// them around it.
void make_plain(Graph& graph, size_t index, Insertions& insertions) {
  Node& node = graph.nodes[index];
  std::unordered_map<std::string, std::string> plain;
  auto plain_of = [&](const std::string& name) {
    auto it = plain.find(name);
    if (it != plain.end()) return it->second;
    const std::string p = new_tensor(graph, name, "/plain", Layout::kPlain);
    insertions[index].push_back(conversion(false, name, p));
    return plain[name] = p;
  };
  for (std::string& in : node.inputs) {
    if (!in.empty() && layout_of(graph, in) == Layout::kChannelLast) {
      in = plain_of(in);
    }
  }
  for (PostOp& op : node.post_ops) {
    if (op.kind == PostOp::Kind::kSum &&
        layout_of(graph, op.operand) == Layout::kChannelLast) {
      op.operand = plain_of(op.operand);
    }
  }
  std::string& out = node.outputs[0];
  if (layout_of(graph, out) == Layout::kChannelLast) {
    const std::string p = new_tensor(graph, out, "/plain", Layout::kPlain);
    insertions[index + 1].push_back(conversion(true, p, out));
    out = p;
  }
}

}  // namespace

size_t assign_channel_last(Graph& graph, const Registry& registry) {
  const size_t count = graph.nodes.size();
  // The nodes that take channel-last data, and the element-wise nodes that
  // do not care.
  // An element-wise node ties the layout of its output to that of each
  // data input of the output's shape; the others must be layout-free, and
  // then its fast kernel must take them.
  std::vector<bool> fast(count, false), neutral(count, false);
  std::vector<std::vector<size_t>> tied(count), free(count);
  for (size_t i = 0; i < count; ++i) {
    const Node& n = graph.nodes[i];
    if (n.outputs.empty() || !n.has_input(0) ||
        !is_activation(graph, n.outputs[0])) {
      continue;
    }
    if (takes_channel_last(n)) {
      fast[i] = is_activation(graph, n.inputs[0]) &&
                accepts_both(graph, registry, n);
      continue;
    }
    const std::optional<Shape> out = float_shape(graph, n.outputs[0]);
    bool fits = true;
    for (size_t k : data_inputs(n)) {
      const std::optional<Shape> in =
          n.has_input(k) ? float_shape(graph, n.inputs[k]) : std::nullopt;
      if (in == out && is_activation(graph, n.inputs[k])) {
        tied[i].push_back(k);
      } else if (in && layout_free(*in)) {
        free[i].push_back(k);
      } else {
        fits = false;
      }
    }
    neutral[i] = fits && !tied[i].empty() &&
                 (free[i].empty() ||
                  accepts_channel_last(graph, registry, n, tied[i]));
  }

  // Tensors tied by element-wise nodes share one layout: union-find.
  std::unordered_map<std::string, std::string> parent;
  std::function<std::string(const std::string&)> root =
      [&](const std::string& t) -> std::string {
    auto it = parent.find(t);
    if (it == parent.end()) return parent[t] = t;
    if (it->second == t) return t;
    return it->second = root(it->second);
  };
  std::unordered_map<std::string, size_t> producer;  // of tensors in play
  std::unordered_map<std::string, std::vector<Use>> uses;
  for (size_t i = 0; i < count; ++i) {
    const Node& n = graph.nodes[i];
    if (fast[i] || neutral[i]) {
      root(n.outputs[0]);
      producer[n.outputs[0]] = i;
    }
    const auto in = [&](const std::vector<std::vector<size_t>>& list,
                        size_t k) {
      return neutral[i] &&
             std::find(list[i].begin(), list[i].end(), k) != list[i].end();
    };
    for (size_t k = 0; k < n.inputs.size(); ++k) {
      if (n.inputs[k].empty()) continue;
      const bool is_tied = in(tied, k);
      if (is_tied) parent[root(n.inputs[k])] = root(n.outputs[0]);
      // A fast kernel reads its data and its fused sum's operand in the
      // layout of its output.
      const bool read_last = fast[i] && (k == 0 || is_sum_operand(n, k));
      if (read_last) root(n.inputs[k]);
      // A layout-free operand is read as it is, with no conversion.
      uses[n.inputs[k]].push_back({i, k, is_tied || read_last || in(free, k)});
    }
  }
  // A group goes channel-last when a node taking channel-last data reads
  // one of its tensors.
  std::unordered_set<std::string> wanted;
  for (const auto& [t, _] : parent) {
    for (const Use& u : uses[t]) {
      if (u.channel_last && fast[u.node]) wanted.insert(root(t));
    }
  }
  const std::unordered_set<std::string> outputs(graph.outputs.begin(),
                                                graph.outputs.end());

  Insertions insertions;
  size_t made = 0;
  std::vector<std::string> members;
  for (const auto& [t, _] : parent) members.push_back(t);
  for (const std::string& t : members) {
    if (!wanted.count(root(t)) || !is_activation(graph, t)) continue;
    std::vector<Use> mine, plain;
    for (const Use& u : uses[t]) (u.channel_last ? mine : plain).push_back(u);
    auto p = producer.find(t);
    if (p == producer.end()) {
      // Made plain elsewhere: converted once for the readers here.
      const std::string c =
          new_tensor(graph, t, "/channel_last", Layout::kChannelLast);
      size_t at = 0;
      for (size_t i = 0; i < count; ++i) {
        for (const std::string& o : graph.nodes[i].outputs) {
          if (o == t) at = i + 1;
        }
      }
      insertions[at].push_back(conversion(true, t, c));
      for (const Use& u : mine) rename(graph, u, c);
    } else if (outputs.count(t)) {
      // A graph output keeps its name and stays plain.
      const std::string c =
          new_tensor(graph, t, "/channel_last", Layout::kChannelLast);
      graph.nodes[p->second].outputs[0] = c;
      for (const Use& u : mine) rename(graph, u, c);
      insertions[p->second + 1].push_back(conversion(false, c, t));
    } else {
      graph.tensor(t).layout = Layout::kChannelLast;
      if (!plain.empty()) {
        const std::string q = new_tensor(graph, t, "/plain", Layout::kPlain);
        insertions[p->second + 1].push_back(conversion(false, t, q));
        for (const Use& u : plain) rename(graph, u, q);
      }
    }
    ++made;
  }
  insert_all(graph, insertions);

  // The final layouts are mixed at the edges; a kernel that refuses them
  // gets plain tensors instead.
  Insertions fixes;
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    const Node& n = graph.nodes[i];
    if (!(takes_channel_last(n) || broadcasts(graph, n)) ||
        n.outputs.empty()) {
      continue;
    }
    bool touched = layout_of(graph, n.outputs[0]) == Layout::kChannelLast;
    for (const std::string& in : n.inputs) {
      touched = touched || (!in.empty() && layout_of(graph, in) ==
                                               Layout::kChannelLast);
    }
    if (!touched || fast_accepts(graph, registry, n)) continue;
    // Channel-last in and plain out is the usual refusal: write
    // channel-last and convert after, else go plain.
    TensorInfo& out = graph.tensor(n.outputs[0]);
    const Layout was = out.layout;
    out.layout = Layout::kChannelLast;
    const bool last_out =
        was == Layout::kPlain && fast_accepts(graph, registry, n);
    out.layout = was;
    if (last_out) {
      const std::string c = new_tensor(graph, n.outputs[0], "/channel_last",
                                       Layout::kChannelLast);
      fixes[i + 1].push_back(conversion(false, c, n.outputs[0]));
      graph.nodes[i].outputs[0] = c;
      ++made;
    } else {
      make_plain(graph, i, fixes);
    }
  }
  insert_all(graph, fixes);
  return made;
}

void register_layout_ops(Registry& r) {
  r.add({.domain = kDomain, .op = "ToChannelLast", .since = 1,
         .until = kLatestOpset, .reference = convert<true>,
         .infer = infer_same});
  r.add({.domain = kDomain, .op = "ToPlain", .since = 1,
         .until = kLatestOpset, .reference = convert<false>,
         .infer = infer_same});
}

}  // namespace zorv::engine::dnnl
