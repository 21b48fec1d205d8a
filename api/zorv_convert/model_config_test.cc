/*
 * Checks platform lookup, the two boolean helpers and configuration parsing. The parsing tests
 * write real files into a temporary folder and look at both the returned value and the echo
 * stream, since what has been echoed at the moment of a failure is part of the contract.
 */
#include "api/zorv_convert/model_config.h"

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "api/zorv_convert/yaml_reader.h"
#include "common/error.h"
#include "common/scoped_temp_dir.h"

namespace zorv::api::zorv_convert {
namespace {

TEST(ModelConfigTest, GenerationOfTargetPlatforms) {
  for (const char* first : {"qx2100", "qx3390", "qx1010", "qx1020"}) {
    EXPECT_EQ(get_zorv_version(first), 1) << first;
  }
  // Matching is exact: upper case, a trailing space and the empty name all fall through to 2.
  for (const char* second : {"qx7200", "QX2100", "qx2100 ", "", "other"}) {
    EXPECT_EQ(get_zorv_version(second), 2) << second;
  }
}

TEST(ModelConfigTest, Str2boolAcceptsTheWordsInAnyCase) {
  for (const char* yes : {"yes", "YeS", "t", "T", "1", "TRUE", "y"}) {
    EXPECT_EQ(str2bool(yes), Value(true)) << yes;
  }
  for (const char* no : {"no", "NO", "f", "0", "False", "N"}) {
    EXPECT_EQ(str2bool(no), Value(false)) << no;
  }
  EXPECT_EQ(str2bool("DEBUG"), Value("debug"));
  EXPECT_EQ(str2bool(false), Value(false));
  for (const char* bad : {"deb", "g", "", " yes", "yes "}) {
    // The try block lets the message be checked as well as the type; ADD_FAILURE does not stop the
    // loop, so the remaining words still run.
    try {
      str2bool(bad);
      ADD_FAILURE() << bad;
    } catch (const ArgumentTypeError& e) {
      EXPECT_STREQ(e.what(), "Boolean value expected.");
    }
  }
  // The number 1 is refused although the text "1" means true: only booleans and texts are
  // accepted.
  EXPECT_THROW(str2bool(1), TypeError);
  EXPECT_THROW(str2bool(Value()), TypeError);
}

TEST(ModelConfigTest, FixDictBoolValueChangesOnlyExactWords) {
  ConfigMap m{{"a", "true"}, {"b", "TRUE"}, {"c", "False"}, {"d", 1},
              {"e", ConfigMap{{"x", "true"}}}};
  fix_dict_bool_value(m);
  // "TRUE" stays a text because just two spellings of each word are converted, and the inner
  // "true" stays because nested maps are not entered.
  EXPECT_EQ(m, (ConfigMap{{"a", true}, {"b", "TRUE"}, {"c", false}, {"d", 1},
                          {"e", ConfigMap{{"x", "true"}}}}));
}

std::string error_of(const std::string& path, std::ostream& out) {
  try {
    parse_model_config(path, out);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(ModelConfigTest, ParseEchoesTheFileThenParsesIt) {
  ScopedTempDir tmp;
  std::ostringstream out;
  auto empty = tmp.write("empty.yml", "");
  EXPECT_TRUE(parse_model_config(empty.string(), out).is_null());
  EXPECT_EQ(out.str(), "\n");

  out.str("");
  // Mixes all the line breaks: CRLF and a lone CR each become one LF, and the final CR CR LF
  // becomes two. The echo adds one more, hence three at the end.
  auto list = tmp.write("list.yml", "- a\r\n- 2\r- b\r\r\n");
  EXPECT_EQ(parse_model_config(list.string(), out), Value(List{"a", 2, "b"}));
  EXPECT_EQ(out.str(), "- a\n- 2\n- b\n\n\n");

  // Text that is not UTF-8 is refused with its position, before any echo;
  // text that is not YAML is echoed first.
  out.str("");
  std::string bad = tmp.write("bad.yml", "a: 1\r\nb: \xff\n").string();
  EXPECT_EQ(error_of(bad, out), bad + ":2:4: invalid UTF-8 byte 0xff");
  EXPECT_THROW(parse_model_config((tmp.path() / "none.yml").string(), out),
               std::filesystem::filesystem_error);
  // Covers both failures above: neither the bad byte nor the absent file may leave anything in the
  // stream.
  EXPECT_EQ(out.str(), "");
  std::string broken = tmp.write("broken.yml", "a: [1\n").string();
  EXPECT_THROW(parse_model_config(broken, out), FormatError);
  EXPECT_EQ(out.str(), "a: [1\n\n");
}

TEST(ModelConfigTest, FileBeyondTheLimitIsRefusedUnread) {
  ScopedTempDir tmp;
  std::ostringstream out;
  // A sparse file one byte past the limit: refused from its size alone.
  std::string big = tmp.write("big.yml", "").string();
  std::filesystem::resize_file(big, kMaxYamlFileBytes + 1);
  EXPECT_EQ(error_of(big, out),
            big + ": the model configuration is larger than the limit of 67108864 bytes");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace zorv::api::zorv_convert
