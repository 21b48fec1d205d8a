/*
 * Gives a YAML scalar its type from its text, in two stages. Recognisers such as is_yaml_int only
 * judge the shape, and converters such as yaml_int then compute the value, relying on a shape
 * already checked: yaml_float has no error path for malformed digits. When no shape fits,
 * plain_scalar falls back to text, whereas tagged_scalar throws.
 */
#include "api/zorv_convert/yaml_scalar.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "common/ascii.h"
#include "common/error.h"

namespace zorv::api::zorv_convert {
namespace {

constexpr std::string_view kNullWords[] = {"~", "null", "Null", "NULL", ""};
constexpr std::string_view kTrueWords[] = {"yes", "Yes", "YES", "true", "True",
                                           "TRUE", "on", "On", "ON"};
constexpr std::string_view kFalseWords[] = {"no",    "No",    "NO",
                                            "false", "False", "FALSE",
                                            "off",   "Off",   "OFF"};

template <size_t N>
bool one_of(std::string_view s, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool digit_or_underscore(char c) { return is_digit(c) || c == '_'; }
bool octal_or_underscore(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool binary_or_underscore(char c) { return c == '0' || c == '1' || c == '_'; }
bool hex_or_underscore(char c) {
  char lower = static_cast<char>(c | 0x20);
  return digit_or_underscore(c) || (lower >= 'a' && lower <= 'f');
}

// Length of the leading run of characters of `s` that satisfy `ok`.
size_t run(std::string_view s, bool (*ok)(char)) {
  size_t n = 0;
  while (n < s.size() && ok(s[n])) ++n;
  return n;
}

bool all_of_nonempty(std::string_view s, bool (*ok)(char)) {
  return !s.empty() && run(s, ok) == s.size();
}

std::string_view drop_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// Length of the base-60 groups (":" [0-5]?[0-9]) that start `s`.
size_t base60_run(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] == ':') {
    size_t digits = run(s.substr(n + 1, 2), is_digit);
    if (digits == 0) break;
    // The tens digit of a group goes up to 5. In 1:60 only :6 is taken, the 0 is left over, and
    // the caller's length check then rejects the whole text as an integer.
    if (digits == 2 && s[n + 1] > '5') digits = 1;
    n += 1 + digits;
  }
  return n;
}

// True for "" or an exponent [eE][-+][0-9]+.
bool is_exponent_or_empty(std::string_view s) {
  return s.empty() || (s.size() >= 3 && (s[0] == 'e' || s[0] == 'E') &&
                       (s[1] == '-' || s[1] == '+') &&
                       all_of_nonempty(s.substr(2), is_digit));
}

bool is_yaml_int(std::string_view s) {
  s = drop_sign(s);
  if (s.starts_with("0b")) return all_of_nonempty(s.substr(2), binary_or_underscore);
  if (s.starts_with("0x")) return all_of_nonempty(s.substr(2), hex_or_underscore);
  // After a leading 0 only octal digits and underscores fit, so 08 is no integer and, lacking a
  // dot, no float either: it ends up as text.
  if (s.starts_with('0'))
    return s.size() == 1 || all_of_nonempty(s.substr(1), octal_or_underscore);
  if (s.empty() || !is_digit(s[0])) return false;
  size_t n = 1 + run(s.substr(1), digit_or_underscore);
  return n == s.size() || n + base60_run(s.substr(n)) == s.size();
}

bool is_yaml_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // Tested before the sign is dropped, so a number that starts with a dot takes no sign: .5 is a
  // float and +.5 is text.
  if (s.size() > 1 && s[0] == '.' && is_digit(s[1]))
    return is_exponent_or_empty(s.substr(2 + run(s.substr(2), digit_or_underscore)));
  s = drop_sign(s);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s.empty() || !is_digit(s[0])) return false;
  s.remove_prefix(1 + run(s.substr(1), digit_or_underscore));
  bool base60 = s.starts_with(':');
  if (base60) s.remove_prefix(base60_run(s));
  // The dot is required, which keeps 1e-5 text. After base-60 groups no exponent may follow the
  // fraction.
  if (!s.starts_with('.')) return false;
  s.remove_prefix(1);
  s.remove_prefix(run(s, digit_or_underscore));
  return base60 ? s.empty() : is_exponent_or_empty(s);
}

