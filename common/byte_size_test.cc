/*
 * Checks byte_size_text at its unit boundaries: 999'949 rounds down to 999.9 kB, 999'950 moves up
 * to 1.0 MB, and the largest uint64_t stays in TB, the last unit.
 */
#include "common/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zorv {
namespace {

TEST(ByteSizeTest, BytesThenOneDecimalInThousands) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {999, "999 bytes"},
      {1000, "1.0 kB"},
      {999'949, "999.9 kB"},
      {999'950, "1.0 MB"},
      {17'740'000, "17.7 MB"},
      {2'100'000'000, "2.1 GB"},
      {UINT64_MAX, "18446744.1 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_size_text(c.bytes), c.text);
}

}  // namespace
}  // namespace zorv
