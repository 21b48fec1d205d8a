#include <algorithm>
#include <optional>

#include "engine/passes/passes.h"
#include "engine/passes/readers.h"

namespace zorv::engine::passes {

namespace {

// Layer normalisation written out, as exporters write it before opset 17:
//   mean = ReduceMean(x, axes), d = Sub(x, mean), p = Pow(d, 2),
//   var = ReduceMean(p, axes), s = Sqrt(Add(var, epsilon)), n = Div(d, s),
//   y = Add(Mul(n, scale), bias)
// with the axes the last ones of x, both means keeping them. The Mul and
// the Add are optional (the Add only after a Mul).
struct Match {
  std::vector<size_t> nodes;  // every node of the pattern, the last one last
  std::string x, scale, bias, y;
  int64_t axis;
  float epsilon;
};

class Matcher {
 public:
  Matcher(const Graph& graph, const Readers& readers)
      : graph_(graph), readers_(readers) {}

  std::optional<Match> at(size_t index) const {
    const Node& mean = graph_.nodes[index];
    if (!is(mean, "ReduceMean", 1)) return std::nullopt;
    Match m;
    m.x = mean.inputs[0];
    const TensorInfo* x = graph_.find(m.x);
    if (x == nullptr || x->dtype != DType::kFloat32 || !x->shape) {
      return std::nullopt;
    }
    const int64_t rank = static_cast<int64_t>(x->shape->size());
    const std::optional<int64_t> axis = suffix_axis(mean, rank);
    if (!axis) return std::nullopt;
    m.axis = *axis;
    m.nodes.push_back(index);
    // d = x - mean, read by the Pow and the Div alone.
    const std::optional<size_t> sub = only_reader(mean.outputs[0], "Sub");
    if (!sub || graph_.nodes[*sub].inputs != std::vector{m.x, mean.outputs[0]}) {
      return std::nullopt;
    }
    const std::string& d = graph_.nodes[*sub].outputs[0];
    const auto d_readers = readers_.nodes.find(d);
    if (is_output(d) || d_readers == readers_.nodes.end() ||
        d_readers->second.size() != 2) {
      return std::nullopt;
    }
    std::optional<size_t> pow, div;
    for (size_t r : d_readers->second) {
      const Node& n = graph_.nodes[r];
      if (is(n, "Pow", 2) && n.inputs[0] == d && constant_is(n.inputs[1], 2)) {
        pow = r;
      } else if (is(n, "Div", 2) && n.inputs[0] == d) {
        div = r;
      }
    }
    if (!pow || !div) return std::nullopt;
    const std::optional<size_t> var =
        only_reader(graph_.nodes[*pow].outputs[0], "ReduceMean", 1);
    if (!var || suffix_axis(graph_.nodes[*var], rank) != axis) {
      return std::nullopt;
    }
    const std::optional<size_t> add =
        only_reader(graph_.nodes[*var].outputs[0], "Add");
    if (!add) return std::nullopt;
    const std::optional<std::string> eps =
        other_input(graph_.nodes[*add], graph_.nodes[*var].outputs[0]);
    const std::optional<size_t> sqrt =
        only_reader(graph_.nodes[*add].outputs[0], "Sqrt", 1);
    if (!eps || !sqrt || !scalar(*eps, rank) ||
        graph_.nodes[*div].inputs[1] != graph_.nodes[*sqrt].outputs[0] ||
        !readers_.only(graph_, graph_.nodes[*sqrt].outputs[0], *div)) {
      return std::nullopt;
    }
    m.epsilon = static_cast<float>(graph_.constant(*eps)->reals()[0]);
    m.nodes.insert(m.nodes.end(), {*sub, *pow, *var, *add, *sqrt, *div});
    m.y = graph_.nodes[*div].outputs[0];
    // The affine part, each operand broadcasting to the normalised axes.
    const Shape norm(x->shape->begin() + m.axis, x->shape->end());
    if (const auto mul = affine(m.y, "Mul", norm)) {
      m.scale = mul->second;
      m.nodes.push_back(mul->first);
      m.y = graph_.nodes[mul->first].outputs[0];
      if (const auto bias = affine(m.y, "Add", norm)) {
        m.bias = bias->second;
        m.nodes.push_back(bias->first);
        m.y = graph_.nodes[bias->first].outputs[0];
      }
    }
    return m;
  }

 private:
  // A default-domain `op` node with `inputs` named inputs and one output.
  static bool is(const Node& n, const char* op, size_t inputs) {
    return n.domain.empty() && n.op == op && n.post_ops.empty() &&
           n.outputs.size() == 1 && n.inputs.size() >= inputs &&
           std::all_of(n.inputs.begin(), n.inputs.begin() + inputs,
                       [](const std::string& s) { return !s.empty(); });
  }

  bool is_output(const std::string& tensor) const {
    return std::find(graph_.outputs.begin(), graph_.outputs.end(), tensor) !=
           graph_.outputs.end();
  }

