/*
 * Implements the insertion-ordered map and the typed reads, truth value and text form of Value.
 * The map is a vector searched from the front, so a lookup takes linear time; set() and operator[]
 * look for the key first, which keeps keys unique. Typed reads check the kind and hand a mismatch
 * to throw_kind, whose message uses the same text_form as the output operator. text_form and
 * element_form call each other down nested lists and maps, with quoted_text and double_text
 * writing the leaves.
 */
#include "common/value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "common/utf8.h"

namespace zorv {

// Goes through set(), so {a:1, b:2, a:3} becomes a:3, b:2.
ConfigMap::ConfigMap(std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) set(e.first, e.second);
}

ConfigMap ConfigMap::from_entries(std::vector<Entry> entries) {
  // first[i]: the position of the first entry with the key of entry i.
  // A few entries are compared pairwise; more go through an open-addressing
  // table of positions, which allocates nothing per key.
  const size_t n = entries.size();
  std::vector<size_t> first(n);
  bool repeated = false;
  if (n <= 16) {
    for (size_t i = 0; i < n; ++i) {
      first[i] = i;
      for (size_t j = 0; j < i; ++j) {
        if (entries[j].first == entries[i].first) {
          first[i] = j;
          repeated = true;
          break;
        }
      }
    }
  } else {
    constexpr size_t kEmpty = static_cast<size_t>(-1);
    // A power of two at least twice n, so `& mask` wraps a slot and the table is at most half
    // full: 17 entries get 64 slots. The free slots guarantee that the probe loop below ends.
    const size_t mask = std::bit_ceil(2 * n) - 1;
    std::vector<size_t> table(mask + 1, kEmpty);
    for (size_t i = 0; i < n; ++i) {
      size_t slot = std::hash<std::string_view>{}(entries[i].first) & mask;
      while (table[slot] != kEmpty && entries[table[slot]].first != entries[i].first) {
        slot = (slot + 1) & mask;
      }
      if (table[slot] == kEmpty) table[slot] = i;
      first[i] = table[slot];
      repeated = repeated || first[i] != i;
    }
  }
  ConfigMap map;
  if (repeated) {
    // A later value replaces the first entry's; the later entries go.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      if (first[i] != i) {
        // first[i] is an earlier index, already visited, whose own first[] now holds its position
        // after compaction. For keys a, a, b, b, first starts as 0, 0, 2, 2: b moves to 1,
        // first[2] becomes 1, and the last value goes to entries[first[2]], which is entries[1].
        entries[first[first[i]]].second = std::move(entries[i].second);
      } else {
        if (kept != i) entries[kept] = std::move(entries[i]);
        // Later entries with this key find its new position here.
        first[i] = kept++;
      }
    }
    entries.resize(kept);
  }
  map.entries_ = std::move(entries);
  return map;
}

const Value* ConfigMap::find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

Value* ConfigMap::find(std::string_view key) {
  for (Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

const Value& ConfigMap::at(std::string_view key, std::string_view where) const {
  if (const Value* v = find(key)) return *v;
  std::string msg = "missing key '" + std::string(key) + "'";
  if (!where.empty()) msg += " in '" + std::string(where) + "'";
  throw MissingKeyError(msg);
}

// An absent key and a key that holds null give the same result; find() or contains() tells them
// apart.
Value ConfigMap::get(std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : Value();
}

void ConfigMap::set(std::string_view key, Value value) {
  (*this)[key] = std::move(value);
}

Value& ConfigMap::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  entries_.emplace_back(std::string(key), Value());
  return entries_.back().second;
}

// Compares the vectors, so order counts: {a:1, b:2} differs from {b:2, a:1}.
bool operator==(const ConfigMap& a, const ConfigMap& b) {
  return a.entries_ == b.entries_;
}

// kind() is the variant's index cast to Kind, so the enumerators must stay in the order of the
// variant's alternatives, or names and typed reads would go with the wrong contents.
std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "boolean";
    case Value::Kind::kInt: return "integer";
    case Value::Kind::kDouble: return "float";
    case Value::Kind::kText: return "text";
    case Value::Kind::kList: return "list";
    case Value::Kind::kMap: return "mapping";
  }
  return "unknown";
}

namespace {

// Scalars are shown after their kind, as in "expected text, found integer 5"; lists and maps,
// whose text can grow without bound, are named by kind alone.
[[noreturn]] void throw_kind(const Value& v, Value::Kind wanted,
                             std::string_view what) {
  std::string msg;
  if (!what.empty()) msg = "'" + std::string(what) + "': ";
  msg += "expected " + std::string(kind_name(wanted)) + ", found " +
         std::string(kind_name(v.kind()));
  if (!v.is_list() && !v.is_map()) msg += " " + text_form(v);
  throw TypeError(msg);
}

}  // namespace

bool Value::as_bool(std::string_view what) const {
  if (!is_bool()) throw_kind(*this, Kind::kBool, what);
  return std::get<bool>(data_);
}

int64_t Value::as_int(std::string_view what) const {
  if (!is_int()) throw_kind(*this, Kind::kInt, what);
  return std::get<int64_t>(data_);
}

// No conversion takes place: an integer 1 read as a double throws.
double Value::as_double(std::string_view what) const {
  if (!is_double()) throw_kind(*this, Kind::kDouble, what);
  return std::get<double>(data_);
}

