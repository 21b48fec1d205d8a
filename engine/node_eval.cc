/*
 * Runs one node on its reference kernel and returns its outputs as arrays. The array overload
 * wraps its inputs as views and forwards to the span overload, which finds the kernel, runs it
 * against an ArrayContext, applies post-ops through the view of output 0 and then takes the
 * arrays. The order matters: take() moves the arrays out, so the post-ops must come before it.
 */
#include "engine/node_eval.h"

#include "engine/post_ops.h"

namespace zorv::engine {

namespace {

// A context whose outputs are arrays of their own.
class ArrayContext : public KernelContext {
 public:
  ArrayContext(const Node& node, std::span<const Tensor* const> inputs,
               int threads)
      : node_(node), inputs_(inputs), threads_(threads),
        arrays_(node.outputs.size()), views_(node.outputs.size()) {}

  const Node& node() const override { return node_; }
  size_t input_count() const override { return node_.inputs.size(); }
  const Tensor* input(size_t k) const override {
    // input_count() follows the node, so the span may be shorter; positions past its end read as
    // left out.
    return k < inputs_.size() && node_.has_input(k) ? inputs_[k] : nullptr;
  }
  size_t output_count() const override { return node_.outputs.size(); }
  Tensor& output(size_t k, DType dtype, const Shape& shape) override {
    if (k >= arrays_.size()) {
      throw Error("node '" + node_.label() + "' (" + node_.op +
                  ") has no output " + std::to_string(k));
    }
    if (arrays_[k]) {
      throw Error("node '" + node_.label() + "' (" + node_.op +
                  ") wrote output " + std::to_string(k) + " twice");
    }
    arrays_[k] = NdArray::for_overwrite(dtype, shape);
    views_[k] = view_of(*arrays_[k]);
    // views_ keeps its constructed size, so this reference stays valid while other outputs are
    // created.
    return views_[k];
  }
  int threads() const override { return threads_; }
  void* scratchpad(size_t bytes) override {
    // Grows only; a larger request may move the buffer and invalidate pointers handed out earlier.
    if (scratch_.size() < bytes) scratch_.resize(bytes);
    return scratch_.data();
  }

  std::vector<NdArray> take() {
    std::vector<NdArray> out;
    for (size_t k = 0; k < arrays_.size(); ++k) {
      // An unnamed output may stay unwritten. An empty array holds its place: with outputs "a",
      // "", "c", the result for "c" is still at index 2.
      if (!arrays_[k] && node_.outputs[k].empty()) {
        out.emplace_back(DType::kFloat32, Shape{0});
        continue;
      }
      if (!arrays_[k]) {
        throw Error("node '" + node_.label() + "' (" + node_.op +
                    ") did not write output " + std::to_string(k));
      }
      out.push_back(std::move(*arrays_[k]));
    }
    return out;
  }
  Tensor* view(size_t k) { return arrays_[k] ? &views_[k] : nullptr; }

 private:
  const Node& node_;
  std::span<const Tensor* const> inputs_;
  int threads_;
  std::vector<std::optional<NdArray>> arrays_;
  std::vector<Tensor> views_;
  std::vector<std::byte> scratch_;
};

}  // namespace

std::vector<NdArray> evaluate_node(const Node& node,
                                   std::span<const Tensor* const> inputs,
                                   const Registry& registry, int threads) {
  const OpEntry* entry = registry.find(node.domain, node.op, node.opset);
  if (entry == nullptr || entry->reference == nullptr) {
    throw Error("node '" + node.label() + "' (" + node.op +
                "): no kernel at opset " + std::to_string(node.opset));
  }
  ArrayContext ctx(node, inputs, threads);
  entry->reference(ctx);
  // A null view means output 0 was never written; take() then throws if that output is named.
  if (!node.post_ops.empty() && ctx.view(0) != nullptr) {
    apply_post_ops(node, *ctx.view(0), [&](const std::string& name) {
      for (size_t k = 0; k < node.inputs.size() && k < inputs.size(); ++k) {
        if (node.inputs[k] == name) return inputs[k];
      }
      return static_cast<const Tensor*>(nullptr);
    });
  }
  return ctx.take();
}

std::vector<NdArray> evaluate_node(
    const Node& node, const std::vector<std::optional<NdArray>>& inputs,
    const Registry& registry) {
  // Sized up front, because pointers keeps addresses of its elements.
  std::vector<Tensor> views(inputs.size());
  std::vector<const Tensor*> pointers(inputs.size(), nullptr);
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (inputs[k]) {
      views[k] = view_of(*inputs[k]);
      pointers[k] = &views[k];
    }
  }
  return evaluate_node(node, pointers, registry);
}

}  // namespace zorv::engine
