/*
 * Checks both the values that parse_yaml builds and the exact messages it throws. Inputs go
 * through parse, which names the source t.yml; failure cases also go through error_of, so an
 * expected message fixes wording, line and column together. The tests share no state. The last
 * three generate their documents in code to probe the limits on values, text bytes and nesting.
 */
#include "api/zorv_convert/yaml_reader.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"

namespace zorv::api::zorv_convert {
namespace {

Value parse(const std::string& text) { return parse_yaml(text, "t.yml"); }

// Gives the FormatError's message, or "no error" when parsing succeeds, which the nesting test
// uses to assert acceptance. An exception of another type is not caught here.
std::string error_of(const std::string& text) {
  try {
    parse(text);
  } catch (const FormatError& e) {
    return e.what();
  }
  return "no error";
}

// The near misses mark the edges of each form: 1e-5 lacks a dot, 1.0e5 lacks a sign in its
// exponent, +.5 has a sign before a leading dot, and 60 is too large for a base-60 group, so all
// four stay text. 190:20:30 is 190 * 3600 + 20 * 60 + 30 = 685230.
TEST(YamlReaderTest, PlainScalarsAreTypedAndOthersStayText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* yaml;
    Value expected;
  } cases[] = {
      {"1e-5", "1e-5"},
      {"1.0e-5", 1.0e-5},
      {"1.0e5", "1.0e5"},
      {"0o17", "0o17"},
      {"010", 8},
      {"0x1F", 31},
      {"-0b101", -5},
      {"1_000", 1000},
      {"190:20:30", 685230},
      {"1:60", "1:60"},
      {"190:20:30.15", 685230.15},
      {"1.", 1.0},
      {".5", 0.5},
      {"+.5", "+.5"},
      {".inf", inf},
      {"-.inf", -inf},
      {"yes", true},
      {"OFF", false},
      {"y", "y"},
      {"~", Value()},
      {"Null", Value()},
      {"nULL", "nULL"},
      {"2024-01-01", "2024-01-01"},
      {"=", "="},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"'yes'", "yes"},
      {"\"010\"", "010"},
      {"|\n  12\n", "12\n"},
      {"!!str 12", "12"},
      {"!!int \"0x10\"", 16},
      {"!!float 1", 1.0},
      {"!!bool On", true},
      {"!!null ''", Value()},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.yaml), c.expected) << c.yaml;
  // NaN is unequal to itself, so it is checked with isnan and not by a row of the table.
  EXPECT_TRUE(std::isnan(parse(".NaN").as_double()));
}

TEST(YamlReaderTest, NestedMappingsAndListsKeepFileOrderAndScalarKeysTakeTextForm) {
  Value doc = parse(
      "zeta: 1\n"
      "alpha:\n"
      "  - name: x\n"
      "    b: [1, 2]\n"
      "  - []\n"
      "mid: {y: 2, x: 1}\n"
      "1: int key\n"
      "true: bool key\n"
      "~: null key\n"
      "1.0: float key\n"
      "\"quoted\": text key\n");
  ConfigMap expected{
      {"zeta", 1},
      {"alpha", List{ConfigMap{{"name", "x"}, {"b", List{1, 2}}}, List{}}},
      {"mid", ConfigMap{{"y", 2}, {"x", 1}}},
      {"1", "int key"},
      {"True", "bool key"},
      {"None", "null key"},
      {"1.0", "float key"},
      {"quoted", "text key"},
  };
  EXPECT_EQ(doc, Value(expected));
}

