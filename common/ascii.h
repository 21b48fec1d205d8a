// ASCII-only text helpers: letter case as the configuration's words use
// it, whatever the locale.
#ifndef ZORV_COMMON_ASCII_H_
#define ZORV_COMMON_ASCII_H_

#include <string>
#include <string_view>

namespace zorv {

// `text` with the letters A-Z turned into a-z; every other byte unchanged.
inline std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace zorv

#endif  // ZORV_COMMON_ASCII_H_
