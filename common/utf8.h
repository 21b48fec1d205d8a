// UTF-8 checks for text read from files.
#ifndef ZORV_COMMON_UTF8_H_
#define ZORV_COMMON_UTF8_H_

#include <cstddef>
#include <string_view>

namespace zorv {

// Offset of the first byte of `s` that does not start a well-formed UTF-8
// character (no overlong forms, surrogates or values beyond U+10FFFF), or
// s.size() when there is none.
size_t utf8_error_offset(std::string_view s);

inline bool valid_utf8(std::string_view s) {
  return utf8_error_offset(s) == s.size();
}

}  // namespace zorv

#endif  // ZORV_COMMON_UTF8_H_
