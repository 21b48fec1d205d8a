/*
 * Relates tensor shapes to channel-first and channel-last layouts, and loads .npy inputs by those
 * rules. load_npy_input joins the parts: npy_input_axes picks the turn made on loading, the
 * resulting shape is turned back into the model's own layout, and shape_fits compares the two.
 * When they differ, shape_mismatch words the error and suggests a transpose if the opposite layout
 * would have fitted.
 */
#include "common/input_layout.h"

#include <climits>

#include "common/error.h"

namespace zorv {

namespace {

bool is_channels(int64_t d) { return d == 1 || d == 3 || d == 4; }

std::vector<int64_t> permuted(const std::vector<int64_t>& shape,
                              const std::vector<size_t>& axes) {
  std::vector<int64_t> out;
  for (size_t a : axes) out.push_back(shape[a]);
  return out;
}

}  // namespace

// {1, 224, 224, 3} gives true and {1, 3, 224, 224} false. An ambiguous {1, 3, 224, 3} also gives
// false, because axis 1 could be the channels.
bool looks_channel_last(const std::vector<int64_t>& shape) {
  return shape.size() == 4 && is_channels(shape[3]) && !is_channels(shape[1]);
}

std::string layout_of_rank(size_t rank, bool channel_last) {
  if (rank == 4) return std::string(channel_last ? kChannelLast : kChannelFirst);
  if (rank == 5) return "NCDHW";
  // Rank 1 gives "N", rank 2 "NC", rank 3 "NCD" and rank 6 "NCDDDD".
  std::string layout = std::string("NC").substr(0, std::min<size_t>(rank, 2));
  while (layout.size() < rank) layout += 'D';
  return layout;
}

// Without a 'C' the result is the layout's length, one past the last axis, so callers must check
// it before indexing.
size_t channel_axis(std::string_view layout) {
  const size_t axis = layout.find('C');
  return axis == std::string_view::npos ? layout.size() : axis;
}

bool shape_fits(const std::vector<int64_t>& given,
                const std::vector<int64_t>& model) {
  if (given.size() != model.size()) return false;
  for (size_t k = 0; k < given.size(); ++k) {
    // A negative model dimension accepts any size: {-1, 3, 224, 224} takes {8, 3, 224, 224}. Zero
    // is compared like any other size.
    if (model[k] >= 0 && model[k] != given[k]) return false;
  }
  return true;
}

std::vector<int64_t> runtime_shape(const std::vector<int64_t>& shape,
                                   std::string_view layout) {
  if (shape.size() != 4 || layout == kChannelLast) return shape;
  return permuted(shape, {0, 2, 3, 1});
}

std::optional<ImageExtent> image_extent(const std::vector<int64_t>& shape,
                                        std::string_view layout) {
  if (shape.size() < 4) return std::nullopt;
  const bool last = layout == kChannelLast;
  const int64_t height = shape[last ? 1 : 2], width = shape[last ? 2 : 3];
  // Free (negative) and zero sizes have no extent, and the upper bound keeps the casts to int
  // below lossless.
  if (height <= 0 || width <= 0 || height > INT_MAX || width > INT_MAX) {
    return std::nullopt;
  }
  return ImageExtent{static_cast<int>(height), static_cast<int>(width)};
}

std::string shape_mismatch(const std::vector<int64_t>& given,
                           const std::vector<int64_t>& expected,
                           std::string_view expected_layout,
                           std::string_view convention) {
  std::string text = "shape " + shape_text(given) + " does not fit " +
                     shape_text(expected);
  if (!expected_layout.empty()) text += " (" + std::string(expected_layout) + ")";
  text += ", " + std::string(convention);
  if (given.size() != 4 || expected.size() != 4) return text;
  const bool want_last = expected_layout == kChannelLast;
  // Axes that turn `given` into the other layout.
  const std::vector<size_t> axes = want_last ? std::vector<size_t>{0, 2, 3, 1}
                                             : std::vector<size_t>{0, 3, 1, 2};
  // Given {1, 224, 224, 3} where {1, 3, 224, 224} is expected, axes {0, 3, 1, 2} make the shapes
  // fit, so the hint names those axes. If turning does not help, no hint is added.
  if (!shape_fits(permuted(given, axes), expected)) return text;
  text += want_last ? "; it looks channel-first (NCHW)"
                    : "; it looks channel-last (NHWC)";
  return text + ": transpose it with axes (0, " + std::to_string(axes[1]) +
         ", " + std::to_string(axes[2]) + ", " + std::to_string(axes[3]) + ")";
}

NpyAxes npy_input_axes(std::string_view layout) {
  const bool turn = layout != kChannelLast;
  // Captures the flag rather than `layout`, so the returned function does not depend on the viewed
  // text staying alive.
  return [turn](size_t ndim) {
    return turn && ndim == 4 ? std::vector<size_t>{0, 2, 3, 1}
                             : std::vector<size_t>{};
  };
}

NdArray load_npy_input(const std::filesystem::path& file,
                       const std::string& name,
                       const std::vector<int64_t>& shape,
                       std::string_view layout) {
  NdArray array = load_npy(file, npy_input_axes(layout));
  // A uint8 array of height x width x 3 is accepted for a 4-D input without a shape check, and is
  // returned still 3-D.
  const bool image = shape.size() == 4 && array.ndim() == 3 &&
                     array.dtype() == DType::kUInt8 && array.shape()[2] == 3;
  std::vector<int64_t> stored = array.shape();
  if (layout != kChannelLast && stored.size() == 4) {
    // Undoes the turn made on loading: a {1, 3, 224, 224} file is held as {1, 224, 224, 3} and
    // compared as {1, 3, 224, 224}, so the error also shows the shape as the file has it.
    stored = permuted(stored, {0, 3, 1, 2});
  }
  if (image || shape_fits(stored, shape)) return array;
  throw Error(file.string() + ": input '" + name + "': " +
              shape_mismatch(stored, shape,
                             shape.size() == 4 ? layout : std::string_view(),
                             "the model's input in its own layout, which .npy "
                             "files hold"));
}

}  // namespace zorv
