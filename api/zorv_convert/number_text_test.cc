/*
 * Runs tables of texts through both number parsers: values that must come out exactly, range
 * limits, and texts that must be refused. The refusal tests also compare whole messages, so the
 * wording and the quoted piece are fixed here.
 */
#include "api/zorv_convert/number_text.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"

namespace zorv::api::zorv_convert {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumberTextTest, FloatsReadAsDecimalNumbers) {
  // The two texts with 400 zeros set digits against exponent: 400 - 10 leaves a power of 390, so
  // infinity, and -401 + 10 leaves -391, so zero. The last case has an exponent too long for
  // int64_t.
  struct Case {
    std::string text;
    double want;
  } cases[] = {
      {"0", 0.0},          {" 255 ", 255.0},     {"+1.5", 1.5},
      {"-0.25", -0.25},    {".5", 0.5},          {"5.", 5.0},
      {"1e-05", 1e-05},    {"1E+3", 1000.0},     {"\t2\n", 2.0},
      {"inf", kInf},       {"-Infinity", -kInf}, {"+INF", kInf},
      {"1e999", kInf},     {"-1e999", -kInf},    {"1e-999", 0.0},
      {"0e999", 0.0},      {"1" + std::string(400, '0') + "e-10", kInf},
      {"0." + std::string(400, '0') + "1e10", 0.0},
      {"1e99999999999999999999", kInf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_float(c.text, "ctx"), c.want) << c.text;
  }
  // Needs signbit, since -0.0 compares equal to 0.0 in the table above.
  EXPECT_TRUE(std::signbit(parse_float("-1e-999", "ctx")));
  // NaN is unequal even to itself, so it cannot be a table entry.
  EXPECT_TRUE(std::isnan(parse_float("NaN", "ctx")));
}

TEST(NumberTextTest, IntegersFillSixtyFourBits) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {" +7 ", 7},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_int(c.text, "ctx"), c.want) << c.text;
  }
}

// The message names the piece and the setting it came from.
TEST(NumberTextTest, OtherTextsAreRefusedNamingThePiece) {
  // "infinite" shows that the word must match whole, and "0x10" that hexadecimal is refused rather
  // than read as 0.
  const char* floats[] = {"", " ", "x", "1e", "e5", ".", "0x10", "1,5",
                          "--1", "1 2", "infinite", "1_0"};
  for (const char* text : floats) {
    try {
      parse_float(text, "channel_mean_value 'v'");
      ADD_FAILURE() << text;
    } catch (const NumberFormatError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) +
                                           "' in channel_mean_value 'v' is "
                                           "not a number");
    }
  }
  const char* ints[] = {"", "1.0", "1e3", "--1", "+", "0x1f", "one"};
  for (const char* text : ints) {
    EXPECT_THROW(parse_int(text, "ctx"), NumberFormatError) << text;
  }
  // The first two lie one past either end of int64_t and fail the limit comparison; the third
  // overflows uint64_t as well, so from_chars reports it.
  for (const char* text : {"9223372036854775808", "-9223372036854775809",
                           "99999999999999999999999"}) {
    try {
      parse_int(text, "input size");
      ADD_FAILURE() << text;
    } catch (const NumberFormatError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) +
                                           "' in input size is not an "
                                           "integer that fits in 64 bits");
    }
  }
}

}  // namespace
}  // namespace zorv::api::zorv_convert
