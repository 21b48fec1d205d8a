#include "common/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/error.h"

namespace zorv {
namespace {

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
  for (const Case& c : cases) EXPECT_EQ(double_text(c.value), c.text) << c.text;
}

TEST(ValueTest, TextFormOfScalarsListsAndMaps) {
  EXPECT_EQ(text_form(Value()), "None");
  EXPECT_EQ(text_form(true), "True");
  EXPECT_EQ(text_form(false), "False");
  EXPECT_EQ(text_form(-42), "-42");
  EXPECT_EQ(text_form("plain text"), "plain text");
  EXPECT_EQ(text_form(List{0.0, 0.0, 255.0}), "[0.0, 0.0, 255.0]");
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
  EXPECT_EQ(quoted_text("\xc2\xa0"), "'\\xa0'");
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
  ConfigMap m = ConfigMap::from_entries(
      {{"a", 1}, {"b", 2}, {"a", 3}, {"", 4}, {"b", 5}, {"", 6}});
  EXPECT_EQ(m, (ConfigMap{{"a", 3}, {"b", 5}, {"", 6}}));
}

TEST(ValueTest, KindsAreDistinctAndWrongKindIsNamed) {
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
  for (const Value& v : {Value(true), Value(1), Value(-0.5), Value("0"),
                         Value(List{Value()}), Value(ConfigMap{{"a", 0}})}) {
    EXPECT_TRUE(v.truthy()) << text_form(v);
  }
}

}  // namespace
}  // namespace zorv
