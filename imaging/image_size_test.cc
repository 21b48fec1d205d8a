/*
 * Feeds byte strings to declared_size through an in-memory ReadAt and checks the size it reports,
 * first for images OpenCV encodes in seven formats, then for headers written by hand. The last
 * test runs declared_size_of_file on a folder.
 */
#include "imaging/image_size.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/scoped_temp_dir.h"

namespace zorv::imaging {
namespace {

// The lambda keeps its own copy of the bytes, so a temporary may be passed. An offset past the end
// gives an empty string, where substr would throw.
ReadAt reader(const std::string& bytes) {
  return [bytes](uint64_t offset, size_t size) {
    return offset >= bytes.size() ? std::string() : bytes.substr(offset, size);
  };
}

TEST(DeclaredSizeTest, ReadsWhatOpenCVWrites) {
  const cv::Mat image(37, 53, CV_8UC3, cv::Scalar(1, 2, 3));
  for (const char* ext : {".png", ".jpg", ".bmp", ".webp", ".tiff", ".ppm",
                          ".ras"}) {
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode(ext, image, encoded)) << ext;
    const auto size =
        declared_size(reader(std::string(encoded.begin(), encoded.end())));
    ASSERT_TRUE(size.has_value()) << ext;
    EXPECT_EQ(size->width, 53u) << ext;
    EXPECT_EQ(size->height, 37u) << ext;
  }
}

TEST(DeclaredSizeTest, ForgedAndForeignHeaders) {
  // A JPEG whose frame comes after an application segment and fill bytes.
  const std::string jpeg(
      "\xff\xd8\xff\xe0\x00\x04xy\xff\xff\xc2\x00\x0b\x08\x4e\x20\x9c\x40",
      18);
  // From 2 the walk skips the E0 segment (2 + 4 bytes) to 8, steps over one fill byte to 9, finds
  // C2 there and reads the frame at 13: height 4E20, width 9C40.
  const auto j = declared_size(reader(jpeg));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->width, 40000u);
  EXPECT_EQ(j->height, 20000u);
  const std::string pnm = "P6\n# made by hand\n20000 30000\n255\n";
  const auto p = declared_size(reader(pnm));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->width, 20000u);
  EXPECT_EQ(p->height, 30000u);
  // In turn: no known magic, a PNG cut before its size, a scan before any frame, no digits, and a
  // directory offset far past the end.
  for (const std::string& bytes :
       {std::string("hello"), std::string("\x89PNG\r\n\x1a\n\0\0", 10),
        std::string("\xff\xd8\xff\xda", 4), std::string("P6 x"),
        std::string("II*\0\xff\xff\xff\x0f", 8)}) {
    EXPECT_FALSE(declared_size(reader(bytes)).has_value()) << bytes;
  }
}

// A folder opens but cannot be read: it gives nothing, and its descriptor is
// closed as the read fails.
TEST(DeclaredSizeTest, FolderGivesNothingAndLeavesNoDescriptorOpen) {
  ScopedTempDir tmp;
  auto open_descriptors = [] {
    // The iterator holds a descriptor of its own while counting; both counts include it, so they
    // stay comparable.
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return std::distance(begin(fds), end(fds));
  };
  const auto before = open_descriptors();
  EXPECT_FALSE(declared_size_of_file(tmp.path().string()).has_value());
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace zorv::imaging
