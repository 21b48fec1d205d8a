#include "common/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv {
namespace {

// What the decoder reads from each text: the code points, -1 for each
// byte that starts no well-formed character.
std::vector<int32_t> decoded(std::string_view s) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < s.size();) out.push_back(next_code_point(s, &i));
  return out;
}

TEST(Utf8Test, DecodesWellFormedAndRefusesEachMalformedByte) {
  const struct {
    std::string text;
    std::vector<int32_t> code_points;
    size_t error_offset;
  } cases[] = {
      {"a\x7f", {'a', 0x7f}, 2},
      {"\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80", {0xa0, 0x20ac, 0x1f600}, 9},
      {"\xf4\x8f\xbf\xbf", {0x10ffff}, 4},
      // A stray continuation byte and a lead byte no character starts with.
      {"a\x80z", {'a', -1, 'z'}, 1},
      {"\xff", {-1}, 0},
      // Cut short by the end, or by a byte that is not a continuation.
      {"\xe2\x82", {-1, -1}, 0},
      {"\xe2(", {-1, '('}, 0},
      // Overlong forms, a surrogate, and beyond U+10FFFF.
      {"\xc0\xaf", {-1, -1}, 0},
      {"\xe0\x80\xaf", {-1, -1, -1}, 0},
      {"x\xed\xa0\x80", {'x', -1, -1, -1}, 1},
      {"\xf4\x90\x80\x80", {-1, -1, -1, -1}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoded(c.text), c.code_points) << c.text;
    EXPECT_EQ(utf8_error_offset(c.text), c.error_offset) << c.text;
  }
}

}  // namespace
}  // namespace zorv
