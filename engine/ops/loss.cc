// Classification losses over scores of shape [N, C, d1..dk] and class
// indices of shape [N, d1..dk]: NegativeLogLikelihoodLoss, which reads the
// scores as log-probabilities, and SoftmaxCrossEntropyLoss, which first
// takes their log-softmax over the class axis (its optional second
// output). A target equal to ignore_index costs nothing and weighs
// nothing; any other target outside [0, C) is an error naming the node.
// Sums and the mean run in double and are rounded once.
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/ops/binary_map.h"
#include "engine/ops/families.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

namespace {

enum class Reduction { kNone, kSum, kMean };

std::string reduction_problem(const std::string& reduction) {
  if (reduction == "none" || reduction == "sum" || reduction == "mean") {
    return "";
  }
  return "reduction '" + reduction + "' is not none, sum or mean";
}

std::string check_loss(const Node& node, const Graph&) {
  return reduction_problem(node.s("reduction", "mean"));
}

Reduction reduction_of(const Node& node) {
  const std::string reduction = node.s("reduction", "mean");
  if (const std::string problem = reduction_problem(reduction);
      !problem.empty()) {
    fail(node, problem);
  }
  if (reduction == "none") return Reduction::kNone;
  return reduction == "sum" ? Reduction::kSum : Reduction::kMean;
}

// The shape of scores [N, C, d1..dk], split into the sizes the losses
// walk: N samples, C classes, and `inner` = d1 × .. × dk positions.
struct LossShape {
  int64_t samples = 0, classes = 0, inner = 1;
};

LossShape loss_shape(const Node& node, const Tensor& scores,
                     const Tensor& target, const Tensor* weight) {
  if (scores.rank() < 2) {
    fail(node, "scores of shape " + shape_text(scores.shape) +
                   " need a batch and a class axis");
  }
  Shape want = scores.shape;
  want.erase(want.begin() + 1);
  if (target.shape != want) {
    fail(node, "target of shape " + shape_text(target.shape) +
                   " does not match scores of shape " +
                   shape_text(scores.shape) + " (want " + shape_text(want) +
                   ")");
  }
  LossShape s{scores.shape[0], scores.shape[1], 1};
  for (size_t d = 2; d < scores.rank(); ++d) s.inner *= scores.shape[d];
  if (weight != nullptr) {
    if (weight->dtype != scores.dtype) {
      fail(node, "weight of type " + std::string(dtype_name(weight->dtype)) +
                     " differs from scores of type " +
                     std::string(dtype_name(scores.dtype)));
    }
    if (weight->shape != Shape{s.classes}) {
      fail(node, "weight of shape " + shape_text(weight->shape) +
                     " is not one value per class (" +
                     std::to_string(s.classes) + ")");
    }
  }
  return s;
}

// Output 0: the weighted negative log-likelihood of `log_prob` (laid out
// as `scores`) at each target, reduced as the node asks.
template <typename T>
void nll(KernelContext& ctx, const T* log_prob, const LossShape& s,
         const Tensor& target, const Tensor* weight) {
  const Node& node = ctx.node();
  const Reduction reduction = reduction_of(node);
  const bool ignoring = node.has("ignore_index");
  const int64_t ignore = node.i("ignore_index", 0);
  const std::vector<int64_t> classes = int_values(node, target, "target");
  const T* w = weight != nullptr ? weight->as<T>() : nullptr;
  T* each = nullptr;
  if (reduction == Reduction::kNone) {
    each = ctx.output(0, dtype_of<T>(), target.shape).template as<T>();
  }
  double total = 0, weight_total = 0;
  for (int64_t n = 0; n < s.samples; ++n) {
    for (int64_t j = 0; j < s.inner; ++j) {
      const int64_t i = n * s.inner + j;
      const int64_t c = classes[i];
      double loss = 0, sample_weight = 0;
      if (!(ignoring && c == ignore)) {
        if (c < 0 || c >= s.classes) {
          fail(node, "target " + std::to_string(c) + " at element " +
                         std::to_string(i) + " is out of range for " +
                         std::to_string(s.classes) + " classes");
        }
        sample_weight = w != nullptr ? static_cast<double>(w[c]) : 1.0;
        loss = -static_cast<double>(log_prob[(n * s.classes + c) * s.inner +
                                             j]) *
               sample_weight;
      }
      if (each != nullptr) each[i] = static_cast<T>(loss);
      total += loss;
      weight_total += sample_weight;
    }
  }
  if (reduction == Reduction::kNone) return;
  const double value =
      reduction == Reduction::kSum ? total : total / weight_total;
  *ctx.output(0, dtype_of<T>(), {}).template as<T>() = static_cast<T>(value);
}

void nll_loss(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& scores = required_input(ctx, 0);
  const Tensor& target = required_input(ctx, 1);
  const Tensor* weight = ctx.input(2);
  const LossShape s = loss_shape(node, scores, target, weight);
  visit_float(node, scores.dtype, [&]<typename T>(std::type_identity<T>) {
    nll<T>(ctx, scores.as<T>(), s, target, weight);
  });
}

// out = log_softmax(scores) over the class axis. `out` may be `scores`
// itself: every value of a sample is read before any is written.
template <typename T>
void log_softmax(const T* scores, const LossShape& s, T* out) {
  std::vector<double> largest(static_cast<size_t>(s.inner));
  std::vector<double> log_sum(static_cast<size_t>(s.inner));
  for (int64_t n = 0; n < s.samples; ++n) {
    const T* x = scores + n * s.classes * s.inner;
    T* y = out + n * s.classes * s.inner;
    for (int64_t j = 0; j < s.inner; ++j) {
      largest[j] = -INFINITY;
      log_sum[j] = 0;
    }
    for (int64_t c = 0; c < s.classes; ++c) {
      for (int64_t j = 0; j < s.inner; ++j) {
        largest[j] = std::fmax(largest[j], x[c * s.inner + j]);
      }
    }
    for (int64_t c = 0; c < s.classes; ++c) {
      for (int64_t j = 0; j < s.inner; ++j) {
        log_sum[j] += std::exp(x[c * s.inner + j] - largest[j]);
      }
    }
    for (int64_t j = 0; j < s.inner; ++j) log_sum[j] = std::log(log_sum[j]);
    for (int64_t c = 0; c < s.classes; ++c) {
      for (int64_t j = 0; j < s.inner; ++j) {
        const int64_t k = c * s.inner + j;
        y[k] = static_cast<T>(x[k] - largest[j] - log_sum[j]);
      }
    }
  }
}

void softmax_cross_entropy(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& scores = required_input(ctx, 0);
  const Tensor& target = required_input(ctx, 1);
  const Tensor* weight = ctx.input(2);
  const LossShape s = loss_shape(node, scores, target, weight);
  visit_float(node, scores.dtype, [&]<typename T>(std::type_identity<T>) {
    // The log-probabilities go to output 1 when the node has it.
    std::vector<T> own;
    T* log_prob = nullptr;
    if (ctx.output_count() > 1) {
      log_prob = ctx.output(1, scores.dtype, scores.shape).template as<T>();
    } else {
      own.resize(static_cast<size_t>(scores.size()));
      log_prob = own.data();
    }
    log_softmax(scores.as<T>(), s, log_prob);
    nll<T>(ctx, log_prob, s, target, weight);
  });
}

}  // namespace

void register_loss(Registry& r) {
  r.add({.op = "NegativeLogLikelihoodLoss",
         .since = 12,
         .types = kFloatTypes,
         .check = check_loss,
         .reference = nll_loss});
  r.add({.op = "SoftmaxCrossEntropyLoss",
         .since = 12,
         .types = kFloatTypes,
         .check = check_loss,
         .reference = softmax_cross_entropy});
}

}  // namespace zorv::engine::ops
