// Normalisations: BatchNormalization in its inference form,
// InstanceNormalization, LayerNormalization, GroupNormalization,
// MeanVarianceNormalization, LpNormalization and LRN. Statistics are
// computed in double with the population variance; the channel axis is 1.
#include <cmath>
#include <string>
#include <vector>

#include "engine/ops/broadcast.h"
#include "engine/ops/dispatch.h"
#include "engine/ops/families.h"
#include "engine/ops/node_args.h"
#include "engine/ops/reduce_axes.h"

namespace zorv::engine::ops {

namespace {

// Input `k`, which must be of X's element type and hold `count` elements.
const Tensor& param(KernelContext& ctx, size_t k, const char* name,
                    DType dtype, int64_t count) {
  // Callers cast the returned tensor with as<T>() and index it up to `count` without further
  // tests, so the type and size checks here are what keep those reads in bounds.
  const Node& node = ctx.node();
  const Tensor* t = ctx.input(k);
  if (t == nullptr) fail(node, std::string(name) + " is missing");
  if (t->dtype != dtype) {
    fail(node, std::string(name) + " is " +
                   std::string(dtype_name(t->dtype)) + ", not " +
                   std::string(dtype_name(dtype)));
  }
  // Compares the number of elements, not the shape, so {1, 3, 1} is as good as {3} for 3 channels.
  if (t->size() != count) {
    fail(node, std::string(name) + " of shape " + shape_text(t->shape) +
                   " does not hold " + std::to_string(count) + " values");
  }
  return *t;
}

// X as N × C × spatial.
struct Channels {
  // Element (n, c, s) lies at (n * C + c) * inner + s. For shape {2, 3, 4, 5} inner is 20; a 2-D
  // input has inner 1.
  int64_t n = 1, c = 1, inner = 1;
};

// Folds the axes after the channel axis into one length, so the kernels below need no
// rank-specific loops. An axis of length 0 makes a product 0 and their loops empty.
Channels channels_of(const Node& node, const Shape& x) {
  if (x.size() < 2) fail(node, "input of shape " + shape_text(x) + " has no channels");
  Channels ch{x[0], x[1], 1};
  for (size_t a = 2; a < x.size(); ++a) ch.inner *= x[a];
  return ch;
}

// Mean and population variance of `count` values `step` apart.
template <typename T>
std::pair<double, double> moments(const T* p, int64_t count, int64_t step) {
  // Two passes, the mean first and then the squared distances from it. `count` must be above 0, or
  // both divisions are 0 / 0; group_norm_run skips empty groups and layer_norm has no rows then.
  // For 1, 2, 3, 4 the mean is 2.5 and the variance 5 / 4 = 1.25.
  double mean = 0;
  for (int64_t i = 0; i < count; ++i) mean += static_cast<double>(p[i * step]);
  mean /= static_cast<double>(count);
  double var = 0;
  for (int64_t i = 0; i < count; ++i) {
    const double d = static_cast<double>(p[i * step]) - mean;
    var += d * d;
  }
  return {mean, var / static_cast<double>(count)};
}

// Applies the mean and variance given as inputs 3 and 4 and computes no statistics from X.
void batch_norm(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = *ctx.input(0);
  const Channels ch = channels_of(node, x.shape);
  // Before opset 9, spatial = 0 gives every element of a sample its own
  // statistics.
  const bool spatial = node.opset >= 9 || node.i("spatial", 1) != 0;
  // Number of values the four parameter inputs must hold: one per channel, or one per channel and
  // position when spatial is 0. For 3 channels of 4 positions that is 3 or 12.
  const int64_t count = spatial ? ch.c : ch.c * ch.inner;
  const float epsilon = node.f("epsilon", 1e-5f);
  Tensor& y = ctx.output(0, x.dtype, x.shape);
  visit_float(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // The parameters are fetched inside the visitor because T is known only here; param has
    // checked that they share X's type, so the casts agree with the data.
    const T* scale = param(ctx, 1, "scale", x.dtype, count).as<T>();
    const T* bias = param(ctx, 2, "B", x.dtype, count).as<T>();
    const T* mean = param(ctx, 3, "mean", x.dtype, count).as<T>();
    const T* var = param(ctx, 4, "var", x.dtype, count).as<T>();
    const T* px = x.as<T>();
    T* py = y.as<T>();
    for (int64_t n = 0; n < ch.n; ++n) {
      for (int64_t c = 0; c < ch.c; ++c) {
        const int64_t base = (n * ch.c + c) * ch.inner;
        for (int64_t s = 0; s < ch.inner; ++s) {
          // With 4 positions per channel, channel 1 and position 2 read parameter 1 in the spatial
          // form and 1 * 4 + 2 = 6 otherwise.
          const int64_t k = spatial ? c : c * ch.inner + s;
          // epsilon is added under the root, so a variance of 0 does not divide by zero. Leaving
          // epsilon aside, scale 2, var 4, mean 1, bias 0.5 and x = 5 give a = 1 and (5 - 1) * 1 +
          // 0.5 = 4.5.
          const double a = static_cast<double>(scale[k]) /
                           std::sqrt(static_cast<double>(var[k]) + epsilon);
          py[base + s] = static_cast<T>(
              (static_cast<double>(px[base + s]) - mean[k]) * a + bias[k]);
        }
      }
    }
  });
}

// Gives the reason a node asks for more than inference, which is all batch_norm does.
// training_mode is looked at from opset 14 on; at any opset the named extra outputs show that
// training is wanted.
std::string check_batch_norm(const Node& node, const Graph&) {
  if (node.opset >= 14 && node.i("training_mode", 0) != 0) {
    return "training_mode 1 is not supported";
  }
  // Output 0 is the result itself. Later outputs with an empty name are optional ones left out,
  // and do no harm.
  for (size_t k = 1; k < node.outputs.size(); ++k) {
    if (!node.outputs[k].empty()) {
      return "the training outputs (output " + std::to_string(k) +
             ") are not supported";
    }
  }
  return "";
}

// InstanceNormalization and GroupNormalization: each sample's channels in
// groups of `per_group` (1 for instances), normalised over the group and
// the spatial axes; the scale and bias are per channel, or per group for
// GroupNormalization before opset 21.
void group_norm_run(KernelContext& ctx, int64_t groups, bool per_group_params) {
  const Node& node = ctx.node();
  const Tensor& x = *ctx.input(0);
  const Channels ch = channels_of(node, x.shape);
  // The sign test comes first, so the remainder is not taken with a divisor of 0.
  if (groups <= 0 || ch.c % groups != 0) {
    fail(node, "num_groups " + std::to_string(groups) +
                   " does not divide the " + std::to_string(ch.c) +
                   " channels");
  }
  const int64_t per_group = ch.c / groups;
  // How many values scale and B must hold. 6 channels in 3 groups need 3 values in the per-group
  // form and 6 in the per-channel form.
  const int64_t params = per_group_params ? groups : ch.c;
  const float epsilon = node.f("epsilon", 1e-5f);
  Tensor& y = ctx.output(0, x.dtype, x.shape);
  visit_float(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* scale = param(ctx, 1, "scale", x.dtype, params).as<T>();
    const T* bias = param(ctx, 2, "B", x.dtype, params).as<T>();
    const T* px = x.as<T>();
    T* py = y.as<T>();
    // The channels of a group are neighbours in memory, so a group of one sample is a single run
    // of `size` elements and moments can walk it with step 1.
    const int64_t size = per_group * ch.inner;
    for (int64_t n = 0; n < ch.n; ++n) {
      for (int64_t g = 0; g < groups; ++g) {
        const int64_t base = (n * groups + g) * size;
        // An empty group has no mean, and moments would divide by zero; there is also nothing to
        // write.
        if (size == 0) continue;
        const auto [mean, var] = moments(px + base, size, 1);
        const double inv = 1 / std::sqrt(var + epsilon);
        for (int64_t i = 0; i < size; ++i) {
          // i / inner is the channel within the group. With 2 channels per group and 3 positions,
          // element 4 of group 1 belongs to channel 1 * 2 + 4 / 3 = 3.
          const int64_t k = per_group_params ? g : g * per_group + i / ch.inner;
          py[base + i] = static_cast<T>(
              (static_cast<double>(px[base + i]) - mean) * inv * scale[k] +
              bias[k]);
        }
      }
    }
  });
}

