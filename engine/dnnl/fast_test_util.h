// Helpers for the fast-kernel tests: a node's graph built from example
// inputs, its fast kernel prepared and run, and the result compared with
// the node's reference kernel (post-ops applied).
#ifndef ZORV_ENGINE_DNNL_FAST_TEST_UTIL_H_
#define ZORV_ENGINE_DNNL_FAST_TEST_UTIL_H_

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph.h"
#include "engine/kernel.h"
#include "engine/node_eval.h"
#include "engine/registry.h"

namespace zorv::engine::dnnl::testing {

// A 4-D array's data stored channel-last (the array's shape stays N,C,H,W);
// `to_plain` undoes it.
inline NdArray to_channel_last(const NdArray& a) {
  NdArray t = a.transposed({0, 2, 3, 1});
  NdArray out = NdArray::for_overwrite(a.dtype(), a.shape());
  std::copy(t.bytes().begin(), t.bytes().end(), out.bytes().begin());
  return out;
}

inline NdArray to_plain(const NdArray& a) {
  const Shape& s = a.shape();
  NdArray t = NdArray::for_overwrite(a.dtype(), {s[0], s[2], s[3], s[1]});
  std::copy(a.bytes().begin(), a.bytes().end(), t.bytes().begin());
  return t.transposed({0, 3, 1, 2});
}

// A 4-D array's data stored in blocks of 8 channels (the array's shape
// stays N,C,H,W; C a multiple of 8); `from_blocked8` undoes it.
inline NdArray to_blocked8(const NdArray& a) {
  const Shape& s = a.shape();
  NdArray split =
      NdArray::for_overwrite(a.dtype(), {s[0], s[1] / 8, 8, s[2], s[3]});
  std::copy(a.bytes().begin(), a.bytes().end(), split.bytes().begin());
  NdArray t = split.transposed({0, 1, 3, 4, 2});
  NdArray out = NdArray::for_overwrite(a.dtype(), s);
  std::copy(t.bytes().begin(), t.bytes().end(), out.bytes().begin());
  return out;
}

inline NdArray from_blocked8(const NdArray& a) {
  const Shape& s = a.shape();
  NdArray split =
      NdArray::for_overwrite(a.dtype(), {s[0], s[1] / 8, s[2], s[3], 8});
  std::copy(a.bytes().begin(), a.bytes().end(), split.bytes().begin());
  NdArray t = split.transposed({0, 1, 4, 2, 3});
  NdArray out = NdArray::for_overwrite(a.dtype(), s);
  std::copy(t.bytes().begin(), t.bytes().end(), out.bytes().begin());
  return out;
}

// A context over arrays, as the engine's plan would give a fast kernel.
class ArraysContext : public KernelContext {
 public:
  ArraysContext(const Node& node, std::vector<NdArray>& inputs)
      : node_(node), outputs_(node.outputs.size()) {
    for (NdArray& a : inputs) inputs_.push_back(view_of(a));
  }
  const Node& node() const override { return node_; }
  size_t input_count() const override { return inputs_.size(); }
  const Tensor* input(size_t k) const override {
    return k < inputs_.size() && node_.has_input(k) ? &inputs_[k] : nullptr;
  }
  size_t output_count() const override { return outputs_.size(); }
  Tensor& output(size_t k, DType dtype, const Shape& shape) override {
    arrays_.emplace_back(NdArray::for_overwrite(dtype, shape));
    outputs_.at(k) = view_of(arrays_.back());
    return outputs_[k];
  }
  int threads() const override { return 1; }
  void* scratchpad(size_t bytes) override {
    if (scratch_.size() < bytes) scratch_.resize(bytes);
    return scratch_.data();
  }
  NdArray result(size_t k) const { return to_array(outputs_.at(k)); }

