/*
 * Checks the text forms, typed reads, truth values and key order of Value and ConfigMap. Expected
 * texts are literals, except that the escaping of unusual characters is compared with what a
 * Python interpreter prints. For that test, utf8 encodes each code point for quoted_text, while
 * python_reprs gets the reprs of the same code points in one run. from_entries is checked against
 * maps built through set(), in order as well as content.
 */
#include "common/value.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/python_test_util.h"
#include "common/scoped_temp_dir.h"
#include "common/split.h"

namespace zorv {
namespace {

// The cases sit on both sides of each change of form: 0.0001 and 9999999999999998.0 are fixed,
// 1e-05 and 1e16 take an exponent. 1.25e-7 shows the exponent padded to two digits.
TEST(ValueTest, DoubleTextMatchesTheShortestReadBackForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {255.0, "255.0"},   {0.5, "0.5"},         {1e-05, "1e-05"},
      {1e16, "1e+16"},    {1.5e16, "1.5e+16"},  {0.0001, "0.0001"},
      {-0.0, "-0.0"},     {0.1, "0.1"},         {123456.789, "123456.789"},
      {1e22, "1e+22"},    {1.25e-7, "1.25e-07"}, {9999999999999998.0, "9999999999999998.0"},
      {-3.0, "-3.0"},     {1e100, "1e+100"},    {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  // Comparing text lets NaN, which is unequal to itself, and -0.0, which equals 0.0, be checked
  // like the rest.
  for (const Case& c : cases) EXPECT_EQ(double_text(c.value), c.text) << c.text;
}

TEST(ValueTest, TextFormOfScalarsListsAndMaps) {
  EXPECT_EQ(text_form(Value()), "None");
  EXPECT_EQ(text_form(true), "True");
  EXPECT_EQ(text_form(false), "False");
  EXPECT_EQ(text_form(-42), "-42");
  EXPECT_EQ(text_form("plain text"), "plain text");
  EXPECT_EQ(text_form(List{0.0, 0.0, 255.0}), "[0.0, 0.0, 255.0]");
  // Inside a list the text gains quotes that it lacks on its own above, and the nested list
  // follows the same rules.
  EXPECT_EQ(text_form(List{"a", 1, Value(), List{true}}),
            "['a', 1, None, [True]]");
  ConfigMap m{{"k", "v"}, {"n", List{"x"}}};
  EXPECT_EQ(text_form(m), "{'k': 'v', 'n': ['x']}");
  EXPECT_EQ(text_form(List{}), "[]");
  EXPECT_EQ(text_form(ConfigMap{}), "{}");
}

TEST(ValueTest, QuotedTextEscapesAsAReprDoes) {
  EXPECT_EQ(quoted_text("it's"), "\"it's\"");
  EXPECT_EQ(quoted_text("both ' and \""), "'both \\' and \"'");
  EXPECT_EQ(quoted_text("a\\b\n\t\x01"), "'a\\\\b\\n\\t\\x01'");
  EXPECT_EQ(quoted_text("caf\xc3\xa9"), "'caf\xc3\xa9'");
  // Well-formed but not printable, so U+00A0 is escaped as one code point rather than as its two
  // bytes.
  EXPECT_EQ(quoted_text("\xc2\xa0"), "'\\xa0'");
}

// UTF-8 bytes of one code point.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // 0xe9 gives 0xc0 | 3 and 0x80 | 0x29, the bytes c3 a9.
    s += static_cast<char>(0xc0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xe0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return s;
}

// The same characters through Python's repr, one line each.
std::vector<std::string> python_reprs(const std::vector<char32_t>& cps) {
  std::string list;
  for (char32_t cp : cps) list += std::to_string(cp) + ",";
  ScopedTempDir dir;
  // A repr escapes line breaks, so each character yields exactly one line and the output can be
  // split on them.
  const std::string out = run_python(
      dir.path(), "import sys\nfor c in [" + list +
                      "]: sys.stdout.buffer.write(repr(chr(c)).encode("
                      "'utf-8', 'surrogatepass') + b'\\n')\n");
  std::vector<std::string> lines;
  for (std::string_view line : split_at(out, '\n')) lines.emplace_back(line);
  lines.pop_back();  // after the last line break
  return lines;
}

// Characters from each kind Python's repr treats apart: controls, Latin-1,
// format and separator characters, private use (U+E000), unassigned code
// points, and letters and symbols of the other planes.
TEST(ValueTest, QuotedTextEscapesTheCharactersPythonsReprEscapes) {
  const std::vector<char32_t> cps = {
      0x00,    0x1f,    0x20,    0x41,    0x7e,    0x7f,    0x9f,    0xa0,
      0xa1,    0xad,    0xae,    0xe9,    0xff,    0x100,   0x378,   0x5d0,
      0x61c,   0x1680,  0x180e,  0x2000,  0x200b,  0x200d,  0x2028,  0x2029,
      0x202e,  0x2060,  0x2066,  0x3000,  0x4e2d,  0xd7a3,  0xe000,  0xf8ff,
      0xfdd0,  0xfeff,  0xfff9,  0xfffd,  0xffff,  0x10000, 0x1d173, 0x1f600,
      0x1fffe, 0x20000, 0xe0001, 0xe0100, 0xf0000, 0x10fffd};
  const std::vector<std::string> want = python_reprs(cps);
  // Ends the test on a count mismatch, since the loop indexes `want` by positions in `cps`.
  ASSERT_EQ(want.size(), cps.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    EXPECT_EQ(quoted_text(utf8(cps[i])), want[i]) << std::hex << static_cast<uint32_t>(cps[i]);
  }
}

TEST(ConfigMapTest, ReassignKeepsPositionAndMissingKeyNamesIt) {
  ConfigMap m;
  m.set("a", 1);
  m.set("b", 2);
  m.set("a", 3);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, "a");
  EXPECT_EQ(m.at("a"), Value(3));
  EXPECT_TRUE(m.get("zz").is_null());
  try {
    m.at("configs", "models");
    FAIL();
  } catch (const MissingKeyError& e) {
    EXPECT_STREQ(e.what(), "missing key 'configs' in 'models'");
  }
}

TEST(ConfigMapTest, FromEntriesKeepsFirstPositionAndLastValue) {
  // Six entries take the pairwise path; the empty text is an ordinary key and repeats like the
  // others.
  ConfigMap m = ConfigMap::from_entries(
      {{"a", 1}, {"b", 2}, {"a", 3}, {"", 4}, {"b", 5}, {"", 6}});
  EXPECT_EQ(m, (ConfigMap{{"a", 3}, {"b", 5}, {"", 6}}));

  // Past a few entries the keys go through a table: the same rules hold.
  std::vector<ConfigMap::Entry> many;
  ConfigMap expected;
  for (int i = 0; i < 60; ++i) {
    // The 60 entries hold 39 distinct keys: k24 never occurs, because i = 24 and i = 49 both give
    // k3, and from i = 40 the keys start again at k0. So k3 comes at 3, 24, 43 and 49, and must
    // end as 49 in fourth place.
    std::string key = "k" + std::to_string(i % 25 == 24 ? 3 : i % 40);
    many.emplace_back(key, i);
    expected.set(key, i);
  }
  EXPECT_EQ(ConfigMap::from_entries(std::move(many)), expected);
}

TEST(ValueTest, KindsAreDistinctAndWrongKindIsNamed) {
  // Equality needs the same variant alternative, so 1, true and 1.0 all differ, though C++ finds
  // the bare numbers equal.
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(""), Value());
  try {
    Value(5).as_text("quantize");
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "'quantize': expected text, found integer 5");
  }
}

TEST(ValueTest, Truthiness) {
  for (const Value& v : {Value(), Value(false), Value(0), Value(0.0),
                         Value(""), Value(List{}), Value(ConfigMap{})}) {
    EXPECT_FALSE(v.truthy()) << text_form(v);
  }
  // Only emptiness counts for text, lists and maps: "0", a list holding null and a map holding 0
  // are true.
  for (const Value& v : {Value(true), Value(1), Value(-0.5), Value("0"),
                         Value(List{Value()}), Value(ConfigMap{{"a", 0}})}) {
    EXPECT_TRUE(v.truthy()) << text_form(v);
  }
}

}  // namespace
}  // namespace zorv