TEST(YamlReaderTest, MergeKeyYieldsToWrittenKeysInTheLoaderOrder) {
  // In top, the list first gives k: 9 and z: 1 from its last mapping, then *m sets k to 5 and adds
  // m and j. The second merge adds w and q: 7, and the written q: 0 replaces that 7.
  Value doc = parse(
      "base: &b {k: 1, m: {n: 2}}\n"
      "mid: &m\n"
      "  <<: *b\n"
      "  k: 5\n"
      "  j: 6\n"
      "top:\n"
      "  q: 0\n"
      "  <<: [*m, {k: 9, z: 1}]\n"
      "  <<: {w: 1, q: 7}\n"
      "quoted: {\"<<\": {a: 1}}\n");
  ConfigMap m{{"n", 2}};
  // In mid the merge puts k and m first; the written k: 5 then replaces the merged 1 in place and
  // j is appended.
  EXPECT_EQ(doc.as_map().at("mid"), Value(ConfigMap{{"k", 5}, {"m", m}, {"j", 6}}));
  // Merged keys come first: of a list, the last mapping's keys first, the
  // values of earlier mappings winning; written keys win over all of them.
  EXPECT_EQ(doc.as_map().at("top"),
            Value(ConfigMap{{"k", 5}, {"z", 1}, {"m", m}, {"j", 6}, {"w", 1}, {"q", 0}}));
  // A quoted << is an ordinary text key, so nothing is merged.
  EXPECT_EQ(doc.as_map().at("quoted"), Value(ConfigMap{{"<<", ConfigMap{{"a", 1}}}}));
}

TEST(YamlReaderTest, RepeatedKeyKeepsFirstPositionAndLastValue) {
  EXPECT_EQ(parse("a: 1\nb: 2\na: 3\n"), Value(ConfigMap{{"a", 3}, {"b", 2}}));
}

TEST(YamlReaderTest, AliasYieldsACopyOfTheAnchoredValue) {
  ConfigMap base{{"x", List{1, "two"}}};
  EXPECT_EQ(parse("base: &b {x: [1, two]}\nuse: *b\nlist: [*b, *b]\n"),
            Value(ConfigMap{{"base", base}, {"use", base}, {"list", List{base, base}}}));
}

TEST(YamlReaderTest, EmptyDocumentIsNullAndOtherTopLevelsAreKept) {
  struct Case {
    const char* yaml;
    Value expected;
  } cases[] = {
      {"", Value()},
      {"# only a comment\n", Value()},
      {"---\n", Value()},
      {"- 1\n- a\n", List{1, "a"}},
      {"--- x\n...\n", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.yaml), c.expected) << c.yaml;
}

TEST(YamlReaderTest, ErrorsNameFileLineAndColumn) {
  // Columns count characters, not bytes: the two-byte letter after kl takes one column, so 0xff is
  // at column 6. The bytes ed a0 80 would encode a surrogate, which UTF-8 forbids. A bad merge
  // element reached through an alias is reported at the alias (2:9), one written in place at its
  // own position (2:16).
  struct Case {
    std::string yaml;
    const char* message;
  } cases[] = {
      {"a: !!python/object:os.system x\n",
       "t.yml:1:4: unknown tag '!!python/object:os.system'"},
      {"- !foo x\n", "t.yml:1:3: unknown tag '!foo'"},
      {"n: !!int abc\n", "t.yml:1:4: 'abc' is not a valid !!int"},
      {"a: !!seq x\n", "t.yml:1:4: tag '!!seq' does not apply to a scalar"},
      {"a: [1\n",
       "t.yml:2:1: did not find expected ',' or ']' (while parsing a flow sequence at 1:4)"},
      {"a: b: c\n", "t.yml:1:5: mapping values are not allowed in this context"},
      {"? [1]\n: 2\n", "t.yml:1:3: a mapping key must be a scalar, found a sequence"},
      {"- *y\n", "t.yml:1:3: unknown anchor 'y'"},
      {"&a [*a]\n", "t.yml:1:5: alias '*a' refers to a node that contains it"},
      {"a: &x 1\nb: &x 2\n", "t.yml:2:4: duplicate anchor 'x' (first at 1:4)"},
      {"a: 1\n---\nb: 2\n", "t.yml:2:1: expected a single document, found another document"},
      {"a: 1\r\nkl\xc3\xa9: \xff\n", "t.yml:2:6: invalid UTF-8 byte 0xff"},
      {"? &k [1]\n: 2\n? *k\n: 3\n", "t.yml:1:3: a mapping key must be a scalar, found a sequence"},
      {"a: &k [1]\n*k : 2\n", "t.yml:2:1: a mapping key must be a scalar, found a sequence"},
      {"l: &l [{x: 1}, 2]\nm: {<<: *l}\n", "t.yml:2:9: expected a mapping for merging, found a scalar"},
      {"a: \xed\xa0\x80\n", "t.yml:1:4: invalid UTF-8 byte 0xed"},
      {"a: \x01\n", "t.yml:1:4: control characters are not allowed"},
      {"big: 9223372036854775808\n",
       "t.yml:1:6: integer '9223372036854775808' does not fit in 64 bits"},
      {"a:\n  <<: 1\n",
       "t.yml:2:7: expected a mapping or list of mappings for merging, found a scalar"},
      {"a:\n  <<: [{x: 1}, 2]\n", "t.yml:2:16: expected a mapping for merging, found a scalar"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.yaml), c.message) << c.yaml;
}

