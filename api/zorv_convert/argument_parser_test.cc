/*
 * Checks the command-line parser in-process by feeding it token lists and comparing what comes
 * back. parse() turns tokens into an argv array, runs one parse and gathers the result, the exit
 * status and the written text in an Outcome. Fixture holds a parser with five options whose output
 * goes to a string stream, and run() hands tokens to parse() with that stream. The tests cover
 * accepted tokens, the endings with help text, option state that lasts from one parse to the next,
 * conversion errors and redeclared options.
 */
#include "api/zorv_convert/argument_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/zorv_convert/test_util.h"

namespace zorv::api::zorv_convert {
namespace {

// What one parse did: the result it returned, or the status it ended with;
// and everything it wrote.
struct Outcome {
  std::optional<ConfigMap> result;
  std::optional<int> status;
  std::string out;
};

// `out` must be the stream the parser's context writes to, since the text is read from it after
// the parse. On return exactly one of `result` and `status` is set: the exit double throws
// ExitCalled, which leaves `result` empty. Other exceptions pass through to the test.
Outcome parse(ArgumentParser& parser, std::ostringstream& out,
              std::vector<std::string> tokens) {
  // The program name goes in before any pointer is taken: inserting may move the strings, and the
  // c_str() pointers below must stay valid until the parse ends.
  tokens.insert(tokens.begin(), "prog");
  std::vector<const char*> argv;
  for (const std::string& t : tokens) argv.push_back(t.c_str());
  Outcome outcome;
  try {
    outcome.result =
        parser.parse_args(static_cast<int>(argv.size()), argv.data());
  } catch (const ExitCalled& e) {
    outcome.status = e.status;
  }
  outcome.out = out.str();
  // Emptied so that a second parse on the same stream reports its own text alone.
  out.str("");
  return outcome;
}

// A parser with one option of each kind, two of them required.
struct Fixture {
  std::ostringstream out;
  ArgumentParser parser{"Test tool", test_context(&out)};

  // Declaration order matters to the tests: the help lists the options in it, -i is reported
  // missing before -o, and -d is found at arguments[3].
  Fixture() {
    parser.add_argument("-i", "--input", "input file", {.required = true});
    parser.add_argument("-o", "--output", "output dir", {.required = true});
    parser.add_argument("-e", "--eval", "evaluate",
                        {.arg_type = ArgType::boolean(),
                         .default_value = false});
    parser.add_argument("-d", "--device", "device",
                        {.arg_type = ArgType::str_and_bool()});
    parser.add_argument("-n", "--number", "a number",
                        {.arg_type = ArgType::conversion(
                             [](const std::string& s) {
                               return Value(std::stoi(s));
                             })});
  }

