/*
 * Checks decode_image against OpenCV. The tests write bytes to a scoped temporary folder, decode
 * the file and compare the array with one that OpenCV's own reading, colour conversion and
 * resizing give for the same pixels. The failure test runs a table of forged or cut byte strings,
 * and expects no array and an error that starts with the file's path. The helpers build those
 * bytes in memory, so no image files need to be kept beside the tests.
 */
#include "imaging/image_decoder.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "common/scoped_temp_dir.h"
#include "imaging/test_images.h"

namespace zorv::imaging {
namespace {

TEST(DecodeImageTest, MatchesConversionThenResize) {
  ScopedTempDir tmp;
  const std::string file = (tmp.path() / "x.png").string();
  const cv::Mat bgr = noise_image(64, 48);
  cv::imwrite(file, bgr);
  cv::Mat rgb, resized;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  // cv::Size takes the width first and ImageSize the height first, so Size(20, 30) here and
  // ImageSize{30, 20} below both mean 30 rows of 20 columns.
  cv::resize(rgb, resized, cv::Size(20, 30));

  const DecodedImage same = decode_image(file, std::nullopt);
  ASSERT_TRUE(same.array.has_value()) << same.error;
  EXPECT_EQ(*same.array, as_array(rgb));
  // Asking for the image's own 48 rows and 64 columns must give the same bytes as asking for no
  // size.
  const DecodedImage exact = decode_image(file, ImageSize{48, 64});
  ASSERT_TRUE(exact.array.has_value()) << exact.error;
  EXPECT_EQ(*exact.array, as_array(rgb));
  const DecodedImage smaller = decode_image(file, ImageSize{30, 20});
  ASSERT_TRUE(smaller.array.has_value()) << smaller.error;
  EXPECT_EQ(*smaller.array, as_array(resized));
}

// CRC-32 as PNG uses it: bits taken lowest first, the register starting at all ones and inverted
// at the end.
uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xffffffffu;
  for (char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
  }
  return ~crc;
}

// PNG bytes whose header declares `width` x `height` (with a valid
// checksum), followed by the chunks of a real 1x1 image.
std::string forged_png(uint32_t width, uint32_t height) {
  std::vector<uchar> real;
  cv::imencode(".png", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(7)), real);
  std::string bytes(real.begin(), real.end());
  // Both numbers go in most significant byte first: 20000 is 0x4E20, so its four bytes are 00 00
  // 4E 20.
  for (int i = 0; i < 4; ++i) {
    bytes[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    bytes[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  // The checksum covers the four-byte chunk type at 12 and the 13 bytes of header data after it,
  // 17 in all, and is stored right behind them at 29. It has to be computed after the size is
  // patched in.
  const uint32_t crc = crc32(std::string_view(bytes).substr(12, 17));
  for (int i = 0; i < 4; ++i) {
    bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  }
  return bytes;
}

// The bytes of `bgr` encoded in the format of `extension`.
std::string encoded(const std::string& extension, const cv::Mat& bgr) {
  std::vector<uchar> bytes;
  cv::imencode(extension, bgr, bytes);
  return std::string(bytes.begin(), bytes.end());
}

TEST(DecodeImageTest, SoundJpegDecodesAsOpenCvDecodesIt) {
  ScopedTempDir tmp;
  const std::string file =
      tmp.write("x.jpg", encoded(".jpg", noise_image(40, 24))).string();
  cv::Mat rgb;
  cv::cvtColor(cv::imread(file, cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
  const DecodedImage image = decode_image(file, std::nullopt);
  ASSERT_TRUE(image.array.has_value()) << image.error;
  EXPECT_EQ(*image.array, as_array(rgb));
}

TEST(DecodeImageTest, UndecodableImagesGiveAnErrorNamingTheFile) {
  ScopedTempDir tmp;
  const std::string jpeg = encoded(".jpg", noise_image(64, 64));
  // An end-of-image marker in the middle of the compressed data.
  std::string corrupt_jpeg = jpeg;
  // Two bytes are overwritten, not inserted, so the length stays the same and compressed data
  // still follows the marker.
  corrupt_jpeg.replace(jpeg.size() / 2, 2, "\xFF\xD9");
  const std::string png = encoded(".png", noise_image(64, 64));
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
    ImageSize resize_to = {4, 4};
  } cases[] = {
      {"bomb.png", forged_png(20000, 20000),
       "the image declares 20000x20000 pixels, more than the limit of "
       "134217728"},
      // Within the pixel limit but past OpenCV's own height limit, which
      // OpenCV reports with an exception.
      {"tall.ppm", "P6 1 2097152 255\n", "cannot decode the image"},
      {"text.png", "not an image", "not a readable image"},
      // A small image resized to a model input of 20000x20000.
      {"small.png", forged_png(4, 4),
       "cannot resize the image to 20000x20000 pixels: not a size, or more "
       "than the limit of 134217728",
       {20000, 20000}},
      {"zero.png", forged_png(4, 4),
       "cannot resize the image to 0x4 pixels", {0, 4}},
      {"truncated.jpg", jpeg.substr(0, jpeg.size() / 2),
       "damaged JPEG data: Premature end of JPEG file"},
      {"corrupt.jpg", corrupt_jpeg,
       "damaged JPEG data: Corrupt JPEG data: premature end of data segment"},
      {"truncated.png", png.substr(0, png.size() / 2), "not a readable image"},
  };
  for (const Case& c : cases) {
    const std::string file = tmp.write(c.name, c.bytes).string();
    const DecodedImage image = decode_image(file, c.resize_to);
    EXPECT_FALSE(image.array.has_value()) << c.name;
    // Comparing a prefix leaves room for further detail after the listed text.
    EXPECT_TRUE(image.error.starts_with(file + ": " + c.error)) << image.error;
  }
  const std::string missing = (tmp.path() / "missing.png").string();
  EXPECT_EQ(decode_image(missing, std::nullopt).error,
            missing + ": not a readable image");
}

}  // namespace
}  // namespace zorv::imaging
