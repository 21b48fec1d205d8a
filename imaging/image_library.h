// The entry of libzorv_image.so, between decode_image and the library that
// it opens on demand. Both sides are built from this tree together.
#ifndef ZORV_IMAGING_IMAGE_LIBRARY_H_
#define ZORV_IMAGING_IMAGE_LIBRARY_H_

#include "imaging/image_decoder.h"

namespace zorv::imaging {

// Does what decode_image does, writing the outcome to `*out`; `resize_to`
// may be null. Never throws.
using DecodeImageFn = void (*)(const char* path, const ImageSize* resize_to,
                               DecodedImage* out);

inline constexpr const char* kDecodeImageSymbol = "zorv_decode_image";

}  // namespace zorv::imaging

#endif  // ZORV_IMAGING_IMAGE_LIBRARY_H_
