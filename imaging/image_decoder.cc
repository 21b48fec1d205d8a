#include "imaging/image_decoder.h"

#include <dlfcn.h>

#include <filesystem>

#include "common/error.h"
#include "imaging/image_library.h"

namespace zorv::imaging {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLibrary = "libzorv_image.so";

// Folders where the library may lie: beside the object holding this code,
// then zorv/api seen from a program's bin/ folder, then zorv/api seen from
// the Python package's lib/python3/dist-packages/zorv folder.
std::vector<fs::path> candidates() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&decode_image), &info) == 0 ||
      info.dli_fname == nullptr) {
    throw Error(std::string("cannot find the folder of ") + kLibrary +
                ": the decoder's own location is unknown");
  }
  const fs::path folder = fs::absolute(info.dli_fname).parent_path();
  const fs::path root_api = folder.parent_path() / "zorv" / "api";
  const fs::path package_api =
      folder.parent_path().parent_path().parent_path().parent_path() /
      "zorv" / "api";
  return {folder / kLibrary, root_api / kLibrary, package_api / kLibrary};
}

DecodeImageFn open_library() {
  std::string reasons;
  for (const fs::path& file : candidates()) {
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      if (fs::exists(file)) reasons += std::string("; ") + ::dlerror();
      continue;
    }
    void* entry = ::dlsym(handle, kDecodeImageSymbol);
    if (entry == nullptr) {
      throw Error(file.string() + ": no entry " + kDecodeImageSymbol);
    }
    return reinterpret_cast<DecodeImageFn>(entry);
  }
  throw Error("cannot open " + candidates().front().string() + reasons);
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
