// Value and ConfigMap: the plain data that configurations, command-line
// results and generator settings are made of.
//
// A Value holds one of: null, boolean, 64-bit integer, double, text (UTF-8),
// list of values, or a ConfigMap. Null stands for "no value"; false and the
// empty text are never null. A ConfigMap keeps its keys in insertion order;
// setting an existing key replaces the value and keeps the key's position.
// Neither type is thread-safe for concurrent writes.
#ifndef ZORV_COMMON_VALUE_H_
#define ZORV_COMMON_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorv {

class Value;
using List = std::vector<Value>;

class ConfigMap {
 public:
  using Entry = std::pair<std::string, Value>;

  ConfigMap() = default;
  ConfigMap(std::initializer_list<Entry> entries);

  // A map of `entries` in order: a repeated key keeps its first position
  // and takes its last value. Linear in the number of entries, where
  // setting them one by one searches the map each time.
  static ConfigMap from_entries(std::vector<Entry> entries);

  size_t size() const;
  bool empty() const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Returns the value stored under `key`, or nullptr when there is none.
  // The pointer stays valid until the map is next changed.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Returns the value stored under `key`. Throws MissingKeyError naming
  // `key` and, when not empty, `where` (the mapping's own name).
  const Value& at(std::string_view key, std::string_view where = {}) const;

  // Returns a copy of the value under `key`, or null when there is none.
  Value get(std::string_view key) const;

  // Stores `value` under `key`: an existing key keeps its position.
  void set(std::string_view key, Value value);

  // Reference to the value under `key`, inserting null at the end first
  // when the key is new.
  Value& operator[](std::string_view key);

  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  std::vector<Entry>::iterator begin();
  std::vector<Entry>::iterator end();

  friend bool operator==(const ConfigMap& a, const ConfigMap& b);

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kText, kList, kMap };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(int64_t{i}) {}
  Value(int64_t i) : data_(i) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(ConfigMap m) : data_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_text() const { return kind() == Kind::kText; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }

  // Typed access. Each throws TypeError naming the kind asked for and the
  // value found when the value is of another kind; `what` (a key or other
  // name), when given, leads the message.
  bool as_bool(std::string_view what = {}) const;
  int64_t as_int(std::string_view what = {}) const;
  double as_double(std::string_view what = {}) const;
  const std::string& as_text(std::string_view what = {}) const;
  const List& as_list(std::string_view what = {}) const;
  List& as_list(std::string_view what = {});
  const ConfigMap& as_map(std::string_view what = {}) const;
  ConfigMap& as_map(std::string_view what = {});

  // Truth value: null, false, 0, 0.0, the empty text, list and map are
  // false; every other value is true.
  bool truthy() const;

  // Equality of kind and content; an integer never equals a double or a
  // boolean.
  friend bool operator==(const Value& a, const Value& b) {
    return a.data_ == b.data_;
  }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List,
               ConfigMap>
      data_;
};

inline size_t ConfigMap::size() const { return entries_.size(); }
inline bool ConfigMap::empty() const { return entries_.empty(); }
inline std::vector<ConfigMap::Entry>::const_iterator ConfigMap::begin() const {
  return entries_.begin();
}
inline std::vector<ConfigMap::Entry>::const_iterator ConfigMap::end() const {
  return entries_.end();
}
inline std::vector<ConfigMap::Entry>::iterator ConfigMap::begin() {
  return entries_.begin();
}
inline std::vector<ConfigMap::Entry>::iterator ConfigMap::end() {
  return entries_.end();
}

// Name of a value's kind, as messages show it: "null", "boolean",
// "integer", "float", "text", "list", "mapping".
std::string_view kind_name(Value::Kind kind);

// Text form of a value, used wherever a message joins a value to text:
// text unchanged; integers in decimal; doubles as the shortest decimal that
// reads back to the same value (255.0, 0.5, 1e-05, 1e+16, inf, nan); True,
// False and None; lists as [a, b] and maps as {'k': v}, in which text
// elements are quoted as a Python repr quotes them.
std::string text_form(const Value& value);

// The quoted form of a text inside a list or map: 'a', "it's", 'a\nb'.
std::string quoted_text(std::string_view text);

// Shortest text form of a double as text_form writes it.
std::string double_text(double d);

// Writes text_form(value).
std::ostream& operator<<(std::ostream& os, const Value& value);

}  // namespace zorv

#endif  // ZORV_COMMON_VALUE_H_
