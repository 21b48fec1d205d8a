// Splitting settings written as text ("0 0 0 255", "1,3,224,224").
#ifndef ZORV_COMMON_SPLIT_H_
#define ZORV_COMMON_SPLIT_H_

#include <string_view>
#include <vector>

namespace zorv {

// The pieces of `text` between every single `sep`: separators are not
// merged, so two in a row, or one at either end, give an empty piece; an
// empty text gives one empty piece. The pieces view `text`.
inline std::vector<std::string_view> split_at(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (true) {
    size_t j = text.find(sep, i);
    if (j == std::string_view::npos) {
      pieces.push_back(text.substr(i));
      return pieces;
    }
    pieces.push_back(text.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace zorv

#endif  // ZORV_COMMON_SPLIT_H_