TEST(YamlReaderTest, AliasBombIsRefusedBeforeItExpands) {
  std::string yaml = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each list holds nine aliases of the one before, so, counting the list itself, a to f expand to
  // 10, 91, 820, 7381, 66430 and 597871 values, about 673000 together. The first alias in g would
  // add 597871 more and pass 1000000.
  for (char level = 'b'; level <= 'j'; ++level) {
    std::string previous(1, static_cast<char>(level - 1));
    yaml += std::string(1, level) + ": &" + level + " [*" + previous;
    for (int i = 1; i < 9; ++i) yaml += ", *" + previous;
    yaml += "]\n";
  }
  // Line 7 is the first whose expansion passes the bound, at its first alias.
  EXPECT_EQ(error_of(yaml), "t.yml:7:8: document expands to more than 1000000 values");
}

TEST(YamlReaderTest, AliasesAreBoundedByTheBytesTheyExpandTo) {
  // A 1 MiB text, a list of 1000 aliases of it, then 990 aliases of that
  // list: a 1 MB file that would expand to a terabyte, at the top level or
  // under `models`.
  auto bomb = [](const std::string& indent) {
    // The anchored text itself counts too: at the top level, 126 aliases make 127 MiB plus the
    // one-byte keys a and b, so one more alias gives 128 MiB and 2 bytes. Under models the extra
    // line and the indent move the error from 2:512 to 3:514.
    std::string yaml = indent + "a: &a " + std::string(1 << 20, 'x') + "\n" + indent + "b: &b [*a";
    for (int i = 1; i < 1000; ++i) yaml += ", *a";
    yaml += "]\n" + indent + "c: [*b";
    for (int i = 1; i < 990; ++i) yaml += ", *b";
    return yaml + "]\n";
  };
  // The 127th alias of the text passes 128 MiB: after "b: &b [" and 126 "*a, ".
  EXPECT_EQ(error_of(bomb("")), "t.yml:2:512: document expands to more than 128 MiB of text");
  EXPECT_EQ(error_of("models:\n" + bomb("  ")),
            "t.yml:3:514: document expands to more than 128 MiB of text");

  // Within the bounds, every alias still yields the anchored value.
  Value doc = parse("a: &a " + std::string(1 << 20, 'x') + "\nb: [*a, *a]\n");
  EXPECT_EQ(doc.as_map().at("b"), Value(List(2, std::string(1 << 20, 'x'))));
}

TEST(YamlReaderTest, NestingIsBoundedAlsoThroughAliases) {
  auto brackets = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(error_of(brackets(kMaxYamlDepth)), "no error");
  EXPECT_EQ(error_of(brackets(kMaxYamlDepth + 1)),
            "t.yml:1:1001: nesting deeper than 1000 levels");

  // Each list holds an alias of the one before, one level deeper each time.
  std::string chain = "a0: &a0 [x]\n";
  for (int i = 1; i < kMaxYamlDepth; ++i) {
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
             std::to_string(i - 1) + "]\n";
  }
  EXPECT_EQ(error_of(chain), "t.yml:999:14: nesting deeper than 1000 levels");
}

}  // namespace
}  // namespace zorv::api::zorv_convert
