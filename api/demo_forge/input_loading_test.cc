#include <gtest/gtest.h>

#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "api/demo_forge/internal.h"
#include "api/demo_forge/test_util.h"
#include "common/error.h"
#include "common/npy.h"
#include "imaging/test_images.h"

namespace zorv::api::demo_forge {
namespace {

namespace fs = std::filesystem;
using imaging::as_array;
using imaging::noise_image;

// Names are listed by idx and not by mapping order. "ignored" drops out because its is_output is
// the integer 1 and not a boolean. "old_prob" and "prob" both claim output 0, and the later entry
// replaces the earlier.
TEST(GetMetaInfoTest, OrdersByPosition) {
  RecordingZORVBase base;
  base.meta =
      ConfigMap{{"dataset", nullptr},
                {"attrs", ConfigMap{{"second", tensor(false, 1, {1, 3, 8, 8})},
                                    {"boxes", tensor(true, 1)},
                                    {"first", tensor(false, 0, {1, 3, 4, 4})},
                                    {"ignored", tensor(1, 0, {9})},
                                    {"old_prob", tensor(true, 0)},
                                    {"prob", tensor(true, 0)}}}};
  const MetaInfo info = _get_meta_info(base);
  EXPECT_EQ(info.inputs_shape, (List{List{1, 3, 4, 4}, List{1, 3, 8, 8}}));
  EXPECT_EQ(info.outputs_name, (std::vector<std::string>{"prob", "boxes"}));
}

// In turn: no is_output, no idx, a gap in the positions and no shape. In the third, two inputs sit
// at 0 and 2, so the walk over positions 0 and 1 finds nothing at 1.
TEST(GetMetaInfoTest, IncompleteDescriptionsThrow) {
  const ConfigMap cases[] = {
      ConfigMap{{"a", ConfigMap{{"idx", 0}}}},
      ConfigMap{{"a", ConfigMap{{"is_output", false}}}},
      ConfigMap{{"a", tensor(false, 0)}, {"b", tensor(false, 2)}},
      ConfigMap{{"a", ConfigMap{{"is_output", false}, {"idx", 0}}}},
  };
  for (const ConfigMap& attrs : cases) {
    RecordingZORVBase base;
    base.meta = ConfigMap{{"attrs", attrs}};
    EXPECT_THROW(_get_meta_info(base), MissingKeyError) << text_form(attrs);
  }
}

// Each element's value is its own flat index, so an element moved to the wrong place shows up as a
// wrong number.
NdArray iota_floats(std::vector<int64_t> shape) {
  NdArray a(DType::kFloat32, shape);
  std::vector<float> v(a.size());
  std::iota(v.begin(), v.end(), 0.0f);
  return NdArray::from<float>(shape, v);
}

TEST(LoadInputAsArrayTest, ArraysTurnChannelLast) {
  ScopedTempDir tmp;
  const NdArray nchw = iota_floats({1, 3, 2, 4});
  const NdArray chw = iota_floats({3, 2, 4});
  save_npy(tmp.path() / "four.npy", nchw);
  // The name has no dot, yet it counts as an array because only the last three letters are
  // compared.
  save_npy(tmp.path() / "input_npy", chw);
  zorv_log::RecordingLogger log;
  const auto arrays = _load_input_as_array(
      {(tmp.path() / "four.npy").string(), (tmp.path() / "input_npy").string()},
      {}, log);
  ASSERT_TRUE(arrays.has_value());
  ASSERT_EQ(arrays->size(), 2u);
  const NdArray& nhwc = (*arrays)[0];
  EXPECT_EQ(nhwc.shape(), (std::vector<int64_t>{1, 2, 4, 3}));
  for (size_t c = 0; c < 3; ++c) {
    for (size_t h = 0; h < 2; ++h) {
      for (size_t w = 0; w < 4; ++w) {
        // Both sides address the same element in different orders. For c=1, h=1, w=2 the left
        // index is (1*4+2)*3+1 = 19 and the right one is (1*2+1)*4+2 = 14.
        EXPECT_EQ(nhwc.at<float>((h * 4 + w) * 3 + c),
                  nchw.at<float>((c * 2 + h) * 4 + w));
      }
    }
  }
  // Three dimensions have no batch axis to go by, so the array stays as stored.
  EXPECT_EQ((*arrays)[1], chw);
  EXPECT_TRUE(log.reports.empty());
}

TEST(LoadInputAsArrayTest, ImagesMatchOpenCV) {
  ScopedTempDir tmp;
  const fs::path big = tmp.path() / "big.png";
  const fs::path exact = tmp.path() / "exact.png";
  const cv::Mat big_bgr = noise_image(640, 480);
  const cv::Mat exact_bgr = noise_image(224, 224);
  cv::imwrite(big.string(), big_bgr);
  cv::imwrite(exact.string(), exact_bgr);

  cv::Mat big_rgb, big_resized, exact_rgb;
  // OpenCV reads and writes colours as BGR while the loader returns RGB, so the expected image is
  // converted first and then resized.
  cv::cvtColor(big_bgr, big_rgb, cv::COLOR_BGR2RGB);
  cv::resize(big_rgb, big_resized, cv::Size(224, 224));
  cv::cvtColor(exact_bgr, exact_rgb, cv::COLOR_BGR2RGB);

  zorv_log::RecordingLogger log;
  const List shape = {1, 3, 224, 224};
  const auto arrays =
      _load_input_as_array({big.string(), exact.string()}, {shape, shape}, log);
  ASSERT_TRUE(arrays.has_value());
  // An image comes back as height, width, channels, without the leading batch dimension of the
  // wanted shape.
  EXPECT_EQ((*arrays)[0].shape(), (std::vector<int64_t>{224, 224, 3}));
  EXPECT_EQ((*arrays)[0], as_array(big_resized));
  // Already the wanted size, so its pixels must come through unchanged apart from the channel
  // order.
  EXPECT_EQ((*arrays)[1], as_array(exact_rgb));
}

// A channel-last input ([1, 6, 5, 3]) keeps its arrays as stored and has
// its images resized to 6 x 5.
TEST(LoadInputAsArrayTest, ChannelLastInputsKeepArraysAndSizeImages) {
  ScopedTempDir tmp;
  const NdArray nhwc = iota_floats({1, 6, 5, 3});
  save_npy(tmp.path() / "nhwc.npy", nhwc);
  const fs::path image = tmp.path() / "image.png";
  const cv::Mat bgr = noise_image(40, 30);
  cv::imwrite(image.string(), bgr);
  cv::Mat rgb, resized;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  // cv::Size takes width before height, so this is 6 high and 5 wide, as elements 1 and 2 of the
  // shape ask.
  cv::resize(rgb, resized, cv::Size(5, 6));

  zorv_log::RecordingLogger log;
  const List shape = {1, 6, 5, 3};
  const auto arrays = _load_input_as_array(
      {(tmp.path() / "nhwc.npy").string(), image.string()}, {shape, shape}, log);
  ASSERT_TRUE(arrays.has_value());
  // Without the shape's layout this four-dimensional array would have been turned, as in the
  // channel-first test.
  EXPECT_EQ((*arrays)[0], nhwc);
  EXPECT_EQ((*arrays)[1], as_array(resized));
}

TEST(LoadInputAsArrayTest, UndecodableImageStopsWithAReport) {
  ScopedTempDir tmp;
  const fs::path good = tmp.path() / "good.png";
  cv::imwrite(good.string(), noise_image(4, 4));
  // Would throw if it were read.
  const fs::path later = tmp.write("later.npy", "\x93NUMPY broken");
  // Not an image; a PNG whose header claims 20000x20000 pixels, refused
  // before decoding; a header past OpenCV's own height limit.
  std::string bomb = "\x89PNG\r\n\x1a\n";
  // The lengths are passed explicitly because the data holds zero bytes, at which a string built
  // from the bare literal would end.
  bomb += std::string("\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x4e\x20", 16);
  bomb += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
  const fs::path bad_files[] = {tmp.write("bad.jpg", "not an image"),
                                tmp.write("bomb.png", bomb),
                                tmp.write("tall.ppm", "P6 1 2097152 255\n")};
  const List shape = {1, 3, 4, 4};
  for (const fs::path& bad : bad_files) {
    zorv_log::RecordingLogger log;
    // The good image comes first and the broken array last: the result is dropped despite the one
    // success, and loading ends before the third file.
    const auto arrays =
        _load_input_as_array({good.string(), bad.string(), later.string()},
                             {shape, shape, shape}, log);
    EXPECT_FALSE(arrays.has_value());
    EXPECT_EQ(log.reports,
              (Reports{{'e', "load input file " + bad.string() + " failed"}}));
    // Reported the same way when its input has no shape to resize to.
    log.reports.clear();
    // With no shapes, working out the size fails first, but that error is held back until decoding
    // has been tried, so the decoding report wins.
    EXPECT_FALSE(_load_input_as_array({bad.string()}, {}, log).has_value());
    EXPECT_EQ(log.reports.size(), 1u);
  }
}

TEST(LoadInputAsArrayTest, BadInputsThrow) {
  ScopedTempDir tmp;
  const fs::path image = tmp.path() / "image.png";
  cv::imwrite(image.string(), noise_image(4, 4));
  // A well-formed header whose shape claims more data than the file holds.
  const std::string dict =
      "{'descr': '<f4', 'fortran_order': False, 'shape': (100000,), }\n";
  // The header length is stored as two bytes, low byte first, so the zero high byte needs dict to
  // be shorter than 256 characters. The shape claims 100000 floats of 4 bytes, 400000 in all, but
  // only the 4 bytes "abcd" follow.
  const fs::path forged = tmp.write(
      "forged.npy", std::string("\x93NUMPY\x01\x00", 8) +
                        static_cast<char>(dict.size()) + '\0' + dict + "abcd");
  zorv_log::RecordingLogger log;
  // This image decodes well, so the held-back shape error is now thrown: there is no shape at
  // index 0.
  EXPECT_THROW(_load_input_as_array({image.string()}, {}, log), IndexError);
  // Three elements are too few, since height and width are looked up in a shape of at least four.
  EXPECT_THROW(
      _load_input_as_array({image.string()}, {Value(List{1, 3, 4})}, log),
      IndexError);
  // Ends inside the format's opening marker, before any header could be read.
  const fs::path truncated = tmp.write("truncated.npy", "\x93NUM");
  for (const fs::path& bad : {forged, truncated}) {
    EXPECT_THROW(_load_input_as_array({bad.string()}, {}, log), FormatError)
        << bad;
  }
  // A file that is absent is told apart from one with bad contents by the exception's type.
  EXPECT_THROW(
      _load_input_as_array({(tmp.path() / "missing.npy").string()}, {}, log),
      fs::filesystem_error);
}

}  // namespace
}  // namespace zorv::api::demo_forge
