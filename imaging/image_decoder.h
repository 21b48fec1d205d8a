// decode_image: reads an image file as an H x W x 3 uint8 array in RGB
// order, the form runtimes take images in.
//
// The decoder (OpenCV's image codecs) lives in libzorv_image.so, opened on
// the first call, so that a program that never decodes an image never loads
// the codecs and the many libraries behind them. The first of these that
// exists is opened: the library beside the library or program that holds
// this function, in ../zorv/api from there (a program in bin/ of the build
// or install tree), in ../../../../zorv/api (the Python package's extension
// in lib/python3/dist-packages/zorv).
#ifndef ZORV_IMAGING_IMAGE_DECODER_H_
#define ZORV_IMAGING_IMAGE_DECODER_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/nd_array.h"

namespace zorv::imaging {

// Images whose header declares more pixels (width x height) than this are
// refused before any pixel is decoded: 2^27, about 134 million pixels, a
// 384 MiB RGB array.
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 27;

// Height and width, in pixels.
struct ImageSize {
  int height;
  int width;
};

// An image decoded, or the reason there is none.
struct DecodedImage {
  std::optional<NdArray> array;  // uint8, shape (height, width, 3), RGB
  std::string error;             // set when `array` is empty
};

// Decodes the file at `path` in OpenCV's default colour mode, turns it from
// BGR to RGB order and, when `resize_to` is given and differs from the
// image's size, resizes it bilinearly to that size. An image that cannot be
// decoded (missing, unreadable, not an image, damaged, or declaring more
// than kMaxImagePixels pixels), or a `resize_to` that is not a size or
// holds more than kMaxImagePixels pixels (checked before anything is read),
// gives no array and an error naming the file; it is never thrown. A JPEG
// counts as damaged at libjpeg's first warning (truncated or corrupt data),
// which is never printed. Throws zorv::Error naming the library when
// libzorv_image.so cannot be opened.
DecodedImage decode_image(const std::string& path,
                          std::optional<ImageSize> resize_to);

// The image at `path` decoded and resized to `height` x `width` as
// decode_image does. Throws zorv::Error with decode_image's error when it
// cannot be decoded.
NdArray load_image(const std::filesystem::path& path, int height, int width);

}  // namespace zorv::imaging

#endif  // ZORV_IMAGING_IMAGE_DECODER_H_
