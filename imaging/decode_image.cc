// The body of libzorv_image.so: decoding with OpenCV's image codecs.
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <type_traits>

#include "imaging/image_library.h"
#include "imaging/image_size.h"
#include "imaging/jpeg_check.h"

namespace zorv::imaging {
namespace {

// Writes the RGB image of `bgr`, resized to `size` when it differs, into
// a new array; resizing first makes the colour swap work on fewer pixels
// and gives the same values, since both act on each channel alone.
NdArray to_rgb(const cv::Mat& bgr, cv::Size size) {
  NdArray array =
      NdArray::for_overwrite(DType::kUInt8, {size.height, size.width, 3});
  cv::Mat out(size, CV_8UC3, array.bytes().data());
  if (bgr.size() != size) {
    cv::resize(bgr, out, size);
    cv::cvtColor(out, out, cv::COLOR_BGR2RGB);
  } else {
    cv::cvtColor(bgr, out, cv::COLOR_BGR2RGB);
  }
  return array;
}

void decode(const char* path, const ImageSize* resize_to, DecodedImage* out) {
  const std::string name = path;
  if (const auto declared = declared_size_of_file(name)) {
    if (declared->width != 0 &&
        declared->height > kMaxImagePixels / declared->width) {
      out->error = name + ": the image declares " +
                   std::to_string(declared->width) + "x" +
                   std::to_string(declared->height) +
                   " pixels, more than the limit of " +
                   std::to_string(kMaxImagePixels);
      return;
    }
  }
  // OpenCV would decode a damaged JPEG to grey blocks and a line on
  // standard error.
  if (const std::string fault = check_jpeg(name); !fault.empty()) {
    out->error = name + ": damaged JPEG data: " + fault;
    return;
  }
  cv::Mat bgr;
  try {
    bgr = cv::imread(name, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    out->error = name + ": cannot decode the image: " + e.what();
    return;
  }
  if (bgr.empty()) {
    out->error = name + ": not a readable image";
    return;
  }
  const cv::Size size =
      resize_to ? cv::Size(resize_to->width, resize_to->height) : bgr.size();
  out->array = to_rgb(bgr, size);
}

}  // namespace
}  // namespace zorv::imaging

extern "C" __attribute__((visibility("default"))) void zorv_decode_image(
    const char* path, const zorv::imaging::ImageSize* resize_to,
    zorv::imaging::DecodedImage* out) {
  try {
    zorv::imaging::decode(path, resize_to, out);
  } catch (const std::exception& e) {
    out->array.reset();
    out->error = std::string(path) + ": cannot decode the image: " + e.what();
  }
}

// The loader finds the entry by its name; its type must match.
static_assert(std::is_same_v<decltype(&zorv_decode_image),
                             zorv::imaging::DecodeImageFn>);
