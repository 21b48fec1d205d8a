// Images for tests that compare a decoder's arrays with OpenCV's own.
#ifndef ZORV_IMAGING_TEST_IMAGES_H_
#define ZORV_IMAGING_TEST_IMAGES_H_

#include <cstring>
#include <opencv2/core.hpp>

#include "common/nd_array.h"

namespace zorv::imaging {

// A width x height 3-channel image of uniform random bytes.
inline cv::Mat noise_image(int width, int height) {
  cv::Mat bgr(height, width, CV_8UC3);
  cv::randu(bgr, cv::Scalar::all(0), cv::Scalar::all(256));
  return bgr;
}

// The continuous 3-channel image `rgb` as an H x W x 3 uint8 array.
inline NdArray as_array(const cv::Mat& rgb) {
  NdArray a(DType::kUInt8, {rgb.rows, rgb.cols, 3});
  std::memcpy(a.bytes().data(), rgb.data, a.bytes().size());
  return a;
}

}  // namespace zorv::imaging

#endif  // ZORV_IMAGING_TEST_IMAGES_H_
