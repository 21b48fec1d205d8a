#include "imaging/image_decoder.h"

#include <filesystem>

#include "common/error.h"
#include "common/shared_library.h"
#include "imaging/image_library.h"

namespace zorv::imaging {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLibrary = "libzorv_image.so";

// The decoder of the first of these that exists, or, when none does, the
// first one's error: the library beside the object holding this code, then
// zorv/api seen from a program's bin/ folder, then zorv/api seen from the
// Python package's lib/python3/dist-packages/zorv folder.
DecodeImageFn open_library() {
  const fs::path folder =
      folder_of(reinterpret_cast<const void*>(&decode_image));
  const fs::path candidates[] = {
      folder / kLibrary,
      folder.parent_path() / "zorv" / "api" / kLibrary,
      folder.parent_path().parent_path().parent_path().parent_path() /
          "zorv" / "api" / kLibrary};
  const fs::path* file = &candidates[0];
  for (const fs::path& candidate : candidates) {
    if (fs::exists(candidate)) {
      file = &candidate;
      break;
    }
  }
  return reinterpret_cast<DecodeImageFn>(
      library_symbol(*file, kDecodeImageSymbol));
}

}  // namespace

DecodedImage decode_image(const std::string& path,
                          std::optional<ImageSize> resize_to) {
  // Opened once per process; a failure is retried on the next call.
  DecodedImage result;
  if (resize_to &&
      (resize_to->height <= 0 || resize_to->width <= 0 ||
       static_cast<uint64_t>(resize_to->height) >
           kMaxImagePixels / static_cast<uint64_t>(resize_to->width))) {
    result.error = path + ": cannot resize the image to " +
                   std::to_string(resize_to->height) + "x" +
                   std::to_string(resize_to->width) +
                   " pixels: not a size, or more than the limit of " +
                   std::to_string(kMaxImagePixels);
    return result;
  }
  static const DecodeImageFn decode = open_library();
  decode(path.c_str(), resize_to ? &*resize_to : nullptr, &result);
  return result;
}

NdArray load_image(const std::filesystem::path& path, int height, int width) {
  DecodedImage image =
      decode_image(path.string(), ImageSize{.height = height, .width = width});
  if (!image.array) throw Error(image.error);
  return std::move(*image.array);
}

}  // namespace zorv::imaging
