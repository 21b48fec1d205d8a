// The layout of a model input and what follows from it. A 4-D input is
// channel-first ("NCHW") or channel-last ("NHWC"); any other rank has one
// letter per axis ("N", "NC", "NCD", "NCDHW", ...). Arrays handed to the
// runtime come in its convention, 4-D channel-last; arrays in .npy files
// come in the model's own layout; an image is resized to the input's height
// and width wherever its layout puts them.
#ifndef ZORV_COMMON_INPUT_LAYOUT_H_
#define ZORV_COMMON_INPUT_LAYOUT_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/nd_array.h"
#include "common/npy.h"

namespace zorv {

inline constexpr std::string_view kChannelFirst = "NCHW";
inline constexpr std::string_view kChannelLast = "NHWC";

// True when an input of `shape` is channel-last by its shape alone: it is
// 4-D and its last dimension is 1, 3 or 4 while its second is not.
bool looks_channel_last(const std::vector<int64_t>& shape);

// The layout name of a tensor of `rank` axes: "NHWC" for 4-D when
// `channel_last`, "NCHW" for other 4-D, "NCDHW" for 5-D, otherwise "N",
// "C" and one "D" per further axis.
std::string layout_of_rank(size_t rank, bool channel_last = false);

// The axis holding the channels in `layout`; `layout.size()` when none.
size_t channel_axis(std::string_view layout);

// True when `given` has the rank of `model` and matches each of its fixed
// (non-negative) dimensions; an open dimension takes any size.
bool shape_fits(const std::vector<int64_t>& given,
                const std::vector<int64_t>& model);

// The shape of a model input of `shape` and `layout` in the runtime's
// convention: a channel-first 4-D shape turned channel-last, any other as
// it is.
std::vector<int64_t> runtime_shape(const std::vector<int64_t>& shape,
                                   std::string_view layout);

// Height and width of an image for an input of `shape` and `layout`:
// dimensions 1 and 2 of a channel-last input, 2 and 3 of any other;
// std::nullopt when it has fewer than 4 dimensions or either is open
// (negative) or beyond what an image can be.
struct ImageExtent {
  int height;
  int width;
};
std::optional<ImageExtent> image_extent(const std::vector<int64_t>& shape,
                                        std::string_view layout);

// Why an array of shape `given` does not fit `expected`, both in the
// convention `convention` describes (such as "the runtime's convention:
// 4-D arrays channel-last"), `expected_layout` naming the axes of
// `expected`. When `given` fits once its axes are turned the other way
// round, adds a hint saying so and how to turn it:
//   shape [1, 3, 4, 4] does not fit [1, 4, 4, 3] (NHWC), the model's input
//   in the runtime's convention: 4-D arrays channel-last; it looks
//   channel-first (NCHW): transpose it with axes (0, 2, 3, 1)
std::string shape_mismatch(const std::vector<int64_t>& given,
                           const std::vector<int64_t>& expected,
                           std::string_view expected_layout,
                           std::string_view convention);

// The permutation load_npy applies to an input array stored in `layout`
// to bring it into the runtime's convention: a 4-D array turned from
// channel-first to channel-last (axes 0, 2, 3, 1) unless `layout` is
// channel-last; any other array as stored.
NpyAxes npy_input_axes(std::string_view layout);

// Reads the .npy file holding input `name` of `shape` in `layout` and
// returns it in the runtime's convention (npy_input_axes). Throws
// zorv::Error starting with the file's name, naming the input and quoting
// shape_mismatch, when the stored shape does not fit `shape` (a 3-D uint8
// array of 3 channels for a 4-D input passes: an image), and load_npy's
// errors.
NdArray load_npy_input(const std::filesystem::path& file,
                       const std::string& name,
                       const std::vector<int64_t>& shape,
                       std::string_view layout);

}  // namespace zorv

#endif  // ZORV_COMMON_INPUT_LAYOUT_H_