void instance_norm(KernelContext& ctx) {
  const Tensor& x = *ctx.input(0);
  // One group per channel. Below rank 2 there is no shape[1] to read, so 1 is passed and
  // channels_of reports the bad shape.
  group_norm_run(ctx, x.rank() >= 2 ? x.shape[1] : 1, false);
}

void group_norm(KernelContext& ctx) {
  const Node& node = ctx.node();
  // The attribute has no default: without this test the fallback 1 below would quietly treat the
  // channels as one group.
  if (!node.has("num_groups")) fail(node, "num_groups is missing");
  group_norm_run(ctx, node.i("num_groups", 1), node.opset < 21);
}

// Shared by layer and group normalisation. Type number 1 is float32, which is also the type
// layer_norm gives its optional statistics outputs; the sums themselves run in double whatever
// this attribute says.
std::string check_stash_type(const Node& node, const Graph&) {
  if (node.i("stash_type", 1) != 1) {
    return "stash_type " + std::to_string(node.i("stash_type", 1)) +
           " is not supported";
  }
  return "";
}

// Treats X as rows of `size` elements, the axes from `axis` on, and normalises each row by its own
// mean and variance before applying Scale and the optional B. Shapes and offsets are settled
// first, so the typed loop at the end only looks them up.
void layer_norm(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = *ctx.input(0);
  if (x.rank() == 0) fail(node, "the input is a scalar");
  // For shape {2, 3, 4} and axis 1, the normalised shape is {3, 4}, size is 12, there are 2 rows
  // and the statistics have shape {2, 1, 1}.
  const size_t axis =
      static_cast<size_t>(normalize_axis(node, node.i("axis", -1), x.rank()));
  const Shape norm(x.shape.begin() + static_cast<ptrdiff_t>(axis), x.shape.end());
  const int64_t size = element_count(norm);
  // A normalised axis of length 0 would divide by zero here; with no rows the main loop does not
  // run.
  const int64_t rows = size == 0 ? 0 : x.size() / size;
  const Tensor* scale = ctx.input(1);
  const Tensor* bias = ctx.input(2);
  if (scale == nullptr) fail(node, "Scale is missing");
  // Scale and B broadcast to the normalised axes.
  const auto strides_for = [&](const Tensor* t, const char* name) {
    // A missing B gives an empty vector, so bias_strides may be indexed only where bias is known
    // to be present.
    if (t == nullptr) return std::vector<int64_t>();
    if (t->dtype != x.dtype) fail(node, std::string(name) + " is not of X's type");
    // The broadcast result must equal the normalised shape: Scale may be stretched, but may not
    // stretch X. For {3, 4} both {4} and {3, 1} fit. For {1, 4} a Scale of {3, 4} would broadcast
    // to {3, 4} and is refused.
    if (t->rank() > norm.size() || broadcast_shapes({t->shape, norm}) != norm) {
      fail(node, std::string(name) + " of shape " + shape_text(t->shape) +
                     " does not broadcast to " + shape_text(norm));
    }
    return broadcast_strides(t->shape, norm);
  };
  const std::vector<int64_t> scale_strides = strides_for(scale, "Scale");
  const std::vector<int64_t> bias_strides = strides_for(bias, "B");
  const std::vector<int64_t> norm_strides = strides_of(norm);
  Shape stat_shape(x.shape.begin(), x.shape.begin() + static_cast<ptrdiff_t>(axis));
  // Puts a 1 in place of each normalised axis, so the statistics keep X's rank.
  stat_shape.resize(x.rank(), 1);
  Tensor& y = ctx.output(0, x.dtype, x.shape);
  float* mean_out = nullptr;
  float* inv_out = nullptr;
  // The mean and the inverse deviation are optional outputs. Their pointers stay null when the
  // node does not list them, and the row loop tests for that.
  if (ctx.output_count() > 1) {
    mean_out = ctx.output(1, DType::kFloat32, stat_shape).as<float>();
  }
  if (ctx.output_count() > 2) {
    inv_out = ctx.output(2, DType::kFloat32, stat_shape).as<float>();
  }
  // Offsets of each normalised element into Scale and B.
  std::vector<int64_t> scale_at(static_cast<size_t>(size)), bias_at;
  if (bias != nullptr) bias_at.resize(static_cast<size_t>(size));
  // Splits i into one coordinate per axis and adds up Scale's and B's own strides. In {3, 4}, i =
  // 6 is row 1, column 2: a Scale of shape {4} is read at 2, one of shape {3, 1} at 1. The tables
  // depend only on the position in a row, so they serve all rows.
  for (int64_t i = 0; i < size; ++i) {
    int64_t s = 0, b = 0, rest = i;
    for (size_t a = 0; a < norm.size(); ++a) {
      const int64_t c = rest / norm_strides[a];
      rest %= norm_strides[a];
      s += c * scale_strides[a];
      if (bias != nullptr) b += c * bias_strides[a];
    }
    scale_at[i] = s;
    if (bias != nullptr) bias_at[i] = b;
  }
  const float epsilon = node.f("epsilon", 1e-5f);
  visit_float(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* px = x.as<T>();
    const T* ps = scale->as<T>();
    const T* pb = bias != nullptr ? bias->as<T>() : nullptr;
    T* py = y.as<T>();
    for (int64_t r = 0; r < rows; ++r) {
      const auto [mean, var] = moments(px + r * size, size, 1);
      // This value, with epsilon already inside the root, is also what the third output receives.
      const double inv = 1 / std::sqrt(var + epsilon);
      if (mean_out != nullptr) mean_out[r] = static_cast<float>(mean);
      if (inv_out != nullptr) inv_out[r] = static_cast<float>(inv);
      for (int64_t i = 0; i < size; ++i) {
        double v = (static_cast<double>(px[r * size + i]) - mean) * inv *
                   ps[scale_at[i]];
        if (pb != nullptr) v += pb[bias_at[i]];
        py[r * size + i] = static_cast<T>(v);
      }
    }
  });
}

