// The size an image file declares in its header, read without decoding
// any pixel, so that an image too large to decode safely is refused first.
#ifndef ZORV_IMAGING_IMAGE_SIZE_H_
#define ZORV_IMAGING_IMAGE_SIZE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zorv::imaging {

struct DeclaredSize {
  uint64_t width;
  uint64_t height;
};

// Returns up to `size` bytes of a file from `offset` on; fewer at its end.
using ReadAt = std::function<std::string(uint64_t offset, size_t size)>;

// The width and height in the header of a PNG, JPEG, BMP, WebP, TIFF,
// PNM (P1 to P6) or Sun raster file; nothing for any other format or a
// header that cannot be read.
std::optional<DeclaredSize> declared_size(const ReadAt& read);

// declared_size of the file at `path`; nothing when it cannot be opened or
// read (a folder, say).
std::optional<DeclaredSize> declared_size_of_file(const std::string& path);

}  // namespace zorv::imaging

#endif  // ZORV_IMAGING_IMAGE_SIZE_H_
