#include "engine/dnnl/layout.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"
#include "engine/passes/readers.h"

namespace zorv::engine::dnnl {

namespace {

constexpr char kDomain[] = "zorv.engine";

// The conversion operators, each between the plain layout and another.
struct Conversion {
  const char* op;
  Layout from, to;
};
constexpr Conversion kConversions[] = {
    {"ToChannelLast", Layout::kPlain, Layout::kChannelLast},
    {"ToPlain", Layout::kChannelLast, Layout::kPlain},
    {"ToBlocked8", Layout::kPlain, Layout::kBlocked8},
    {"FromBlocked8", Layout::kBlocked8, Layout::kPlain},
};

// The place of element (b, ch, i) of a tensor of n x c x s elements (s
// the spatial ones, flattened) stored in `layout`.
template <Layout kLayout>
int64_t offset(int64_t c, int64_t s, int64_t b, int64_t ch, int64_t i) {
  if constexpr (kLayout == Layout::kPlain) return (b * c + ch) * s + i;
  if constexpr (kLayout == Layout::kChannelLast) return (b * s + i) * c + ch;
  return ((b * (c / 8) + ch / 8) * s + i) * 8 + ch % 8;
}

// Copies every element of a tensor of rank 3 or more from one layout to
// another; E is the element's size in bytes.
template <size_t E, Layout kFrom, Layout kTo>
void convert_elements(const Tensor& x, Tensor& y) {
  const int64_t n = x.shape[0], c = x.shape[1];
  const int64_t s = element_count(x.shape) / std::max<int64_t>(1, n * c);
  const auto* from = static_cast<const std::byte*>(x.data);
  auto* to = static_cast<std::byte*>(y.data);
  for (int64_t b = 0; b < n; ++b) {
    for (int64_t ch = 0; ch < c; ++ch) {
      for (int64_t i = 0; i < s; ++i) {
        std::memcpy(to + E * offset<kTo>(c, s, b, ch, i),
                    from + E * offset<kFrom>(c, s, b, ch, i), E);
      }
    }
  }
}

template <Layout kFrom, Layout kTo>
void convert(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor* x = ctx.input(0);
  if (x == nullptr || x->rank() < 3) {
    throw Error("node '" + node.label() + "' (" + node.op +
                "): needs an input of rank 3 or more, not " +
                (x ? shape_text(x->shape) : std::string("none")));
  }
  constexpr bool kBlocked =
      kFrom == Layout::kBlocked8 || kTo == Layout::kBlocked8;
  if (kBlocked && x->shape[1] % 8 != 0) {
    throw Error("node '" + node.label() + "' (" + node.op + "): input of " +
                shape_text(x->shape) +
                " has a channel count that is not a multiple of 8");
  }
  Tensor& y = ctx.output(0, x->dtype, x->shape);
  if (x->size() == 0) return;
  switch (dtype_size(x->dtype)) {
    case 1: return convert_elements<1, kFrom, kTo>(*x, y);
    case 2: return convert_elements<2, kFrom, kTo>(*x, y);
    case 4: return convert_elements<4, kFrom, kTo>(*x, y);
    case 8: return convert_elements<8, kFrom, kTo>(*x, y);
    case 16: return convert_elements<16, kFrom, kTo>(*x, y);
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
// bounds, nor a batch normalisation's statistics), or nothing for another
// node.
std::vector<size_t> data_inputs(const Node& node) {
  static const std::unordered_set<std::string> unary = {
      "Relu",      "LeakyRelu", "Sigmoid",           "Tanh",
      "HardSwish", "Clip",      "BatchNormalization"};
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
    return e->fast(PrepareContext{node, graph, 1, true}) != nullptr;
  } catch (const Error&) {
    return false;
  }
}

// Whether `node`'s fast kernel takes its output and the inputs `inputs`
// all in `layout`, the other tensors as they are.
bool accepts(Graph& graph, const Registry& registry, const Node& node,
             const std::vector<size_t>& inputs, Layout layout) {
  std::vector<std::pair<TensorInfo*, Layout>> saved;
  const auto set = [&](const std::string& name) {
    TensorInfo& t = graph.tensor(name);
    saved.emplace_back(&t, t.layout);
    t.layout = layout;
  };
  set(node.outputs[0]);
  for (size_t k : inputs) set(node.inputs[k]);
  const bool accepted = fast_accepts(graph, registry, node);
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    it->first->layout = it->second;
  }
  return accepted;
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

// A node converting tensor `from` into tensor `to`, between the plain
// layout and another.
Node conversion(Layout from_layout, Layout to_layout, const std::string& from,
                const std::string& to) {
  Node n;
  n.domain = kDomain;
  for (const Conversion& c : kConversions) {
    if (c.from == from_layout && c.to == to_layout) n.op = c.op;
  }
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
  bool fast_layout;  // the reader takes the fast kernels' layout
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

// Gives `node` plain tensors where it has them in `layout`, converting
// them around it.
void make_plain(Graph& graph, size_t index, Layout layout,
                Insertions& insertions) {
  Node& node = graph.nodes[index];
  std::unordered_map<std::string, std::string> plain;
  auto plain_of = [&](const std::string& name) {
    auto it = plain.find(name);
    if (it != plain.end()) return it->second;
    const std::string p = new_tensor(graph, name, "/plain", Layout::kPlain);
    insertions[index].push_back(conversion(layout, Layout::kPlain, name, p));
    return plain[name] = p;
  };
  for (std::string& in : node.inputs) {
    if (!in.empty() && layout_of(graph, in) == layout) in = plain_of(in);
  }
  for (PostOp& op : node.post_ops) {
    if (op.kind == PostOp::Kind::kSum &&
        layout_of(graph, op.operand) == layout) {
      op.operand = plain_of(op.operand);
    }
  }
  std::string& out = node.outputs[0];
  if (layout_of(graph, out) == layout) {
    const std::string p = new_tensor(graph, out, "/plain", Layout::kPlain);
    insertions[index + 1].push_back(conversion(Layout::kPlain, layout, p, out));
    out = p;
  }
}

// The channel count of a 4-D tensor fits the blocked layout.
bool fits_blocks(const Graph& graph, const std::string& name) {
  const std::optional<Shape> shape = float_shape(graph, name);
  return shape && shape->size() == 4 && (*shape)[1] % 8 == 0;
}

// Which tensors go into the fast kernels' layout, were it `layout`.
struct Grouping {
  // The nodes whose fast kernel writes the layout (reading input 0 in it
  // too when `reads[i]`), and the element-wise nodes that do not care.
  std::vector<bool> fast, reads, neutral;
  // An element-wise node ties the layout of its output to that of each
  // data input of the output's shape (`tied`); the others must be
  // layout-free (`free`), and then its fast kernel must take them.
  std::vector<std::vector<size_t>> tied, free;
  // Tensors tied by element-wise nodes share one layout: union-find.
  std::unordered_map<std::string, std::string> parent;
  std::unordered_map<std::string, size_t> producer;  // of tensors in play
  std::unordered_map<std::string, std::vector<Use>> uses;
  // The groups read in the layout by a fast kernel, by their root.
  std::unordered_set<std::string> wanted;

  std::string root(const std::string& t) {
    auto it = parent.find(t);
    if (it == parent.end()) return parent[t] = t;
    if (it->second == t) return t;
    return it->second = root(it->second);
  }
};

Grouping group(Graph& graph, const Registry& registry, Layout layout) {
  const size_t count = graph.nodes.size();
  Grouping g;
  g.fast.assign(count, false);
  g.reads.assign(count, false);
  g.neutral.assign(count, false);
  g.tied.resize(count);
  g.free.resize(count);
  const bool blocked = layout == Layout::kBlocked8;
  for (size_t i = 0; i < count; ++i) {
    const Node& n = graph.nodes[i];
    if (n.outputs.empty() || !n.has_input(0) ||
        !is_activation(graph, n.outputs[0])) {
      continue;
    }
    if (takes_channel_last(n)) {
      const bool activation = is_activation(graph, n.inputs[0]);
      if (blocked && activation && !fits_blocks(graph, n.inputs[0])) {
        // A narrow input (the image's three channels) is read plain, the
        // output written blocked.
        g.fast[i] = accepts(graph, registry, n, {}, layout);
      } else {
        g.reads[i] = g.fast[i] = activation &&
                                 fast_accepts(graph, registry, n) &&
                                 accepts(graph, registry, n, {0}, layout);
      }
      continue;
    }
    const std::optional<Shape> out = float_shape(graph, n.outputs[0]);
    bool fits = true;
    for (size_t k : data_inputs(n)) {
      const std::optional<Shape> in =
          n.has_input(k) ? float_shape(graph, n.inputs[k]) : std::nullopt;
      if (in == out && is_activation(graph, n.inputs[k])) {
        g.tied[i].push_back(k);
      } else if (in && layout_free(*in)) {
        g.free[i].push_back(k);
      } else {
        fits = false;
      }
    }
    g.neutral[i] = fits && !g.tied[i].empty() &&
                   (g.free[i].empty() ||
                    accepts(graph, registry, n, g.tied[i], layout));
  }

  for (size_t i = 0; i < count; ++i) {
    const Node& n = graph.nodes[i];
    if (g.fast[i] || g.neutral[i]) {
      g.root(n.outputs[0]);
      g.producer[n.outputs[0]] = i;
    }
    const auto in = [&](const std::vector<std::vector<size_t>>& list,
                        size_t k) {
      return g.neutral[i] &&
             std::find(list[i].begin(), list[i].end(), k) != list[i].end();
    };
    for (size_t k = 0; k < n.inputs.size(); ++k) {
      if (n.inputs[k].empty()) continue;
      const bool is_tied = in(g.tied, k);
      if (is_tied) g.parent[g.root(n.inputs[k])] = g.root(n.outputs[0]);
      // A fast kernel reads its data and its fused sum's operand in the
      // layout of its output.
      const bool read_fast =
          g.fast[i] && g.reads[i] && (k == 0 || is_sum_operand(n, k));
      if (read_fast) g.root(n.inputs[k]);
      // A layout-free operand is read as it is, with no conversion.
      g.uses[n.inputs[k]].push_back(
          {i, k, is_tied || read_fast || in(g.free, k)});
    }
  }
  // A group goes into the layout when a node taking it reads one of its
  // tensors.
  for (const auto& [t, _] : g.parent) {
    for (const Use& u : g.uses[t]) {
      if (u.fast_layout && g.fast[u.node]) g.wanted.insert(g.root(t));
    }
  }
  return g;
}

// Whether every Conv and pool writes a multiple of 8 channels and reads
// one, or else a graph input (the image). Then every tensor that goes into
// the layout fits the blocks: it is read by one of them, or tied to such a
// tensor by element-wise nodes of one shape.
bool blocks_fit(const Graph& graph) {
  const std::unordered_set<std::string> inputs(graph.inputs.begin(),
                                               graph.inputs.end());
  for (const Node& n : graph.nodes) {
    if (!takes_channel_last(n) || n.outputs.empty() || !n.has_input(0) ||
        !is_activation(graph, n.outputs[0]) ||
        !is_activation(graph, n.inputs[0])) {
      continue;
    }
    if (!fits_blocks(graph, n.outputs[0]) ||
        (!fits_blocks(graph, n.inputs[0]) && !inputs.count(n.inputs[0]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string new_tensor(Graph& graph, const std::string& from,
                       const std::string& suffix, Layout layout) {
  const std::string name = passes::fresh_name(graph, from + suffix);
  TensorInfo info = graph.tensor(from);
  info.name = name;
  info.layout = layout;
  info.constant = nullptr;
  graph.tensors[name] = std::move(info);
  return name;
}

size_t assign_channel_last(Graph& graph, const Registry& registry) {
  // Blocks of 8 channels where every tensor between fast kernels fits
  // them; channel-last otherwise, one layout for the whole model, since
  // every switch between the two costs a conversion.
  const Layout layout =
      blocks_fit(graph) ? Layout::kBlocked8 : Layout::kChannelLast;
  Grouping g = group(graph, registry, layout);
  const size_t count = graph.nodes.size();
  const std::unordered_set<std::string> outputs(graph.outputs.begin(),
                                                graph.outputs.end());
  const char* suffix =
      layout == Layout::kBlocked8 ? "/blocked8" : "/channel_last";

  Insertions insertions;
  size_t made = 0;
  std::vector<std::string> members;
  for (const auto& [t, _] : g.parent) members.push_back(t);
  for (const std::string& t : members) {
    if (!g.wanted.count(g.root(t)) || !is_activation(graph, t)) continue;
    std::vector<Use> mine, plain;
    for (const Use& u : g.uses[t]) {
      (u.fast_layout ? mine : plain).push_back(u);
    }
    auto p = g.producer.find(t);
    if (p == g.producer.end()) {
      // Made plain elsewhere: converted once for the readers here.
      const std::string c = new_tensor(graph, t, suffix, layout);
      size_t at = 0;
      for (size_t i = 0; i < count; ++i) {
        for (const std::string& o : graph.nodes[i].outputs) {
          if (o == t) at = i + 1;
        }
      }
      insertions[at].push_back(conversion(Layout::kPlain, layout, t, c));
      for (const Use& u : mine) rename(graph, u, c);
    } else if (outputs.count(t)) {
      // A graph output keeps its name and stays plain.
      const std::string c = new_tensor(graph, t, suffix, layout);
      graph.nodes[p->second].outputs[0] = c;
      for (const Use& u : mine) rename(graph, u, c);
      insertions[p->second + 1].push_back(
          conversion(layout, Layout::kPlain, c, t));
    } else {
      graph.tensor(t).layout = layout;
      if (!plain.empty()) {
        const std::string q = new_tensor(graph, t, "/plain", Layout::kPlain);
        insertions[p->second + 1].push_back(
            conversion(layout, Layout::kPlain, t, q));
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
    bool touched = layout_of(graph, n.outputs[0]) == layout;
    for (const std::string& in : n.inputs) {
      touched = touched || (!in.empty() && layout_of(graph, in) == layout);
    }
    if (!touched || fast_accepts(graph, registry, n)) continue;
    // The fast layout in and plain out is the usual refusal: write the
    // layout and convert after, else go plain.
    TensorInfo& out = graph.tensor(n.outputs[0]);
    const Layout was = out.layout;
    out.layout = layout;
    const bool fast_out =
        was == Layout::kPlain && fast_accepts(graph, registry, n);
    out.layout = was;
    if (fast_out) {
      const std::string c = new_tensor(graph, n.outputs[0], suffix, layout);
      fixes[i + 1].push_back(
          conversion(layout, Layout::kPlain, c, n.outputs[0]));
      graph.nodes[i].outputs[0] = c;
      ++made;
    } else {
      make_plain(graph, i, layout, fixes);
    }
  }
  insert_all(graph, fixes);
  return made;
}

void register_layout_ops(Registry& r) {
  r.add({.domain = kDomain, .op = "ToChannelLast", .since = 1,
         .until = kLatestOpset,
         .reference = convert<Layout::kPlain, Layout::kChannelLast>,
         .fast = make_conversion,
         .infer = infer_same});
  r.add({.domain = kDomain, .op = "ToPlain", .since = 1,
         .until = kLatestOpset,
         .reference = convert<Layout::kChannelLast, Layout::kPlain>,
         .fast = make_conversion,
         .infer = infer_same});
  r.add({.domain = kDomain, .op = "ToBlocked8", .since = 1,
         .until = kLatestOpset,
         .reference = convert<Layout::kPlain, Layout::kBlocked8>,
         .fast = make_conversion,
         .infer = infer_same});
  r.add({.domain = kDomain, .op = "FromBlocked8", .since = 1,
         .until = kLatestOpset,
         .reference = convert<Layout::kBlocked8, Layout::kPlain>,
         .fast = make_conversion,
         .infer = infer_same});
}

std::optional<std::pair<Layout, Layout>> conversion_layouts(
    const Node& node) {
  if (node.domain != kDomain) return std::nullopt;
  for (const Conversion& c : kConversions) {
    if (node.op == c.op) return std::pair(c.from, c.to);
  }
  return std::nullopt;
}

}  // namespace zorv::engine::dnnl
