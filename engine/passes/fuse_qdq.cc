// Quantise-dequantise patterns into the integer operators. A QDQ model
// writes each quantised operation in float between DequantizeLinear and
// QuantizeLinear nodes; the int8 graph writer writes the same operation as
// one QLinear operator. Both mean the same integers, which the integer
// kernels compute: this pass gives a QDQ model those kernels.
//
//   QuantizeLinear(Conv(DQ(x), DQ(w)[, bias]) [-> Relu])     -> QLinearConv
//   QuantizeLinear(MatMul(DQ(a), DQ(b)) [-> Relu])           -> QLinearMatMul
//   QuantizeLinear(Add(DQ(a), DQ(b)) [-> Relu])  -> com.microsoft QLinearAdd
//
// where every scale and zero point is a constant, those of activations one
// value each; weights are constant int8 with zero point 0 and one scale or
// one per output channel (column of b); the bias is DQ(int32) with scale
// x_scale · w_scale and zero point 0, or float, quantised to
// round_half_even(b / (x_scale · w_scale)). A Relu folds into the output's
// saturation when the output's zero point is the type's lowest value. Each
// intermediate float tensor must be read by the pattern alone.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/passes/passes.h"
#include "engine/passes/readers.h"

namespace zorv::engine::passes {

namespace {

constexpr char kMsDomain[] = "com.microsoft";

const Constant* constant_of(const Graph& g, const Node& n, size_t k) {
  return n.has_input(k) ? g.constant(n.inputs[k]) : nullptr;
}

bool is_8bit(DType t) { return t == DType::kUInt8 || t == DType::kInt8; }

// The quantised operand a DequantizeLinear reads, with its parameters.
struct Dequantized {
  const Node* node;
  std::string value, scale, zero;  // zero may be ""
  const Constant* value_constant;
  std::vector<float> scales;
};

// The DequantizeLinear writing `tensor`, read by `reader` alone, with a
// constant float scale; nullopt otherwise.
std::optional<Dequantized> dequantized(const Graph& g, const Readers& r,
                                       const std::string& tensor,
                                       size_t reader) {
  const auto p = r.producer.find(tensor);
  if (p == r.producer.end() || !r.only(g, tensor, reader)) return std::nullopt;
  const Node& n = g.nodes[p->second];
  if (n.op != "DequantizeLinear" || !n.domain.empty() || !n.has_input(0)) {
    return std::nullopt;
  }
  const Constant* s = constant_of(g, n, 1);
  if (s == nullptr || s->view.dtype != DType::kFloat32 || s->view.rank() > 1) {
    return std::nullopt;
  }
  if (n.has_input(2) && constant_of(g, n, 2) == nullptr) return std::nullopt;
  Dequantized d{&n,
                n.inputs[0],
                n.inputs[1],
                n.has_input(2) ? n.inputs[2] : "",
                g.constant(n.inputs[0]),
                {}};
  d.scales.assign(s->view.as<float>(), s->view.as<float>() + s->view.size());
  return d;
}

// An activation operand: one scale, one zero point, 8-bit (as its zero
// point says, or its own type when that is left out).
bool per_tensor(const Graph& g, const Dequantized& d) {
  const Constant* z = d.zero.empty() ? nullptr : g.constant(d.zero);
  if (z != nullptr) {
    return z->view.size() == 1 && is_8bit(z->view.dtype) &&
           d.scales.size() == 1;
  }
  const TensorInfo* t = g.find(d.value);
  return t != nullptr && t->dtype && is_8bit(*t->dtype) && d.scales.size() == 1;
}

// Constant int8 weights with zero point 0 and one scale or one per
// position of axis `axis` (of size `count`).
bool weights(const Graph& g, const Dequantized& d, int64_t axis,
             int64_t count) {
  if (d.value_constant == nullptr ||
      d.value_constant->view.dtype != DType::kInt8) {
    return false;
  }
  if (!d.zero.empty()) {
    const Constant* z = g.constant(d.zero);
    for (int64_t i = 0; i < z->view.size(); ++i) {
      if (z->view.as<int8_t>()[i] != 0) return false;
    }
  }
  if (d.scales.size() == 1) return true;
  const int64_t rank = static_cast<int64_t>(d.value_constant->view.rank());
  int64_t a = d.node->i("axis", 1);
  if (a < 0) a += rank;
  return a == axis && static_cast<int64_t>(d.scales.size()) == count;
}

// The lowest value of 8-bit type `t`.
int32_t lowest(DType t) { return t == DType::kUInt8 ? 0 : -128; }

int32_t zero_value(const Graph& g, const std::string& name) {
  const Constant* z = g.constant(name);
  if (z->view.dtype == DType::kUInt8) return *z->view.as<uint8_t>();
  return *z->view.as<int8_t>();
}

// The int32 bias of a Conv, as a new constant, or "" when there is none;
// nullopt when it cannot be made.
std::optional<std::string> int_bias(Graph& g, const Readers& r,
                                    const Node& conv, size_t conv_index,
                                    float x_scale,
                                    const std::vector<float>& w_scales,
                                    int64_t m) {
  if (!conv.has_input(2)) return std::string();
  const auto scale = [&](int64_t c) {
    return x_scale * w_scales[w_scales.size() == 1 ? 0 : c];
  };
  if (const auto d = dequantized(g, r, conv.inputs[2], conv_index)) {
    // Already integers: their scale must be x_scale · w_scale.
    const Constant* v = d->value_constant;
    if (v == nullptr || v->view.dtype != DType::kInt32 || v->view.size() != m ||
        (d->scales.size() != 1 &&
         static_cast<int64_t>(d->scales.size()) != m)) {
      return std::nullopt;
    }
    for (int64_t c = 0; c < m; ++c) {
      if (d->scales[d->scales.size() == 1 ? 0 : c] != scale(c)) {
        return std::nullopt;
      }
    }
    if (!d->zero.empty()) {
      const Constant* z = g.constant(d->zero);
      for (int64_t i = 0; i < z->view.size(); ++i) {
        if (z->view.as<int32_t>()[i] != 0) return std::nullopt;
      }
    }
    return d->value;
  }
  const Constant* b = g.constant(conv.inputs[2]);
  if (b == nullptr || b->view.dtype != DType::kFloat32 || b->view.size() != m) {
    return std::nullopt;
  }
  std::vector<int32_t> q(static_cast<size_t>(m));
  for (int64_t c = 0; c < m; ++c) {
    const double v =
        std::nearbyint(static_cast<double>(b->view.as<float>()[c]) /
                       static_cast<double>(scale(c)));
    q[c] = static_cast<int32_t>(std::clamp<double>(
        std::isnan(v) ? 0 : v, std::numeric_limits<int32_t>::min(),
        std::numeric_limits<int32_t>::max()));
  }
  const std::string name = fresh_name(g, conv.inputs[2] + "/int32");
  TensorInfo& t = g.tensor(name);
  t.dtype = DType::kInt32;
  t.shape = Shape{m};
  t.constant = Constant::of<int32_t>({m}, q);
  return name;
}

}  // namespace

size_t fuse_qdq(Graph& graph) {
  size_t fused = 0;
  const Readers r(graph);
  std::vector<bool> drop(graph.nodes.size(), false);
  for (size_t qi = 0; qi < graph.nodes.size(); ++qi) {
    const Node q = graph.nodes[qi];
    if (q.op != "QuantizeLinear" || !q.domain.empty() || !q.has_input(0) ||
        !q.has_input(2)) {
      continue;
    }
    const Constant* ys = constant_of(graph, q, 1);
    const Constant* yz = constant_of(graph, q, 2);
    if (ys == nullptr || yz == nullptr || ys->view.size() != 1 ||
        ys->view.dtype != DType::kFloat32 || yz->view.size() != 1 ||
        !is_8bit(yz->view.dtype)) {
      continue;
    }
    // The operation, and a Relu between it and the QuantizeLinear.
    auto p = r.producer.find(q.inputs[0]);
    if (p == r.producer.end() || !r.only(graph, q.inputs[0], qi)) continue;
    size_t op_index = p->second;
    std::optional<size_t> relu;
    if (graph.nodes[op_index].op == "Relu" &&
        graph.nodes[op_index].domain.empty()) {
      if (zero_value(graph, q.inputs[2]) != lowest(yz->view.dtype)) continue;
      relu = op_index;
      const Node& rn = graph.nodes[op_index];
      p = r.producer.find(rn.inputs[0]);
      if (p == r.producer.end() || !r.only(graph, rn.inputs[0], op_index)) {
        continue;
      }
      op_index = p->second;
    }
    const Node& op = graph.nodes[op_index];
    if (!op.domain.empty() || !op.post_ops.empty() || op.outputs.size() != 1 ||
        !op.has_input(0) || !op.has_input(1)) {
      continue;
    }
    const auto a = dequantized(graph, r, op.inputs[0], op_index);
    const auto b = dequantized(graph, r, op.inputs[1], op_index);
    if (!a || !b || !per_tensor(graph, *a)) continue;
    Node n;
    n.name = op.name;
    n.opset = q.opset;
    n.outputs = {q.outputs[0]};
    const auto zero = [](const Dequantized& d) { return d.zero; };
    if (op.op == "Conv") {
      const Constant* w = b->value_constant;
      if (w == nullptr || w->view.rank() < 3) continue;
      const int64_t m = w->view.shape[0];
      if (!weights(graph, *b, 0, m)) continue;
      const auto bias =
          int_bias(graph, r, op, op_index, a->scales[0], b->scales, m);
      if (!bias) continue;
      n.op = "QLinearConv";
      n.attrs = op.attrs;
      n.inputs = {a->value, a->scale,    zero(*a),    b->value, b->scale,
                  zero(*b), q.inputs[1], q.inputs[2], *bias};
    } else if (op.op == "MatMul") {
      const Constant* w = b->value_constant;
      if (w == nullptr || w->view.rank() != 2 ||
          !weights(graph, *b, 1, w->view.shape[1])) {
        continue;
      }
      n.op = "QLinearMatMul";
      n.inputs = {a->value, a->scale, zero(*a),    b->value,
                  b->scale, zero(*b), q.inputs[1], q.inputs[2]};
    } else if (op.op == "Add") {
      if (!per_tensor(graph, *b)) continue;
      n.op = "QLinearAdd";
      n.domain = kMsDomain;
      n.opset = 1;
      n.inputs = {a->value, a->scale, zero(*a),    b->value,
                  b->scale, zero(*b), q.inputs[1], q.inputs[2]};
      graph.opsets.emplace(kMsDomain, 1);
    } else {
      continue;
    }
    drop[qi] = true;
    if (relu) drop[*relu] = true;
    graph.nodes[op_index] = std::move(n);
    ++fused;
  }
  graph.erase_nodes(drop);
  return fused;
}

}  // namespace zorv::engine::passes
