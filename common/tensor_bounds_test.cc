/*
 * Exercises the shape check and the external file check through tables of cases, each with the
 * exact error text expected. Both loops start with an empty err and fill it from a caught Error,
 * so one comparison covers acceptance and refusal. The second test builds a real folder of files
 * and symlinks, because the outcome depends on how the file system resolves them.
 */
#include "common/tensor_bounds.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/error.h"
#include "common/scoped_temp_dir.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;

// Elements are 4 bytes wide throughout: [4, 4] needs 4 * 4 * 4 = 64, empty dims mean a single
// element of 4 bytes, and a zero dimension needs none.
TEST(TensorBoundsTest, DataMustBeExactlyWhatTheShapeNeeds) {
  struct Case {
    std::vector<int64_t> dims;
    uint64_t held;
    std::string err;  // "" when accepted
  } cases[] = {
      {{4, 4}, 64, ""},
      {{}, 4, ""},
      {{0, 7}, 0, ""},
      {{4, 4}, 4, "tensor 'w' holds 4 bytes of data, its shape needs 64"},
      {{4, 4000000}, 4,
       "tensor 'w' holds 4 bytes of data, its shape needs 64000000"},
      // 4 x (2^62 + 1) floats would wrap to 16 bytes in 64-bit arithmetic.
      {{4, (int64_t{1} << 62) + 1}, 16,
       "tensor 'w' has shape [4, 4611686018427387905], which needs more "
       "than 2^63 bytes"},
      // 2^64 - 1 read as a signed dimension.
      {{-1, 4}, 16, "tensor 'w' has a negative dimension in its shape [-1, 4]"},
  };
  for (const Case& c : cases) {
    std::string err;
    try {
      check_tensor_data("tensor 'w'", c.dims, 4, c.held);
    } catch (const Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, c.err);
  }
}

TEST(TensorBoundsTest, ExternalDataStaysInsideTheModelsFolder) {
  ScopedTempDir dir;
  const fs::path m = dir.path() / "m";
  // The temporary folder may itself be reached through a symlink. The returned file is resolved,
  // while messages quote the folder as passed in, so both spellings are needed.
  const fs::path real_m = fs::canonical(dir.path()) / "m";
  dir.write("m/w.bin", std::string(100, 'x'));
  const fs::path secret = dir.write("secret.bin", std::string(100, 's'));
  fs::create_directories(dir.path() / "etc");
  dir.write("etc/passwd", "root:x:0:0\n");
  // These two links sit inside m but lead out of it, one as the file itself, the other as a folder
  // along the path.
  fs::create_symlink(secret, m / "link.bin");
  fs::create_directory_symlink(dir.path() / "etc", m / "lnk");
  // A relative target is resolved from the link's own folder, so this leads to m/w.bin and must be
  // accepted.
  fs::create_symlink("w.bin", m / "inside.bin");
  fs::create_directory(m / "dir.bin");
  const std::string real = fs::canonical(dir.path()).string();
  struct Case {
    ExternalRef ref;
    std::string err;  // "" when accepted
  } cases[] = {
      {{"w.bin", 36, 64}, ""},
      {{"inside.bin", {}, {}}, ""},
      {{"link.bin", {}, {}},
       "tensor 'w' names external data 'link.bin', which leads to '" + real +
           "/secret.bin' outside the model's folder"},
      {{"lnk/passwd", {}, {}},
       "tensor 'w' names external data 'lnk/passwd', which leads to '" + real +
           "/etc/passwd' outside the model's folder"},
      {{"../secret.bin", {}, {}},
       "tensor 'w' names external data '../secret.bin' outside the model's "
       "folder"},
      {{"/etc/passwd", {}, {}},
       "tensor 'w' names external data '/etc/passwd' outside the model's "
       "folder"},
      {{"gone.bin", {}, {}},
       "external data file '" + m.string() +
           "/gone.bin' of tensor 'w' does not exist"},
      {{"dir.bin", {}, {}},
       "external data file '" + m.string() +
           "/dir.bin' of tensor 'w' is not a readable regular file"},
      {{"w.bin", 37, {}},
       "external data file '" + m.string() +
           "/w.bin' is truncated: tensor 'w' needs bytes 37 to 101, the file "
           "holds 100"},
      {{"w.bin", UINT64_MAX, {}},
       "external data file '" + m.string() +
           "/w.bin' is truncated: tensor 'w' needs bytes 18446744073709551615 "
           "to past 2^64, the file holds 100"},
      {{"w.bin", 0, 100},
       "tensor 'w' gives external data length 100, its shape needs 64 bytes"},
  };
  for (const Case& c : cases) {
    std::string err;
    try {
      // Each case asks for 64 bytes; w.bin holds 100, so offset 36 is the last that fits. A
      // refusal throws here and skips the three checks below.
      const ExternalSpan span = locate_external_data("tensor 'w'", m, c.ref, 64);
      EXPECT_EQ(span.file, real_m / "w.bin");
      EXPECT_EQ(span.offset, c.ref.offset.value_or(0));
      EXPECT_EQ(span.length, 64u);
    } catch (const Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, c.err) << c.ref.location;
  }
}

}  // namespace
}  // namespace zorv
