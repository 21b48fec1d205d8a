// Operators of object detectors: NonMaxSuppression, RoiAlign and
// GridSample.
//
// NonMaxSuppression walks each batch and class in turn and lists its
// selected boxes in the order they were chosen: by score, highest first,
// the lower box index first among equal scores. A box is kept only when
// its score is above score_threshold, and suppressed when its IoU with a
// box already chosen is above iou_threshold; boxes of no area suppress
// nothing.
//
// RoiAlign samples each bin of a region on a regular grid by bilinear
// interpolation. In max mode a bin takes the largest of the weighted
// corner terms w·v of its samples, as the operator's own definition does,
// rather than the largest interpolated value.
//
// GridSample reads an N × C × H × W input at the normalised (x, y)
// locations of an N × H_out × W_out × 2 grid; bicubic sampling uses the
// cubic convolution kernel with A = -0.75 and applies padding_mode to each
// of its 4 × 4 taps.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/ops/families.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

namespace {

// The single element of a float32 or float64 input; `what` names it.
double real_scalar(const Node& node, const Tensor& t, const std::string& what) {
  // Only the element count matters, so a 0-D tensor and a tensor of shape {1, 1} are both
  // accepted.
  if (t.size() != 1) {
    fail(node, what + " of shape " + shape_text(t.shape) +
                   " is not a single value");
  }
  if (t.dtype == DType::kFloat32) return *t.as<float>();
  if (t.dtype == DType::kFloat64) return *t.as<double>();
  // Both accepted types have returned by here, and nothing follows this call, so the function
  // relies on fail() not returning.
  fail(node, what + " is " + std::string(dtype_name(t.dtype)) +
                 ", not float32 or float64");
}

// Callers run this before they index t.shape, because reading shape[2] or shape[3] of a tensor
// with fewer axes would go past the end.
void check_rank(const Node& node, const Tensor& t, size_t rank,
                const std::string& what) {
  if (t.rank() != rank) {
    fail(node, what + " of shape " + shape_text(t.shape) + " is not " +
                   std::to_string(rank) + "-D");
  }
}

// ---- NonMaxSuppression ----

struct Box {
  float y1, x1, y2, x2;  // y1 <= y2, x1 <= x2
  // Filled in only after the corners have been put in order, and cached because each box may be
  // compared with many others.
  float area;
};

// Tells whether the intersection over union of two boxes is strictly above the threshold. For two
// 2 × 2 boxes shifted by 1 along x, h = 2 and w = 1, so inter = 2, uni = 4 + 4 - 2 = 6 and the
// ratio is 0.33: above a threshold of 0.3, not above 0.5.
bool overlaps_above(const Box& a, const Box& b, float threshold) {
  const float h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  const float w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  // Boxes that merely touch have h or w equal to 0 and do not overlap. The tests are written as
  // negated comparisons so that NaN fails them too: a NaN coordinate makes the area NaN, and such
  // a box neither suppresses nor is suppressed.
  if (!(h > 0 && w > 0) || !(a.area > 0 && b.area > 0)) return false;
  const float inter = h * w;
  const float uni = a.area + b.area - inter;
  // Infinite areas can make uni NaN, which this form also rejects before the division.
  if (!(uni > 0)) return false;
  return inter / uni > threshold;
}

// Converts the boxes of a batch to ordered corners once, then runs a greedy selection for each
// class over those shared corners. Results are collected in a vector first, because the number of
// output rows is known only at the end.
void non_max_suppression(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& boxes = *ctx.input(0);
  const Tensor& scores = *ctx.input(1);
  check_rank(node, boxes, 3, "boxes");
  check_rank(node, scores, 3, "scores");
  const int64_t batches = boxes.shape[0], count = boxes.shape[1];
  if (boxes.shape[2] != 4 || scores.shape[0] != batches ||
      scores.shape[2] != count) {
    fail(node, "boxes of shape " + shape_text(boxes.shape) +
                   " do not match scores of shape " + shape_text(scores.shape));
  }
  const int64_t classes = scores.shape[1];
  const int64_t center = node.i("center_point_box", 0);
  if (center != 0 && center != 1) {
    fail(node, "center_point_box " + std::to_string(center) +
                   " is neither 0 nor 1");
  }
  // A missing or empty input leaves the limit at 0, and a negative value is raised to 0. Either
  // way the main loop is skipped and the output has shape {0, 3}.
  int64_t limit = 0;
  if (const Tensor* t = ctx.input(2); t != nullptr && t->size() > 0) {
    limit = std::max<int64_t>(
        0, int_scalar(node, *t, "max_output_boxes_per_class"));
  }
  // With the default of 0, any overlap of positive area suppresses the lower-scoring box.
  float iou_threshold = 0;
  if (const Tensor* t = ctx.input(3); t != nullptr && t->size() > 0) {
    iou_threshold = static_cast<float>(real_scalar(node, *t, "iou_threshold"));
    // The negated form also refuses NaN, which would otherwise make every later comparison false
    // and turn suppression off.
    if (!(iou_threshold >= 0 && iou_threshold <= 1)) {
      fail(node, "iou_threshold " + std::to_string(iou_threshold) +
                     " is outside [0, 1]");
    }
  }
  // A separate flag is needed because no threshold differs from a threshold of 0: without the
  // input, boxes with zero or negative scores remain candidates.
  bool use_score_threshold = false;
  float score_threshold = 0;
  if (const Tensor* t = ctx.input(4); t != nullptr && t->size() > 0) {
    use_score_threshold = true;
    score_threshold =
        static_cast<float>(real_scalar(node, *t, "score_threshold"));
  }

  const float* pb = boxes.as<float>();
  const float* ps = scores.as<float>();
  std::vector<int64_t> selected;  // triples
  std::vector<Box> corners(static_cast<size_t>(count));
  std::vector<int64_t> order;
  std::vector<int64_t> chosen;
  for (int64_t b = 0; b < batches && limit > 0; ++b) {
    for (int64_t i = 0; i < count; ++i) {
      const float* v = pb + (b * count + i) * 4;
      Box& c = corners[static_cast<size_t>(i)];
      // The centre form is (x, y, width, height), whereas Box stores y before x, hence the crossed
      // indices. For example {5, 4, 2, 6} becomes y1 = 1, x1 = 4, y2 = 7, x2 = 6. The other form
      // is already in Box order.
      if (center == 1) {
        c = {v[1] - v[3] / 2, v[0] - v[2] / 2, v[1] + v[3] / 2,
             v[0] + v[2] / 2, 0};
      } else {
        c = {v[0], v[1], v[2], v[3], 0};
      }
      // The input may name any two opposite corners, and a negative width or height also reverses
      // them. overlaps_above() needs y1 <= y2 and x1 <= x2, so the swap must come before the area
      // is computed.
      if (c.y1 > c.y2) std::swap(c.y1, c.y2);
      if (c.x1 > c.x2) std::swap(c.x1, c.x2);
      c.area = (c.y2 - c.y1) * (c.x2 - c.x1);
    }
    for (int64_t k = 0; k < classes; ++k) {
      const float* s = ps + (b * classes + k) * count;
      order.clear();
      for (int64_t i = 0; i < count; ++i) {
        if (!use_score_threshold || s[i] > score_threshold) order.push_back(i);
      }
      // The candidates were pushed in ascending index order, so a stable sort is what keeps the
      // lower index first among equal scores.
      std::stable_sort(order.begin(), order.end(),
                       [&](int64_t x, int64_t y) { return s[x] > s[y]; });
      chosen.clear();
      for (int64_t i : order) {
        // The limit counts boxes per batch and class, since chosen is cleared for each pair. The
        // test precedes the overlap checks, so no work is spent once the quota is full.
        if (static_cast<int64_t>(chosen.size()) == limit) break;
        const Box& c = corners[static_cast<size_t>(i)];
        bool suppressed = false;
        // Only chosen boxes are compared, so a suppressed box suppresses nothing itself. If A
        // suppresses B, and C overlaps B but not A, then C is still kept.
        for (int64_t j : chosen) {
          if (overlaps_above(c, corners[static_cast<size_t>(j)],
                             iou_threshold)) {
            suppressed = true;
            break;
          }
        }
        if (suppressed) continue;
        chosen.push_back(i);
        // One output row: batch, class, box index. The loops append these already grouped by batch
        // and then class, so no final sort is needed.
        selected.insert(selected.end(), {b, k, i});
      }
    }
  }
  const int64_t n = static_cast<int64_t>(selected.size() / 3);
  Tensor& y = ctx.output(0, DType::kInt64, {n, 3});
  std::copy(selected.begin(), selected.end(), y.as<int64_t>());
}

// ---- RoiAlign ----

// Where one sample reads the feature map: four in-plane offsets and their
// bilinear weights (all zero for a sample outside the map).
template <typename T>
struct Sample {
  // The defaults keep an outside sample readable: offset 0 exists in any non-empty plane, so the
  // pooling loops can read all four positions without a branch.
  int64_t pos[4] = {0, 0, 0, 0};
  T w[4] = {0, 0, 0, 0};
};

// Turns a fractional position into four offsets and weights that do not depend on the channel.
// Inside the map the weights add up to 1.
template <typename T>
Sample<T> bilinear_sample(T y, T x, int64_t height, int64_t width) {
  Sample<T> s;
  // Positions up to one element beyond the first row or column, and up to height or width at the
  // far end, still count and are moved to the edge below. Anything farther, and NaN through the
  // negation, yields the all-zero sample.
  if (!(y >= T(-1) && y <= static_cast<T>(height) && x >= T(-1) &&
        x <= static_cast<T>(width))) {
    return s;
  }
  // This has to precede the casts: truncation would turn -0.4 into index 0 but leave a fraction of
  // -0.4, giving a negative weight.
  if (y <= 0) y = 0;
  if (x <= 0) x = 0;
  int64_t y0 = static_cast<int64_t>(y), x0 = static_cast<int64_t>(x);
  int64_t y1 = y0 + 1, x1 = x0 + 1;
  // At the last row there is no row below to read, so both indices become height - 1 and the
  // fraction becomes 0. With height 4, y = 3.6 reads row 3 alone, while y = 2.25 blends rows 2 and
  // 3 with ly = 0.25.
  if (y0 >= height - 1) {
    y0 = y1 = height - 1;
    y = static_cast<T>(y0);
  }
  if (x0 >= width - 1) {
    x0 = x1 = width - 1;
    x = static_cast<T>(x0);
  }
  // For ly = 0.25 and lx = 0.5 the weights are 0.375, 0.375, 0.125 and 0.125, in the order top
  // left, top right, bottom left, bottom right.
  const T ly = y - static_cast<T>(y0), lx = x - static_cast<T>(x0);
  const T hy = 1 - ly, hx = 1 - lx;
  s.pos[0] = y0 * width + x0;
  s.pos[1] = y0 * width + x1;
  s.pos[2] = y1 * width + x0;
  s.pos[3] = y1 * width + x1;
  s.w[0] = hy * hx;
  s.w[1] = hy * lx;
  s.w[2] = ly * hx;
  s.w[3] = ly * lx;
  return s;
}

// Samples per bin along one axis: sampling_ratio, or enough to space them
// at most one element apart.
int64_t grid_size(const Node& node, int64_t ratio, double extent) {
  // A positive ratio is used as it stands, whatever the size of the region.
  if (ratio > 0) return ratio;
  const double n = std::ceil(extent);
  // Caps the adaptive count at 1048576 samples per axis of a bin, and refuses NaN as well.
  if (!(n <= 1 << 20)) {
    fail(node, "a region spans " + std::to_string(extent) +
                   " elements per bin, too many to sample");
  }
  // A reversed or empty region can have an extent of 0 or less; it still gets one sample, so the
  // average never divides by 0. An extent of 2.3 gives 3 samples.
  return std::max<int64_t>(1, static_cast<int64_t>(n));
}

// For each region, works out all sample positions and weights once, then applies them to each
// channel. T is the element type of both X and rois.
template <typename T>
void roi_align_typed(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = *ctx.input(0);
  const Tensor& rois = *ctx.input(1);
  const Tensor& indices = *ctx.input(2);
  check_rank(node, x, 4, "X");
  check_rank(node, rois, 2, "rois");
  const int64_t regions = rois.shape[0];
  if (rois.shape[1] != 4 || indices.shape != Shape{regions}) {
    fail(node, "rois of shape " + shape_text(rois.shape) +
                   " and batch_indices of shape " + shape_text(indices.shape) +
                   " do not describe the same regions");
  }
  // Both tensors are read through as<T>() below, so a mixed pair has to be refused here.
  if (rois.dtype != x.dtype) {
    fail(node, "rois are " + std::string(dtype_name(rois.dtype)) +
                   " but X is " + std::string(dtype_name(x.dtype)));
  }
  const std::vector<int64_t> batch = int_values(node, indices, "batch_indices");
  const int64_t channels = x.shape[1], height = x.shape[2], width = x.shape[3];
  // Sampling needs at least one element: the edge clamp would otherwise produce index -1, and even
  // an all-zero sample reads offset 0.
  if (regions > 0 && (height == 0 || width == 0)) {
    fail(node, "X of shape " + shape_text(x.shape) + " has no elements to sample");
  }
  const int64_t out_h = node.i("output_height", 1);
  const int64_t out_w = node.i("output_width", 1);
  if (out_h <= 0 || out_w <= 0) {
    fail(node, "output size " + std::to_string(out_h) + " × " +
                   std::to_string(out_w) + " is not positive");
  }
  const int64_t ratio = node.i("sampling_ratio", 0);
  if (ratio < 0) {
    fail(node, "sampling_ratio " + std::to_string(ratio) + " is negative");
  }
  const T scale = static_cast<T>(node.f("spatial_scale", 1.0f));
  // Before opset 16 the attribute is not consulted and no half-pixel shift is made. The flag
  // governs two things below: the 0.5 offset and whether small regions are widened.
  const bool half_pixel =
      node.opset >= 16 &&
      node.s("coordinate_transformation_mode", "half_pixel") == "half_pixel";
  const bool max_mode = node.s("mode", "avg") == "max";
  const T offset = half_pixel ? T(0.5) : T(0);

  Tensor& y = ctx.output(0, x.dtype, {regions, channels, out_h, out_w});
  const T* px = x.as<T>();
  const T* pr = rois.as<T>();
  T* py = y.as<T>();
  const int64_t plane = height * width, bins = out_h * out_w;
  std::vector<Sample<T>> samples;
  for (int64_t r = 0; r < regions; ++r) {
    // Checked before the index enters any address calculation; negative indices are refused, not
    // counted from the end.
    if (batch[r] < 0 || batch[r] >= x.shape[0]) {
      fail(node, "batch index " + std::to_string(batch[r]) + " of region " +
                     std::to_string(r) + " is outside X's batch of " +
                     std::to_string(x.shape[0]));
    }
    const T* roi = pr + r * 4;
    // Regions are stored as x1, y1, x2, y2, so even entries belong to the width. With scale 0.25
    // and a shift of 0.5, x from 4 to 20 becomes 0.5 to 4.5; the shift cancels out of the extent,
    // which is 4.
    const T start_w = roi[0] * scale - offset, start_h = roi[1] * scale - offset;
    const T end_w = roi[2] * scale - offset, end_h = roi[3] * scale - offset;
    T roi_w = end_w - start_w, roi_h = end_h - start_h;
    // Without the half-pixel shift each region covers at least one element per axis, which also
    // replaces a negative extent by 1. In half-pixel mode the extents are left as computed.
    if (!half_pixel) {
      roi_w = std::max(roi_w, T(1));
      roi_h = std::max(roi_h, T(1));
    }
    const T bin_h = roi_h / static_cast<T>(out_h);
    const T bin_w = roi_w / static_cast<T>(out_w);
    const int64_t grid_h = grid_size(node, ratio, bin_h);
    const int64_t grid_w = grid_size(node, ratio, bin_w);
    const int64_t per_bin = grid_h * grid_w;
    // clear() keeps the capacity, so later regions can reuse the allocation.
    samples.clear();
    samples.reserve(static_cast<size_t>(bins * per_bin));
    for (int64_t ph = 0; ph < out_h; ++ph) {
      for (int64_t pw = 0; pw < out_w; ++pw) {
        for (int64_t iy = 0; iy < grid_h; ++iy) {
          // Samples sit at the centres of equal cells within the bin. Along x, a start of 0.5, an
          // extent of 4 and two bins give bin_w = 2 and, when adaptive, grid_w = 2: the first bin
          // samples 1.0 and 2.0, the second 3.0 and 4.0.
          const T yy = start_h + static_cast<T>(ph) * bin_h +
                       (static_cast<T>(iy) + T(0.5)) * bin_h /
                           static_cast<T>(grid_h);
          for (int64_t ix = 0; ix < grid_w; ++ix) {
            const T xx = start_w + static_cast<T>(pw) * bin_w +
                         (static_cast<T>(ix) + T(0.5)) * bin_w /
                             static_cast<T>(grid_w);
            samples.push_back(bilinear_sample(yy, xx, height, width));
          }
        }
      }
    }
    for (int64_t c = 0; c < channels; ++c) {
      const T* in = px + (batch[r] * channels + c) * plane;
      T* out = py + (r * channels + c) * bins;
      for (int64_t bin = 0; bin < bins; ++bin) {
        // Relies on the push order above: bins in row-major order, each with per_bin consecutive
        // samples.
        const Sample<T>* s = samples.data() + bin * per_bin;
        if (max_mode) {
          // Starts from a real term instead of 0, so a bin whose terms are all negative keeps a
          // negative maximum. On a flat map of 10, one sample midway between four elements gives
          // 2.5 here but 10 in average mode.
          T best = s[0].w[0] * in[s[0].pos[0]];
          for (int64_t k = 0; k < per_bin; ++k) {
            for (int j = 0; j < 4; ++j) {
              best = std::max(best, s[k].w[j] * in[s[k].pos[j]]);
            }
          }
          out[bin] = best;
        } else {
          T sum = 0;
          for (int64_t k = 0; k < per_bin; ++k) {
            sum += s[k].w[0] * in[s[k].pos[0]] + s[k].w[1] * in[s[k].pos[1]] +
                   s[k].w[2] * in[s[k].pos[2]] + s[k].w[3] * in[s[k].pos[3]];
          }
          // The divisor counts samples outside the map too, so a region hanging over the edge is
          // pulled towards 0.
          out[bin] = sum / static_cast<T>(per_bin);
        }
      }
    }
  }
}

// X alone picks the instantiation; roi_align_typed() then insists that rois has the same type.
void roi_align(KernelContext& ctx) {
  const Tensor& x = *ctx.input(0);
  if (x.dtype == DType::kFloat64) return roi_align_typed<double>(ctx);
  roi_align_typed<float>(ctx);
}

// Returns the complaint as text instead of calling fail(). The kernel itself treats any mode other
// than "max" as average, so unknown names are caught here only.
std::string check_roi_align(const Node& node, const Graph&) {
  const std::string mode = node.s("mode", "avg");
  if (mode != "avg" && mode != "max") return "mode '" + mode + "' is unknown";
  // Matches the kernel, which reads this attribute only from opset 16 on.
  if (node.opset >= 16) {
    const std::string t =
        node.s("coordinate_transformation_mode", "half_pixel");
    if (t != "half_pixel" && t != "output_half_pixel") {
      return "coordinate_transformation_mode '" + t + "' is unknown";
    }
  }
  return "";
}

// ---- GridSample ----

enum class Padding { kZeros, kBorder, kReflection };
enum class Interp { kBilinear, kNearest, kBicubic };

// Maps [-1, 1] to element positions. With align_corners the ends are the centres of the first and
// last elements, so size 4 gives 0 to 3; otherwise they are the outer edges, giving -0.5 to 3.5.
double unnormalize(double coord, int64_t size, bool align_corners) {
  return align_corners ? (coord + 1) / 2 * static_cast<double>(size - 1)
                       : ((coord + 1) * static_cast<double>(size) - 1) / 2;
}

// Reflects `v` into [low, high] given as twice their values.
double reflect(double v, double twice_low, double twice_high) {
  // A single element with aligned corners has a span of 0, and fmod by 0 would give NaN.
  if (twice_low == twice_high) return 0;
  const double low = twice_low / 2, span = (twice_high - twice_low) / 2;
  // Folding about the low end first leaves only distances to handle; an odd number of whole spans
  // means the direction is reversed. For limits -0.5 and 3.5 the span is 4: v = 4.2 lies 4.7 away,
  // so extra = 0.7, flips = 1 and the result is 4 - 0.7 - 0.5 = 2.8.
  v = std::fabs(v - low);
  const double extra = std::fmod(v, span);
  const double flips = std::floor(v / span);
  return std::fmod(flips, 2) == 0 ? extra + low : span - extra + low;
}

// `v` moved inside [0, size - 1] as `padding` says (kZeros leaves it), then
// limited to a range that floors to int64_t safely: a coordinate beyond it
// lies far outside any input. NaN stays NaN.
double pad_coordinate(double v, int64_t size, Padding padding,
                      bool align_corners) {
  constexpr double kFar = 1e15;
  // Must come first: std::min and std::max, as ordered below, would replace NaN by a finite bound
  // and hide it from the caller.
  if (std::isnan(v)) return v;
  const double last = static_cast<double>(size - 1);
  if (padding == Padding::kReflection) {
    // An infinite coordinate has no reflected position, so it is reported as NaN.
    if (std::isinf(v)) return std::nan("");
    v = align_corners ? reflect(v, 0, 2 * last)
                      : reflect(v, -1, 2 * static_cast<double>(size) - 1);
  }
  // Reflection about the outer edges can still leave up to half an element outside, such as 3.4
  // for size 4, which becomes 3 here.
  if (padding != Padding::kZeros) v = std::min(last, std::max(v, 0.0));
  return std::min(kFar, std::max(v, -kFar));
}

// Kernel weight for a tap at distance t from 0 to 1: it is 1 at t = 0 and 0 at t = 1, so a
// position exactly on an element returns that element.
double cubic_near(double t, double a) {
  return ((a + 2) * t - (a + 3)) * t * t + 1;
}
// Kernel weight for distances from 1 to 2, equal to 0 at both ends, where it meets cubic_near()
// and the region of no influence.
double cubic_far(double t, double a) {
  return ((a * t - 5 * a) * t + 8 * a) * t - 4 * a;
}

// T is the element type of X and of the output, G that of the grid. Coordinates and sums are
// computed in double whatever the two are.
template <typename T, typename G>
void grid_sample_typed(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = *ctx.input(0);
  const Tensor& grid = *ctx.input(1);
  check_rank(node, x, 4, "X");
  check_rank(node, grid, 4, "grid");
  if (grid.shape[0] != x.shape[0] || grid.shape[3] != 2) {
    fail(node, "grid of shape " + shape_text(grid.shape) +
                   " does not fit X of shape " + shape_text(x.shape));
  }
  const std::string mode = node.s("mode", "bilinear");
  const Interp interp = mode == "nearest"   ? Interp::kNearest
                        : mode == "bicubic" ? Interp::kBicubic
                                            : Interp::kBilinear;
  const std::string pad = node.s("padding_mode", "zeros");
  const Padding padding = pad == "border"       ? Padding::kBorder
                          : pad == "reflection" ? Padding::kReflection
                                                : Padding::kZeros;
  const bool align = node.i("align_corners", 0) != 0;
  const int64_t batches = x.shape[0], channels = x.shape[1];
  const int64_t height = x.shape[2], width = x.shape[3];
  const int64_t out_h = grid.shape[1], out_w = grid.shape[2];
  Tensor& y = ctx.output(0, x.dtype, {batches, channels, out_h, out_w});
  const T* px = x.as<T>();
  const G* pg = grid.as<G>();
  T* py = y.as<T>();
  const int64_t plane = height * width, out_plane = out_h * out_w;
  // The value at (row, col) of a plane, 0 outside it.
  const auto at = [&](const T* in, int64_t row, int64_t col) -> double {
    // This test provides the zeros padding. It also covers the neighbour beyond a clamped
    // coordinate: at ix = width - 1 the bilinear tap x0 + 1 is outside, and its weight is 0
    // anyway.
    if (row < 0 || row >= height || col < 0 || col >= width) return 0;
    return static_cast<double>(in[row * width + col]);
  };
  const auto floor_index = [](double v) {
    return static_cast<int64_t>(std::floor(v));
  };
  for (int64_t n = 0; n < batches; ++n) {
    for (int64_t o = 0; o < out_plane; ++o) {
      const G* g = pg + (n * out_plane + o) * 2;
      // The first grid value is x and so scales with the width; the second is y and goes with the
      // height.
      double ix = unnormalize(static_cast<double>(g[0]), width, align);
      double iy = unnormalize(static_cast<double>(g[1]), height, align);
      // Bicubic sampling pads each tap instead; its taps around a far
      // coordinate all lie outside or on the border alike.
      const Padding first =
          interp == Interp::kBicubic ? Padding::kZeros : padding;
      ix = pad_coordinate(ix, width, first, align);
      iy = pad_coordinate(iy, height, first, align);
      // If either coordinate is NaN, all channels at this location become NaN; testing here keeps
      // NaN out of the integer casts below.
      const bool known = !std::isnan(ix) && !std::isnan(iy);
      for (int64_t c = 0; c < channels; ++c) {
        const T* in = px + (n * channels + c) * plane;
        double v = 0;
        if (!known) {
          v = std::nan("");
        } else if (interp == Interp::kNearest) {
          // nearbyint follows the current rounding mode, by default ties to even: 0.5 goes to 0,
          // while 1.5 and 2.5 both go to 2.
          v = at(in, static_cast<int64_t>(std::nearbyint(iy)),
                 static_cast<int64_t>(std::nearbyint(ix)));
        } else if (interp == Interp::kBilinear) {
          // Floor, not truncation, is needed for positions before the first element: ix = -0.3
          // gives x0 = -1 and tx = 0.7, so with zeros padding element 0 counts with weight 0.7 and
          // the value fades out across the edge.
          const int64_t x0 = floor_index(ix), y0 = floor_index(iy);
          const double tx = ix - static_cast<double>(x0);
          const double ty = iy - static_cast<double>(y0);
          v = at(in, y0, x0) * (1 - tx) * (1 - ty) +
              at(in, y0, x0 + 1) * tx * (1 - ty) +
              at(in, y0 + 1, x0) * (1 - tx) * ty +
              at(in, y0 + 1, x0 + 1) * tx * ty;
        } else {
          const int64_t x0 = floor_index(ix), y0 = floor_index(iy);
          const double tx = ix - static_cast<double>(x0);
          const double ty = iy - static_cast<double>(y0);
          constexpr double kA = -0.75;
          // The taps are x0 - 1 to x0 + 2, at distances tx + 1, tx, 1 - tx and 2 - tx. For tx =
          // 0.5 the weights are -0.09375, 0.59375, 0.59375 and -0.09375, which add up to 1.
          const double wx[4] = {cubic_far(tx + 1, kA), cubic_near(tx, kA),
                                cubic_near(1 - tx, kA),
                                cubic_far(2 - tx, kA)};
          const double wy[4] = {cubic_far(ty + 1, kA), cubic_near(ty, kA),
                                cubic_near(1 - ty, kA),
                                cubic_far(2 - ty, kA)};
          for (int64_t i = 0; i < 4; ++i) {
            // Taps are whole numbers and padding keeps them whole, so the casts below lose
            // nothing. With reflection and size 4, tap -1 becomes 0, or 1 when corners are
            // aligned; with zeros padding it stays -1 and at() returns 0.
            const double row = pad_coordinate(
                static_cast<double>(y0 - 1 + i), height, padding, align);
            double line = 0;
            for (int64_t j = 0; j < 4; ++j) {
              const double col = pad_coordinate(
                  static_cast<double>(x0 - 1 + j), width, padding, align);
              line += wx[j] * at(in, static_cast<int64_t>(row),
                                 static_cast<int64_t>(col));
            }
            v += wy[i] * line;
          }
        }
        py[(n * channels + c) * out_plane + o] = static_cast<T>(v);
      }
    }
  }
}

// Chooses among four instantiations, since X and grid may differ in precision.
void grid_sample(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = *ctx.input(0);
  const Tensor& grid = *ctx.input(1);
  const bool x64 = x.dtype == DType::kFloat64;
  if (grid.dtype == DType::kFloat64) {
    return x64 ? grid_sample_typed<double, double>(ctx)
               : grid_sample_typed<float, double>(ctx);
  }
  // The grid's type is tested here because the remaining instantiations read it as float.
  if (grid.dtype != DType::kFloat32) {
    fail(node, "grid is " + std::string(dtype_name(grid.dtype)) +
                   ", not float32 or float64");
  }
  return x64 ? grid_sample_typed<double, float>(ctx)
             : grid_sample_typed<float, float>(ctx);
}

// grid_sample_typed() falls back to bilinear and zeros for names it does not know, so this check
// is what reports them.
std::string check_grid_sample(const Node& node, const Graph&) {
  const std::string mode = node.s("mode", "bilinear");
  if (mode != "bilinear" && mode != "nearest" && mode != "bicubic") {
    return "mode '" + mode + "' is unknown";
  }
  const std::string pad = node.s("padding_mode", "zeros");
  if (pad != "zeros" && pad != "border" && pad != "reflection") {
    return "padding_mode '" + pad + "' is unknown";
  }
  return "";
}

}  // namespace

void register_detection(Registry& r) {
  // Limited to float32 because the kernel reads boxes and scores through as<float>(). There is no
  // check function; center_point_box is validated inside the kernel.
  r.add({.domain = "", .op = "NonMaxSuppression", .since = 10,
         .until = kLatestOpset, .types = {DType::kFloat32},
         .reference = non_max_suppression});
  r.add({.domain = "", .op = "RoiAlign", .since = 10, .until = kLatestOpset,
         .types = kFloatTypes, .check = check_roi_align,
         .reference = roi_align});
  // The range ends at 19 because ONNX opset 20 renamed the modes to linear and cubic and admitted
  // inputs with other numbers of spatial axes, while this kernel takes the older names and 4-D
  // input only.
  r.add({.domain = "", .op = "GridSample", .since = 16, .until = 19,
         .types = kFloatTypes, .check = check_grid_sample,
         .reference = grid_sample});
}

}  // namespace zorv::engine::ops