const std::string& Value::as_text(std::string_view what) const {
  if (!is_text()) throw_kind(*this, Kind::kText, what);
  return std::get<std::string>(data_);
}

const List& Value::as_list(std::string_view what) const {
  if (!is_list()) throw_kind(*this, Kind::kList, what);
  return std::get<List>(data_);
}

List& Value::as_list(std::string_view what) {
  if (!is_list()) throw_kind(*this, Kind::kList, what);
  return std::get<List>(data_);
}

const ConfigMap& Value::as_map(std::string_view what) const {
  if (!is_map()) throw_kind(*this, Kind::kMap, what);
  return std::get<ConfigMap>(data_);
}

ConfigMap& Value::as_map(std::string_view what) {
  if (!is_map()) throw_kind(*this, Kind::kMap, what);
  return std::get<ConfigMap>(data_);
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::kNull: return false;
    case Kind::kBool: return std::get<bool>(data_);
    case Kind::kInt: return std::get<int64_t>(data_) != 0;
    // -0.0 is false here and NaN is true, as it compares unequal to 0.0.
    case Kind::kDouble: return std::get<double>(data_) != 0.0;
    case Kind::kText: return !std::get<std::string>(data_).empty();
    case Kind::kList: return !std::get<List>(data_).empty();
    case Kind::kMap: return !std::get<ConfigMap>(data_).empty();
  }
  return false;
}

std::string double_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out as fixed or exponent form:
  // fixed for 1e-4 <= |d| < 1e16, exponent otherwise.
  char buf[64];
  // 123456.789 becomes "1.23456789e+05", which is split below into digits "123456789" and exponent
  // 5.
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  // Read from the text, not from d < 0, so that -0.0 keeps its sign.
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  int exp = std::atoi(sci.c_str() + e + 1);
  if (d == 0.0) exp = 0;
  // The number of digits before the decimal point; below zero, it counts the zeros to put after
  // the point. 0.0001 has exponent -4, so decpt is -3 and three zeros go in; 1e-05 gives -4 and
  // takes the exponent form.
  int decpt = exp + 1;
  int n = static_cast<int>(digits.size());
  std::string out;
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out = "0." + std::string(-decpt, '0') + digits;
    } else if (decpt < n) {
      out = digits.substr(0, decpt) + "." + digits.substr(decpt);
    } else {
      // 255.0 has digits "255" and decpt 3, so only ".0" is added; the suffix keeps a whole double
      // apart from an integer's text.
      out = digits + std::string(decpt - n, '0') + ".0";
    }
  } else {
    out = digits.substr(0, 1);
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exp < 0 ? '-' : '+',
                  std::abs(exp));
    out += exp_buf;
  }
  return sign + out;
}

namespace {

// Code points that a Python repr writes as they are: those that
// str.isprintable accepts (not a control, format, surrogate, private-use,
// unassigned or separator character, the space excepted).
bool printable(int32_t cp) {
  static constexpr int32_t kChanges[] = {
#include "common/printable_table.inc"
  };
  // Runs alternate between not printable (even index) and printable.
  const auto after = std::upper_bound(std::begin(kChanges),
                                      std::end(kChanges), cp);
  // upper_bound steps past each run start up to and including cp, so the distance is one more than
  // the index of cp's run: an even distance means an odd index, a printable run. The table must be
  // sorted.
  return (after - std::begin(kChanges)) % 2 == 0;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only where they spare escaping; a text with both kinds stays in single
  // quotes, with its single quotes escaped.
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    int32_t cp = next_code_point(text, &i);
    char esc[16];
    if (cp < 0) {
      // The decoder moved on by one byte, so only this byte is escaped and decoding resumes at the
      // next one.
      std::snprintf(esc, sizeof esc, "\\x%02x",
                    static_cast<unsigned char>(text[start]));
      out += esc;
    } else if (cp == '\\' || cp == quote) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      // Newline, return and tab are tested ahead of printable(), which refuses controls and would
      // lead to \x0a here.
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (!printable(cp)) {
      std::snprintf(esc, sizeof esc,
                    cp <= 0xff     ? "\\x%02x"
                    : cp <= 0xffff ? "\\u%04x"
                                   : "\\U%08x",
                    static_cast<unsigned>(cp));
      out += esc;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += quote;
  return out;
}

namespace {

// Quotes keep the text '1' apart from the integer 1 inside a list or map; text_form leaves a text
// on its own unquoted.
std::string element_form(const Value& v) {
  return v.is_text() ? quoted_text(v.as_text()) : text_form(v);
}

}  // namespace

std::string text_form(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull: return "None";
    case Value::Kind::kBool: return value.as_bool() ? "True" : "False";
    case Value::Kind::kInt: return std::to_string(value.as_int());
    case Value::Kind::kDouble: return double_text(value.as_double());
    case Value::Kind::kText: return value.as_text();
    case Value::Kind::kList: {
      std::string out = "[";
      const char* sep = "";
      for (const Value& v : value.as_list()) {
        out += sep + element_form(v);
        sep = ", ";
      }
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::string out = "{";
      const char* sep = "";
      for (const auto& [k, v] : value.as_map()) {
        out += sep + quoted_text(k) + ": " + element_form(v);
        sep = ", ";
      }
      return out + "}";
    }
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const Value& value) {
  return os << text_form(value);
}

}  // namespace zorv
