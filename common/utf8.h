// Decoding and checking UTF-8 text: one decoder, strict as Python's, for
// every reader of text (validation, repr-style quoting, column counting).
#ifndef ZORV_COMMON_UTF8_H_
#define ZORV_COMMON_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorv {

// The code point of the character that starts at byte `*i` of `s` (which
// must be before its end), advancing `*i` past it. A byte that does not
// start a well-formed character (a stray continuation byte, a character cut
// short, an overlong form, a surrogate, a value beyond U+10FFFF) gives -1
// and advances `*i` by that one byte.
int32_t next_code_point(std::string_view s, size_t* i);

// Offset of the first byte of `s` that does not start a well-formed UTF-8
// character, as next_code_point judges it, or s.size() when there is none.
size_t utf8_error_offset(std::string_view s);

inline bool valid_utf8(std::string_view s) {
  return utf8_error_offset(s) == s.size();
}

}  // namespace zorv

#endif  // ZORV_COMMON_UTF8_H_