// (x - mean) / (std + 1e-9) over `axes`, as ONNX defines it.
void mean_variance_norm(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = *ctx.input(0);
  // Marks the axes to average over. Axes are brought into range before the repeat test, so 3 and
  // -1 on a rank 4 input count as the same. The default axes {0, 2, 3} need rank 4 or more, and a
  // smaller input fails in normalize_axis.
  std::vector<bool> mask(x.rank(), false);
  for (int64_t a : node.ints("axes", {0, 2, 3})) {
    const int64_t k = normalize_axis(node, a, x.rank());
    if (mask[k]) fail(node, "axis " + std::to_string(a) + " is repeated");
    mask[k] = true;
  }
  std::vector<bool> kept(mask.size());
  for (size_t a = 0; a < mask.size(); ++a) kept[a] = !mask[a];
  Tensor& y = ctx.output(0, x.dtype, x.shape);
  // An empty output needs no work, and leaving here keeps count from being 0 in the divisions
  // below.
  if (y.size() == 0) return;
  // outer has one offset per combination of kept axes and inner one per combination of averaged
  // axes, so base + o reaches each element once. Shape {2, 3, 4, 5} with the default axes gives 3
  // outer and 40 inner offsets.
  const std::vector<int64_t> outer = offsets_over(x.shape, kept);
  const std::vector<int64_t> inner = offsets_over(x.shape, mask);
  const double count = static_cast<double>(inner.size());
  visit_float(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* px = x.as<T>();
    T* py = y.as<T>();
    for (int64_t base : outer) {
      double mean = 0, var = 0;
      for (int64_t o : inner) mean += static_cast<double>(px[base + o]);
      mean /= count;
      for (int64_t o : inner) {
        const double d = static_cast<double>(px[base + o]) - mean;
        var += d * d;
      }
      // The small term is added to the deviation, outside the root, unlike epsilon in the kernels
      // above. Where the values are all equal the differences are 0 and so is the result.
      const double scale = 1 / (std::sqrt(var / count) + 1e-9);
      for (int64_t o : inner) {
        py[base + o] =
            static_cast<T>((static_cast<double>(px[base + o]) - mean) * scale);
      }
    }
  });
}

