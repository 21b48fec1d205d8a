/*
 * Decodes one UTF-8 character at a time, and finds the first bad byte by running that decoder
 * until it refuses one.
 */
#include "common/utf8.h"

namespace zorv {

int32_t next_code_point(std::string_view s, size_t* i) {
  const size_t at = *i;
  const unsigned char c = static_cast<unsigned char>(s[at]);
  const size_t length = c < 0x80             ? 1
                        : (c & 0xE0) == 0xC0 ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 0;
  // Advanced before the checks, so each -1 below leaves `*i` one byte on and a caller's loop
  // cannot stall.
  ++*i;
  if (length == 0 || at + length > s.size()) return -1;
  uint32_t code = length == 1 ? c : c & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[at + k]);
    if ((d & 0xC0) != 0x80) return -1;
    code = code << 6 | (d & 0x3F);
  }
  // The smallest code each length may hold: C0 AF decodes to 0x2F, below 0x80, so it is refused.
  constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[length] || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return -1;
  }
  *i = at + length;
  return static_cast<int32_t>(code);
}

size_t utf8_error_offset(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    if (next_code_point(s, &i) < 0) return at;
  }
  return s.size();
}

}  // namespace zorv