  // The `op` node (of `inputs` inputs at least) that alone reads
  // `tensor`, which is no graph output.
  std::optional<size_t> only_reader(const std::string& tensor, const char* op,
                                    size_t inputs = 2) const {
    const auto it = readers_.nodes.find(tensor);
    if (it == readers_.nodes.end() || it->second.size() != 1 ||
        is_output(tensor) || !is(graph_.nodes[it->second[0]], op, inputs)) {
      return std::nullopt;
    }
    return it->second[0];
  }

  // The input of binary `n` other than `tensor`.
  static std::optional<std::string> other_input(const Node& n,
                                                const std::string& tensor) {
    if (n.inputs[0] == tensor) return n.inputs[1];
    if (n.inputs[1] == tensor) return n.inputs[0];
    return std::nullopt;
  }

  // A float32 constant of one element and rank at most `rank`.
  bool scalar(const std::string& name, int64_t rank) const {
    const Constant* c = graph_.constant(name);
    return c != nullptr && c->view.dtype == DType::kFloat32 &&
           c->view.size() == 1 && static_cast<int64_t>(c->view.rank()) <= rank;
  }

  bool constant_is(const std::string& name, double value) const {
    const Constant* c = graph_.constant(name);
    return c != nullptr && c->view.size() == 1 && c->reals()[0] == value;
  }

  // For a ReduceMean keeping its axes, the first of them when they are the
  // last axes of its input of rank `rank`.
  std::optional<int64_t> suffix_axis(const Node& mean, int64_t rank) const {
    if (mean.i("keepdims", 1) != 1) return std::nullopt;
    std::vector<int64_t> axes;
    if (mean.opset < 18) {
      axes = mean.ints("axes");
    } else if (mean.has_input(1)) {
      const Constant* c = graph_.constant(mean.inputs[1]);
      if (c == nullptr) return std::nullopt;
      axes = c->ints();
    }
    if (axes.empty()) return std::nullopt;
    for (int64_t& a : axes) {
      if (a < -rank || a >= rank) return std::nullopt;
      if (a < 0) a += rank;
    }
    std::sort(axes.begin(), axes.end());
    for (size_t k = 0; k < axes.size(); ++k) {
      if (axes[k] != rank - static_cast<int64_t>(axes.size() - k)) {
        return std::nullopt;
      }
    }
    return axes[0];
  }

  // The `op` node alone reading `tensor` with a float32 operand of static
  // shape that broadcasts to `norm` without widening it: the node and the
  // operand.
  std::optional<std::pair<size_t, std::string>> affine(
      const std::string& tensor, const char* op, const Shape& norm) const {
    const std::optional<size_t> k = only_reader(tensor, op);
    if (!k) return std::nullopt;
    const std::optional<std::string> w = other_input(graph_.nodes[*k], tensor);
    const TensorInfo* t = w && *w != tensor ? graph_.find(*w) : nullptr;
    if (t == nullptr || t->dtype != DType::kFloat32 ||
        !t->has_static_shape() || t->shape->size() > norm.size()) {
      return std::nullopt;
    }
    const Shape& s = *t->shape;
    for (size_t a = 0; a < s.size(); ++a) {
      const int64_t d = s[s.size() - 1 - a];
      if (d != 1 && d != norm[norm.size() - 1 - a]) return std::nullopt;
    }
    return std::pair(*k, *w);
  }

  const Graph& graph_;
  const Readers& readers_;
};

}  // namespace

size_t fuse_layer_norm(Graph& graph) {
  const Readers readers(graph);
  const Matcher matcher(graph, readers);
  std::vector<bool> drop(graph.nodes.size(), false);
  size_t fused = 0;
  for (size_t k = 0; k < graph.nodes.size(); ++k) {
    const std::optional<Match> m = matcher.at(k);
    if (!m || std::any_of(m->nodes.begin(), m->nodes.end(),
                          [&](size_t n) { return drop[n]; })) {
      continue;
    }
    Node ln;
    ln.name = graph.nodes[m->nodes.back()].name;
    ln.op = "LayerNormalization";
    ln.opset = 17;
    ln.attrs = {{"axis", m->axis}, {"epsilon", m->epsilon}};
    std::string scale = m->scale;
    if (scale.empty()) {
      // LayerNormalization needs a scale: ones of one element broadcast.
      scale = fresh_name(graph, m->y + "/ones");
      TensorInfo& t = graph.tensor(scale);
      t.dtype = DType::kFloat32;
      t.shape = Shape{1};
      t.constant = Constant::of<float>({1}, {1.0f});
    }
    ln.inputs = {m->x, scale};
    if (!m->bias.empty()) ln.inputs.push_back(m->bias);
    ln.outputs = {m->y};
    for (size_t n : m->nodes) drop[n] = true;
    // The fused node takes the place of the pattern's last node, where
    // every input it reads has been computed.
    graph.nodes[m->nodes.back()] = std::move(ln);
    drop[m->nodes.back()] = false;
    ++fused;
  }
  graph.erase_nodes(drop);
  return fused;
}

}  // namespace zorv::engine::passes
