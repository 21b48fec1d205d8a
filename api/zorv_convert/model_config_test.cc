#include "api/zorv_convert/model_config.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/scoped_temp_dir.h"

namespace zorv::api::zorv_convert {
namespace {

TEST(ModelConfigTest, GenerationOfTargetPlatforms) {
  for (const char* first : {"qx2100", "qx3390", "qx1010", "qx1020"}) {
    EXPECT_EQ(get_zorv_version(first), 1) << first;
  }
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
    try {
      str2bool(bad);
      ADD_FAILURE() << bad;
    } catch (const ArgumentTypeError& e) {
      EXPECT_STREQ(e.what(), "Boolean value expected.");
    }
  }
  EXPECT_THROW(str2bool(1), TypeError);
  EXPECT_THROW(str2bool(Value()), TypeError);
}

TEST(ModelConfigTest, FixDictBoolValueChangesOnlyExactWords) {
  ConfigMap m{{"a", "true"}, {"b", "TRUE"}, {"c", "False"}, {"d", 1},
              {"e", ConfigMap{{"x", "true"}}}};
  fix_dict_bool_value(m);
  EXPECT_EQ(m, (ConfigMap{{"a", true}, {"b", "TRUE"}, {"c", false}, {"d", 1},
                          {"e", ConfigMap{{"x", "true"}}}}));
}

TEST(ModelConfigTest, ParseEchoesTheFileThenParsesIt) {
  ScopedTempDir tmp;
  std::ostringstream out;
  auto empty = tmp.write("empty.yml", "");
  EXPECT_TRUE(parse_model_config(empty.string(), out).is_null());
  EXPECT_EQ(out.str(), "\n");

  out.str("");
  auto list = tmp.write("list.yml", "- a\r\n- 2\r\n");
  EXPECT_EQ(parse_model_config(list.string(), out), Value(List{"a", 2}));
  EXPECT_EQ(out.str(), "- a\n- 2\n\n");

  out.str("");
  auto bad = tmp.write("bad.yml", "a: \xff\n");
  EXPECT_THROW(parse_model_config(bad.string(), out), FormatError);
  EXPECT_THROW(parse_model_config((tmp.path() / "none.yml").string(), out),
               std::filesystem::filesystem_error);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace zorv::api::zorv_convert
