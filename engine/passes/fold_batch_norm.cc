/*
 * Absorbs a BatchNormalization into the Conv that feeds it by rewriting the Conv's weight and
 * bias, so that one node gives the normalised result. The outer pass finds pairs through a reader
 * index built once at the start; fold checks a pair and rewrites it. Node indices must hold still
 * while that index is in use, so folded nodes are only marked and leave the graph together at the
 * end. Replaced constants go once their reads are used up, unless they are graph outputs.
 */
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "engine/passes/passes.h"
#include "engine/passes/readers.h"

namespace zorv::engine::passes {

namespace {

// The float32 values of constant `name`, or nothing.
const float* floats(const Graph& graph, const std::string& name,
                    int64_t count) {
  const Constant* c = graph.constant(name);
  if (c == nullptr || c->view.dtype != DType::kFloat32 ||
      c->view.size() != count) {
    return nullptr;
  }
  return c->view.as<float>();
}

// Folds `bn` into `conv` when every parameter is a float32 constant of the
// right size; returns false, changing nothing, otherwise.
bool fold(Graph& graph, Node& conv, const Node& bn) {
  // Post-ops on the Conv run before the normalisation, so scaling the weight under them would
  // change the result.
  if (!bn.domain.empty() || bn.inputs.size() != 5 || bn.i("training_mode", 0) ||
      !conv.post_ops.empty() || conv.inputs.size() < 2) {
    return false;
  }
  // A named output past the first would lose its producer.
  for (size_t k = 1; k < bn.outputs.size(); ++k) {
    if (!bn.outputs[k].empty()) return false;
  }
  const Constant* w = graph.constant(conv.inputs[1]);
  if (w == nullptr || w->view.dtype != DType::kFloat32 || w->view.rank() < 3) {
    return false;
  }
  const int64_t m = w->view.shape[0];
  const float* scale = floats(graph, bn.inputs[1], m);
  const float* shift = floats(graph, bn.inputs[2], m);
  const float* mean = floats(graph, bn.inputs[3], m);
  const float* var = floats(graph, bn.inputs[4], m);
  const float* bias = conv.has_input(2) ? floats(graph, conv.inputs[2], m)
                                        : nullptr;
  if (!scale || !shift || !mean || !var || (conv.has_input(2) && !bias)) {
    return false;
  }
  const float eps = bn.f("epsilon", 1e-5f);
  // Every check has passed by here, so a refusal leaves the graph untouched. The values are copied
  // because other nodes may read the same constants.
  NdArray new_w = to_array(w->view);
  NdArray new_b(DType::kFloat32, {m});
  float* pw = reinterpret_cast<float*>(new_w.bytes().data());
  float* pb = reinterpret_cast<float*>(new_b.bytes().data());
  const int64_t per = w->view.size() / m;
  for (int64_t c = 0; c < m; ++c) {
    // Normalising gives (conv - mean) * f + shift, so f scales the weight and the rest goes into
    // the bias: with f 1.5, bias 1, mean 3 and shift 5, the new bias is (1 - 3) * 1.5 + 5 = 2.
    const float f = scale[c] / std::sqrt(var[c] + eps);
    for (int64_t k = 0; k < per; ++k) pw[c * per + k] *= f;
    pb[c] = ((bias ? bias[c] : 0.0f) - mean[c]) * f + shift[c];
  }
  const std::string base = conv.outputs[0];
  TensorInfo& wt = graph.tensor(fresh_name(graph, base + "/folded_weight"));
  wt.dtype = DType::kFloat32;
  wt.shape = new_w.shape();
  wt.constant = Constant::of(std::move(new_w));
  TensorInfo& bt = graph.tensor(fresh_name(graph, base + "/folded_bias"));
  bt.dtype = DType::kFloat32;
  bt.shape = Shape{m};
  bt.constant = Constant::of(std::move(new_b));
  const std::string w_name = wt.name, b_name = bt.name;
  conv.inputs.resize(3);
  conv.inputs[1] = w_name;
  conv.inputs[2] = b_name;
  // Taking over the output name spares its readers any change.
  conv.outputs[0] = bn.outputs[0];
  return true;
}

}  // namespace

void fold_batch_norm(Graph& graph) {
  const Readers readers(graph);
  // Reads of each replaced constant left; one no longer read goes at once,
  // so that folding holds one layer's weights twice at most.
  std::unordered_map<std::string, size_t> unread;
  const auto forget = [&](const std::string& name) {
    if (graph.constant(name) == nullptr ||
        std::find(graph.outputs.begin(), graph.outputs.end(), name) !=
            graph.outputs.end()) {
      return;
    }
    // Only the first call for a name sets the count; later ones just lower it, so a weight read by
    // two Convs goes at the second fold.
    auto [it, added] = unread.try_emplace(name, readers.nodes.at(name).size());
    if (--it->second == 0) graph.tensors.erase(name);
  };
  std::vector<bool> drop(graph.nodes.size(), false);
  for (size_t k = 0; k < graph.nodes.size(); ++k) {
    const Node& bn = graph.nodes[k];
    if (bn.op != "BatchNormalization" || !bn.has_input(0)) continue;
    auto p = readers.producer.find(bn.inputs[0]);
    if (p == readers.producer.end()) continue;
    Node& conv = graph.nodes[p->second];
    if (conv.op != "Conv" || !conv.domain.empty() || drop[p->second] ||
        conv.inputs.size() < 2 || !readers.only(graph, bn.inputs[0], k)) {
      continue;
    }
    // Copied first, since fold overwrites the Conv's input names.
    std::vector<std::string> replaced(conv.inputs.begin() + 1,
                                      conv.inputs.end());
    replaced.insert(replaced.end(), bn.inputs.begin() + 1, bn.inputs.end());
    if (!fold(graph, conv, bn)) continue;
    drop[k] = true;
    for (const std::string& name : replaced) {
      if (!name.empty()) forget(name);
    }
  }
  graph.erase_nodes(drop);
}

}  // namespace zorv::engine::passes