 private:
  const Node& node_;
  std::vector<Tensor> inputs_;
  std::vector<Tensor> outputs_;
  std::vector<NdArray> arrays_;
  std::vector<std::byte> scratch_;
};

// One node to run both ways. The inputs listed in `constants` are model
// constants; with `channel_last`, every 4-D input and output that is not
// a constant is stored channel-last; with `blocked`, every such one whose
// channels are a multiple of 8 is stored in blocks of 8 channels, the
// others plain.
struct FastCase {
  Node node;
  std::vector<NdArray> inputs;
  std::set<size_t> constants;
  bool channel_last = false;
  bool blocked = false;
};

// The layout `c` stores a computed tensor of `shape` in.
inline Layout layout_in(const FastCase& c, const Shape& shape) {
  if (shape.size() != 4) return Layout::kPlain;
  if (c.blocked) return shape[1] % 8 == 0 ? Layout::kBlocked8 : Layout::kPlain;
  return c.channel_last ? Layout::kChannelLast : Layout::kPlain;
}

// `a` stored in `layout`, or back from it to plain.
inline NdArray stored(const NdArray& a, Layout layout) {
  if (layout == Layout::kChannelLast) return to_channel_last(a);
  return layout == Layout::kBlocked8 ? to_blocked8(a) : a;
}
inline NdArray unstored(const NdArray& a, Layout layout) {
  if (layout == Layout::kChannelLast) return to_plain(a);
  return layout == Layout::kBlocked8 ? from_blocked8(a) : a;
}

// The graph of `c`'s node alone, with output 0 of shape `out`.
inline Graph graph_of(const FastCase& c, const Shape& out) {
  Graph g;
  for (size_t k = 0; k < c.inputs.size(); ++k) {
    if (!c.node.has_input(k)) continue;
    TensorInfo& t = g.tensor(c.node.inputs[k]);
    t.dtype = c.inputs[k].dtype();
    t.shape = c.inputs[k].shape();
    if (c.constants.count(k)) {
      t.constant = Constant::of(c.inputs[k]);
    } else {
      t.layout = layout_in(c, c.inputs[k].shape());
    }
  }
  TensorInfo& y = g.tensor(c.node.outputs[0]);
  y.dtype = DType::kFloat32;
  y.shape = out;
  y.layout = layout_in(c, out);
  return g;
}

// The fast kernel of `c`'s node, or null when it declines.
inline std::unique_ptr<FastKernel> prepare(const FastCase& c, const Graph& g) {
  const OpEntry* e =
      Registry::builtin().find(c.node.domain, c.node.op, c.node.opset);
  if (e == nullptr || e->fast == nullptr) return nullptr;
  return e->fast(PrepareContext{c.node, g, 1});
}

// Output 0 of the fast kernel of `c`, in plain layout; nullopt when the
// kernel declines. `out` is the output's shape.
inline std::optional<NdArray> run_fast(const FastCase& c, const Shape& out) {
  const Graph g = graph_of(c, out);
  std::unique_ptr<FastKernel> kernel = prepare(c, g);
  if (!kernel) return std::nullopt;
  std::vector<NdArray> inputs;
  for (size_t k = 0; k < c.inputs.size(); ++k) {
    const NdArray& x = c.inputs[k];
    inputs.push_back(c.constants.count(k) ? x
                                          : stored(x, layout_in(c, x.shape())));
  }
  ArraysContext ctx(c.node, inputs);
  kernel->run(ctx);
  const NdArray y = ctx.result(0);
  return unstored(y, layout_in(c, y.shape()));
}

// Whether the fast kernel accepts `c` and matches the reference kernel
// within 1e-4 of the reference's largest magnitude.
inline ::testing::AssertionResult matches_reference(const FastCase& c) {
  std::vector<std::optional<NdArray>> inputs(c.inputs.begin(), c.inputs.end());
  const NdArray want = evaluate_node(c.node, inputs)[0];
  const std::optional<NdArray> got = run_fast(c, want.shape());
  if (!got) return ::testing::AssertionFailure() << "the fast kernel declined";
  if (got->shape() != want.shape()) {
    return ::testing::AssertionFailure()
           << "shape " << shape_text(got->shape()) << ", want "
           << shape_text(want.shape());
  }
  double largest = 0, worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    largest = std::max(largest, std::abs(want.real_at(i)));
    const double e = std::abs(got->real_at(i) - want.real_at(i));
    if (!(e <= worst)) {
      worst = e;
      at = i;
    }
  }
  if (worst <= 1e-4 * largest) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "element " << at << " is " << got->real_at(at) << ", want "
         << want.real_at(at) << " (largest " << largest << ")";
}

}  // namespace zorv::engine::dnnl::testing

#endif  // ZORV_ENGINE_DNNL_FAST_TEST_UTIL_H_