// Reports an unsupported p as text. lp_norm tests p again for itself, since its loop would treat
// any value but 1 as 2.
std::string check_lp_norm(const Node& node, const Graph&) {
  const int64_t p = node.i("p", 2);
  if (p != 1 && p != 2) return "p " + std::to_string(p) + " is not 1 or 2";
  return "";
}

// x divided by its L1 or L2 norm along `axis`; a zero norm gives NaN.
void lp_norm(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = *ctx.input(0);
  if (x.rank() == 0) fail(node, "the input is a scalar");
  const int64_t p = node.i("p", 2);
  if (p != 1 && p != 2) fail(node, "p " + std::to_string(p) + " is not 1 or 2");
  const size_t axis =
      static_cast<size_t>(normalize_axis(node, node.i("axis", -1), x.rank()));
  // Views X as outer × n × inner, with the normalised axis in the middle. For {2, 3, 4} and axis 1
  // that is 2 × 3 × 4.
  int64_t outer = 1, inner = 1;
  for (size_t a = 0; a < axis; ++a) outer *= x.shape[a];
  for (size_t a = axis + 1; a < x.rank(); ++a) inner *= x.shape[a];
  const int64_t n = x.shape[axis];
  Tensor& y = ctx.output(0, x.dtype, x.shape);
  visit_float(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* px = x.as<T>();
    T* py = y.as<T>();
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t i = 0; i < inner; ++i) {
        // First element of one line along the axis; the next ones follow `inner` apart. With n = 3
        // and inner = 4, o = 1 and i = 2 start at 14 and go on to 18 and 22.
        const int64_t base = o * n * inner + i;
        double sum = 0;
        for (int64_t j = 0; j < n; ++j) {
          const double v = static_cast<double>(px[base + j * inner]);
          sum += p == 1 ? std::abs(v) : v * v;
        }
        const double norm = p == 1 ? sum : std::sqrt(sum);
        for (int64_t j = 0; j < n; ++j) {
          py[base + j * inner] =
              static_cast<T>(static_cast<double>(px[base + j * inner]) / norm);
        }
      }
    }
  });
}

