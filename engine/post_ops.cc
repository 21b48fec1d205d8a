/*
 * Runs a node's fused operations on its finished output, one whole pass over the data for each, so
 * that each works on the results of the one before. apply_activation handles a single value; a sum
 * needs a second tensor, so apply_post_ops adds it itself.
 */
#include "engine/post_ops.h"

#include <algorithm>
#include <cmath>

namespace zorv::engine {

float apply_activation(const PostOp& op, float x) {
  switch (op.kind) {
    case PostOp::Kind::kRelu: return x < 0 ? 0.0f : x;
    case PostOp::Kind::kClip:
      return std::isnan(x) ? x : std::min(std::max(x, op.alpha), op.beta);
    case PostOp::Kind::kLeakyRelu: return x >= 0 ? x : x * op.alpha;
    case PostOp::Kind::kSigmoid: return 1.0f / (1.0f + std::exp(-x));
    case PostOp::Kind::kTanh: return std::tanh(x);
    case PostOp::Kind::kHardSigmoid:
      // Without the test a NaN would come out as 1, because std::min returns its first argument
      // when the comparison fails. HardSwish needs no test, as it multiplies by x.
      return std::isnan(x) ? x
                           : std::max(0.0f, std::min(1.0f, op.alpha * x + op.beta));
    case PostOp::Kind::kHardSwish:
      return x * std::max(0.0f, std::min(1.0f, x / 6.0f + 0.5f));
    case PostOp::Kind::kSwish: return x * (1.0f / (1.0f + std::exp(-x)));
    case PostOp::Kind::kSum: break;
  }
  return x;
}

void apply_post_ops(const Node& node, Tensor& out,
                    const std::function<const Tensor*(const std::string&)>&
                        operand) {
  if (node.post_ops.empty()) return;
  if (out.dtype != DType::kFloat32) {
    throw Error("node '" + node.label() + "' (" + node.op +
                "): fused operations need float32 output");
  }
  float* y = out.as<float>();
  const int64_t n = out.size();
  for (const PostOp& op : node.post_ops) {
    if (op.kind != PostOp::Kind::kSum) {
      for (int64_t k = 0; k < n; ++k) y[k] = apply_activation(op, y[k]);
      continue;
    }
    const Tensor* other = operand(op.operand);
    // Equal shapes let the loop below pair elements by index; nothing is broadcast.
    if (other == nullptr || other->shape != out.shape ||
        other->dtype != DType::kFloat32) {
      throw Error("node '" + node.label() + "' (" + node.op +
                  "): fused sum with '" + op.operand +
                  "' of another shape or type");
    }
    const float* x = other->as<float>();
    for (int64_t k = 0; k < n; ++k) y[k] += x[k];
  }
}

}  // namespace zorv::engine
