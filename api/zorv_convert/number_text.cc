/*
 * Turns setting texts into numbers, strictly: the whole trimmed piece must be a number or
 * NumberFormatError is thrown. Both parsers strip the sign themselves, check the shape of what
 * remains, convert it with from_chars and put the sign back last. They part ways on range: a float
 * goes to infinity or zero, an integer is refused.
 */
#include "api/zorv_convert/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "common/ascii.h"
#include "common/error.h"

namespace zorv::api::zorv_convert {
namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

[[noreturn]] void refuse(std::string_view piece, std::string_view context,
                         const char* kind) {
  // Callers pass the piece as they received it, so the message shows its original spaces and sign.
  throw NumberFormatError("'" + std::string(piece) + "' in " +
                          std::string(context) + " is not " + kind);
}

bool equals_lower(std::string_view s, std::string_view word) {
  return ascii_lower(s) == word;
}

// Decimal notation only: digits with an optional point, then an optional
// exponent. from_chars alone would also take hexadecimal forms.
bool decimal_shape(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on either side of the point count together, so "5." and ".5" pass while "." fails.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// For a decimal_shape text out of a double's range: whether it is too
// large (true) or too small (false). The power of ten of its leading digit
// is its integer digits (or the zeros after the point) plus the exponent.
bool too_large(std::string_view s) {
  const size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  // Without a point, find gives npos and the minimum places the point after the last digit.
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;  // zero
  // "1500" has its point at 4 and its first nonzero digit at 0, giving 3; "0.05" has them at 1 and
  // 3, giving -2.
  const int64_t power = first < point ? static_cast<int64_t>(point - first) - 1
                        : -static_cast<int64_t>(first - point);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    const bool minus = digits.front() == '-';
    if (digits.front() == '+' || minus) digits.remove_prefix(1);
    for (char c : digits) {
      // The cap keeps a very long exponent from overflowing int64_t while it is accumulated.
      exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    if (minus) exponent = -exponent;
  }
  // The sign is enough, because a double only runs out of range at powers far from zero, near 308
  // above and below -300.
  return power + exponent > 0;
}

}  // namespace

double parse_float(std::string_view piece, std::string_view context) {
  std::string_view s = trim(piece);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // One sign is removed, so a second one, as in "--1", fails the shape check; from_chars itself
    // would not accept a '+'.
    s.remove_prefix(1);
  }
  double value;
  if (equals_lower(s, "inf") || equals_lower(s, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_lower(s, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    if (!decimal_shape(s)) refuse(piece, context, "a number");
    auto res = std::from_chars(s.data(), s.data() + s.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: infinity or zero, as the text
      // reads.
      value = too_large(s) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
      refuse(piece, context, "a number");
    }
  }
  // Negating last also gives a signed zero: "-1e-999" returns -0.0.
  return negative ? -value : value;
}

int64_t parse_int(std::string_view piece, std::string_view context) {
  std::string_view s = trim(piece);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The emptiness test also catches a lone sign, which is empty once stripped.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    refuse(piece, context, "an integer");
  }
  uint64_t magnitude;
  auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus and
  // refused without.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  // The error is tested first because from_chars leaves `magnitude` unset when the digits overflow
  // 64 bits.
  if (res.ec != std::errc() || magnitude > limit) {
    refuse(piece, context, "an integer that fits in 64 bits");
  }
  // Subtracting as unsigned wraps without undefined behaviour, so the smallest int64_t needs no
  // special case; negating it as a signed value would overflow.
  return negative ? static_cast<int64_t>(0 - magnitude)
                  : static_cast<int64_t>(magnitude);
}

}  // namespace zorv::api::zorv_convert