// A decimal number as an explicit !!float also accepts: 1, 1e5, -2.5E-3.
bool is_decimal(std::string_view s) {
  s = drop_sign(s);
  size_t whole = run(s, is_digit);
  s.remove_prefix(whole);
  size_t fraction = 0;
  if (s.starts_with('.')) {
    fraction = run(s.substr(1), is_digit);
    s.remove_prefix(1 + fraction);
  }
  if (whole + fraction == 0) return false;
  if (s.empty()) return true;
  if (s[0] != 'e' && s[0] != 'E') return false;
  return all_of_nonempty(drop_sign(s.substr(1)), is_digit);
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

FormatError too_big(std::string_view text) {
  return FormatError("integer " + quoted_text(text) + " does not fit in 64 bits");
}

uint64_t digits_value(std::string_view digits, int base, std::string_view text) {
  uint64_t value = 0;
  // from_chars stops at the first character it cannot use, so end is compared as well. A shape
  // such as 0x_ arrives here as an empty run once its underscore is dropped, and gets the error
  // about missing digits.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                   value, base);
  if (ec == std::errc::result_out_of_range) throw too_big(text);
  if (ec != std::errc() || end != digits.data() + digits.size())
    throw FormatError("integer " + quoted_text(text) + " has no digits");
  return value;
}

// Converts text that is_yaml_int accepts: underscores dropped, 0b, 0x and a
// leading 0 select the base, and colons separate base-60 digits.
int64_t yaml_int(std::string_view text) {
  std::string t = without_underscores(text);
  std::string_view s = drop_sign(t);
  bool negative = t.starts_with('-');
  uint64_t magnitude = 0;
  if (s.starts_with("0b")) {
    magnitude = digits_value(s.substr(2), 2, text);
  } else if (s.starts_with("0x")) {
    magnitude = digits_value(s.substr(2), 16, text);
  } else if (s.starts_with('0')) {
    // The leading 0 stays in the run so that a lone 0 still has a digit to read; 010 gives 8.
    magnitude = digits_value(s, 8, text);
  } else {
    // Multiplies by 60 and adds, group by group: 190:20:30 goes through 190, 11420 and 685230.
    // Without colons there is a single pass. After the last group start is size + 1, which ends
    // the loop.
    for (size_t start = 0; start <= s.size();) {
      size_t colon = std::min(s.find(':', start), s.size());
      uint64_t digit = digits_value(s.substr(start, colon - start), 10, text);
      if (__builtin_mul_overflow(magnitude, uint64_t{60}, &magnitude) ||
          __builtin_add_overflow(magnitude, digit, &magnitude))
        throw too_big(text);
      start = colon + 1;
    }
  }
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  // A negative number may have the magnitude 2^63, one more than a positive one. Subtracting it
  // from 0 in unsigned arithmetic then yields the int64_t minimum without a signed overflow.
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) throw too_big(text);
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

// strtod in the "C" locale, whatever locale the process has chosen.
double decimal_to_double(const std::string& s) {
  // Created on the first call and kept for later ones. In a locale with a decimal comma, plain
  // strtod would read 1.5 as 1.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (c_locale == locale_t{}) throw std::bad_alloc();
  return strtod_l(s.c_str(), nullptr, c_locale);
}

// Converts text that is_yaml_float or is_decimal accepts. Base-60 digits are
// summed from the last one up, so the result rounds as the Python loader's.
double yaml_float(std::string_view text) {
  std::string t = ascii_lower(without_underscores(text));
  std::string_view s = drop_sign(t);
  double sign = t.starts_with('-') ? -1.0 : 1.0;
  if (s == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (s == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (s.find(':') == std::string_view::npos) return sign * decimal_to_double(std::string(s));
  double value = 0.0;
  double base = 1.0;
  // For 190:20:30.15 this adds 30.15, 20 * 60 and 190 * 3600, giving 685230.15. end moves to the
  // colon before the group just read and becomes npos once the first group is done.
  for (size_t end = s.size(); end != std::string_view::npos;) {
    size_t colon = s.rfind(':', end - 1);
    size_t start = colon == std::string_view::npos ? 0 : colon + 1;
    value += decimal_to_double(std::string(s.substr(start, end - start))) * base;
    base *= 60;
    end = colon;
  }
  return sign * value;
}

// Searched both ways, by tag in tag_name and by name in standard_tag. kNone has no entry: it gives
// an empty name, and an unlisted name gives kNone.
constexpr std::pair<YamlTag, std::string_view> kTagNames[] = {
    {YamlTag::kStr, "!!str"},   {YamlTag::kInt, "!!int"}, {YamlTag::kFloat, "!!float"},
    {YamlTag::kBool, "!!bool"}, {YamlTag::kNull, "!!null"}, {YamlTag::kSeq, "!!seq"},
    {YamlTag::kMap, "!!map"},
};

std::string tag_name(YamlTag tag) {
  for (const auto& [t, name] : kTagNames) {
    if (t == tag) return std::string(name);
  }
  return "";
}

}  // namespace

Value plain_scalar(std::string_view s) {
  if (one_of(s, kNullWords)) return Value();
  if (one_of(s, kTrueWords)) return true;
  if (one_of(s, kFalseWords)) return false;
  // Integer and float shapes cannot overlap, since every float shape has a dot and no integer
  // shape does. An integer beyond 64 bits throws here and does not fall through to float or text.
  if (is_yaml_int(s)) return yaml_int(s);
  if (is_yaml_float(s)) return yaml_float(s);
  return Value(s);
}

Value tagged_scalar(YamlTag tag, std::string_view s) {
  std::string lower = ascii_lower(s);
  if (tag == YamlTag::kStr) return Value(s);
  if (tag == YamlTag::kInt && is_yaml_int(s)) return yaml_int(s);
  // Wider than the plain rule: !!float also takes 1 and 1e5, which untagged are an integer and
  // text.
  if (tag == YamlTag::kFloat && (is_yaml_float(s) || is_decimal(without_underscores(s))))
    return yaml_float(s);
  // Compared in lower case, so !!bool yEs is true although a plain yEs is text; null words must
  // match exactly.
  if (tag == YamlTag::kBool && one_of(lower, kTrueWords)) return true;
  if (tag == YamlTag::kBool && one_of(lower, kFalseWords)) return false;
  if (tag == YamlTag::kNull && one_of(s, kNullWords)) return Value();
  throw FormatError(quoted_text(s) + " is not a valid " + tag_name(tag));
}

YamlTag standard_tag(std::string_view name) {
  for (const auto& [t, n] : kTagNames) {
    if (n == name) return t;
  }
  return YamlTag::kNone;
}

}  // namespace zorv::api::zorv_convert