  Outcome run(std::vector<std::string> tokens) {
    return parse(parser, out, std::move(tokens));
  }
};

const char kHelp[] =
    "Test tool\n"
    "Usage: python script.py [OPTIONS]\n"
    "Options:\n"
    "  -i, --input : input file (required)\n"
    "  -o, --output : output dir (required)\n"
    "  -e, --eval : evaluate (default: False)\n"
    "  -d, --device : device\n"
    "  -n, --number : a number\n";

TEST(ArgumentParserTest, ParsesTokensIntoLongNames) {
  struct Case {
    std::vector<std::string> tokens;
    ConfigMap want;
  };
  const Case cases[] = {
      {{"-i", "a", "-o", "b"}, {{"--input", "a"}, {"--output", "b"}}},
      {{"-o", "b", "-e", "-i", "a"},
       {{"--output", "b"}, {"--eval", true}, {"--input", "a"}}},
      // Given twice: first position, last value.
      {{"-i", "a", "-o", "b", "-i", "c"},
       {{"--input", "c"}, {"--output", "b"}}},
      {{"-i", "", "-o", "b"}, {{"--input", ""}, {"--output", "b"}}},
      {{"-i", "two words", "-o", "b"},
       {{"--input", "two words"}, {"--output", "b"}}},
      // Text-or-flag: true when last or followed by an option, else text.
      {{"-i", "a", "-o", "b", "-d"},
       {{"--input", "a"}, {"--output", "b"}, {"--device", true}}},
      {{"-d", "-i", "a", "-o", "b"},
       {{"--device", true}, {"--input", "a"}, {"--output", "b"}}},
      {{"-d", "serial1", "-i", "a", "-o", "b"},
       {{"--device", "serial1"}, {"--input", "a"}, {"--output", "b"}}},
      {{"-i", "a", "-o", "b", "-n", "42"},
       {{"--input", "a"}, {"--output", "b"}, {"--number", 42}}},
  };
  for (const Case& c : cases) {
    // A new parser for each case, because a parse can change an option's type: -d without a value
    // turns it into a flag for later parses.
    Fixture f;
    Outcome got = f.run(c.tokens);
    ASSERT_TRUE(got.result.has_value()) << got.out;
    EXPECT_EQ(*got.result, c.want) << testing::PrintToString(c.tokens);
    EXPECT_EQ(got.out, "");
  }
}

// The first token that settles the matter decides: `-i a -h -x` gives help and 0, while `-x -h`
// gives an error and 1. No tokens at all count as a request for help, so the missing -i and -o are
// not reported.
TEST(ArgumentParserTest, EndsWithMessageHelpAndStatus) {
  struct Case {
    std::vector<std::string> tokens;
    std::string line;  // written before the help text; "" for none
    int status;
  };
  const Case cases[] = {
      {{}, "", 0},
      {{"-h"}, "", 0},
      {{"--help"}, "", 0},
      {{"-i", "a", "-h", "-x"}, "", 0},
      {{"--input", "a"}, "Error: Unknown argument '--input'", 1},
      {{"a"}, "Error: Unknown argument 'a'", 1},
      {{""}, "Error: Unknown argument ''", 1},
      {{"-x", "-h"}, "Error: Unknown argument '-x'", 1},
      // A boolean option takes no value: the next word is unknown.
      {{"-e", "yes"}, "Error: Unknown argument 'yes'", 1},
      {{"-i"}, "Error: Missing value for argument '-i'", 1},
      {{"-i", "-o", "b"}, "Error: Missing value for argument '-i'", 1},
      {{"-i", "-h"}, "Error: Missing value for argument '-i'", 1},
      {{"-i", "-5"}, "Error: Missing value for argument '-i'", 1},
      // Scan errors come before missing required options; only the first
      // missing one in declaration order is named.
      {{"-e"}, "Error: Missing required argument '-i'", 1},
      {{"-i", "a", "-e"}, "Error: Missing required argument '-o'", 1},
      {{"-e", "-i"}, "Error: Missing value for argument '-i'", 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    Outcome got = f.run(c.tokens);
    SCOPED_TRACE(testing::PrintToString(c.tokens));
    ASSERT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.line.empty() ? kHelp : c.line + "\n" + kHelp);
  }
}

TEST(ArgumentParserTest, TextOrFlagKeepsTheKindOfItsFirstOccurrence) {
  Fixture f;
  // `-d s1` fixes -d as a text option, so the second -d, with nothing after it, lacks a value
  // instead of counting as true.
  Outcome got = f.run({"-i", "a", "-o", "b", "-d", "s1", "-d"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out,
            std::string("Error: Missing value for argument '-d'\n") + kHelp);

  // Resolved as a flag, it stays one for the next parse.
  Fixture g;
  ASSERT_TRUE(g.run({"-i", "a", "-o", "b", "-d"}).result.has_value());
  EXPECT_EQ(g.parser.arguments[3].second.type.kind(),
            ArgType::Kind::kBoolean);
  EXPECT_EQ(g.run({"-i", "a", "-o", "b", "-d", "s1"}).out,
            std::string("Error: Unknown argument 's1'\n") + kHelp);
}

TEST(ArgumentParserTest, ConversionErrorReachesTheCaller) {
  Fixture f;
  // -i and -o are missing too, yet the conversion error wins, because values are converted during
  // the scan and required options are checked after it.
  EXPECT_THROW(f.run({"-n", "abc"}), std::invalid_argument);
}

TEST(ArgumentParserTest, RedeclaringKeepsPositionAndDefaultsOnlyShowInHelp) {
  std::ostringstream out;
  ArgumentParser parser("Desc: \"quoted\"\xEF\xBC\x9A", test_context(&out));
  parser.add_argument("-a", "--alpha", "first");
  parser.add_argument("-b", "--beta", "second", {.required = true});
  // The short name is the key: this replaces the long name, help and settings of the first -a but
  // keeps its place ahead of -b. With both a default and `required`, the help shows the default.
  parser.add_argument("-a", "--apple", "replaced",
                      {.required = true, .default_value = "x y"});
  parser.add_argument("-c", "--count", "n", {.default_value = 3});
  parser.add_argument("-r", "--ratio", "r", {.default_value = 0.5});
  parser.add_argument("-f", "--flag", "f",
                      {.arg_type = ArgType::boolean(), .default_value = true});
  parser.add_argument("nodash", "--never", "never matched");

  parser.print_help();
  EXPECT_EQ(out.str(),
            "Desc: \"quoted\"\xEF\xBC\x9A\n"
            "Usage: python script.py [OPTIONS]\n"
            "Options:\n"
            "  -a, --apple : replaced (default: x y)\n"
            "  -b, --beta : second (required)\n"
            "  -c, --count : n (default: 3)\n"
            "  -r, --ratio : r (default: 0.5)\n"
            "  -f, --flag : f (default: True)\n"
            "  nodash, --never : never matched\n");
  out.str("");

  // A required option with a default is still required; defaults never
  // enter the result; a short name without a dash is never matched.
  EXPECT_THAT(parse(parser, out, {"-b", "1"}).out,
              testing::StartsWith("Error: Missing required argument '-a'\n"
                                  "Desc: "));
  // Values come under the new long name --apple, and the defaults of -c, -r and -f are absent.
  Outcome got = parse(parser, out, {"-b", "1", "-a", "2"});
  ASSERT_TRUE(got.result.has_value());
  EXPECT_EQ(*got.result, (ConfigMap{{"--beta", "1"}, {"--apple", "2"}}));
  EXPECT_EQ(parse(parser, out, {"nodash", "v"}).status, 1);
}

}  // namespace
}  // namespace zorv::api::zorv_convert