// Divides each element by a power of the summed squares at the same sample and position in nearby
// channels. The sums read X and not the output, so results already written do not affect later
// channels.
void lrn(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = *ctx.input(0);
  const Channels ch = channels_of(node, x.shape);
  // size has no usable default: when absent it reads as 0 and fails here, before it is used as a
  // divisor.
  const int64_t size = node.i("size", 0);
  if (size <= 0) fail(node, "size " + std::to_string(size) + " is not positive");
  const double alpha = node.f("alpha", 1e-4f);
  const double beta = node.f("beta", 0.75f);
  const double bias = node.f("bias", 1.0f);
  // Splits the window around the channel, which is itself counted once. Size 5 gives 2 before and
  // 2 after; an even size puts the extra channel after, so 4 gives 1 and 2.
  const int64_t before = (size - 1) / 2, after = size - 1 - before;
  Tensor& y = ctx.output(0, x.dtype, x.shape);
  visit_float(node, x.dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* px = x.as<T>();
    T* py = y.as<T>();
    for (int64_t n = 0; n < ch.n; ++n) {
      for (int64_t c = 0; c < ch.c; ++c) {
        // The window is cut off at the first and last channel. With 3 channels and size 3, channel
        // 0 sums channels 0 and 1.
        const int64_t lo = std::max<int64_t>(0, c - before);
        const int64_t hi = std::min(ch.c - 1, c + after);
        for (int64_t s = 0; s < ch.inner; ++s) {
          double sum = 0;
          for (int64_t i = lo; i <= hi; ++i) {
            const double v = static_cast<double>(px[(n * ch.c + i) * ch.inner + s]);
            sum += v * v;
          }
          const int64_t at = (n * ch.c + c) * ch.inner + s;
          // alpha is divided by the full window size even where the window was cut off at an edge.
          py[at] = static_cast<T>(static_cast<double>(px[at]) /
                                  std::pow(bias + alpha / static_cast<double>(size) * sum, beta));
        }
      }
    }
  });
}

}  // namespace

// One entry covers an operator from its first listed opset to the latest, so rules that changed in
// between are handled by the kernels and checks through node.opset, as with 9 and 14 for batch and
// 21 for group normalisation. The types listed must be ones visit_float can handle.
void register_norm(Registry& r) {
  r.add({.domain = "", .op = "BatchNormalization", .since = 1,
         .until = kLatestOpset, .types = kFloatTypes,
         .check = check_batch_norm, .reference = batch_norm});
  r.add({.domain = "", .op = "InstanceNormalization", .since = 1,
         .until = kLatestOpset, .types = kFloatTypes,
         .reference = instance_norm});
  r.add({.domain = "", .op = "LayerNormalization", .since = 17,
         .until = kLatestOpset, .types = kFloatTypes,
         .check = check_stash_type, .reference = layer_norm});
  r.add({.domain = "", .op = "GroupNormalization", .since = 18,
         .until = kLatestOpset, .types = kFloatTypes,
         .check = check_stash_type, .reference = group_norm});
  r.add({.domain = "", .op = "MeanVarianceNormalization", .since = 9,
         .until = kLatestOpset, .types = kFloatTypes,
         .reference = mean_variance_norm});
  r.add({.domain = "", .op = "LpNormalization", .since = 1,
         .until = kLatestOpset, .types = kFloatTypes, .check = check_lp_norm,
         .reference = lp_norm});
  r.add({.domain = "", .op = "LRN", .since = 1, .until = kLatestOpset,
         .types = kFloatTypes, .reference = lrn});
}

}  // namespace zorv::engine::ops
