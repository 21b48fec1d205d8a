// ArgumentParser: the option parser of the converter's command line.
//
// Every option has a short name ("-i"), the only form matched on the
// command line, and a long name ("--input"), the key of its value in the
// result of parse_args and shown in the help text. Help and error lines go
// to ctx.out; help requests and command-line errors end the program through
// ctx.exit (status 0 for help, 1 for errors).
#ifndef ZORV_API_ZORV_CONVERT_ARGUMENT_PARSER_H_
#define ZORV_API_ZORV_CONVERT_ARGUMENT_PARSER_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/zorv_convert/context.h"
#include "common/value.h"

namespace zorv::api::zorv_convert {

// Turns the token that follows an option into the option's value. Whatever
// it throws reaches the caller of parse_args.
using Conversion = std::function<Value(const std::string& token)>;

// The value kind of an option.
class ArgType {
 public:
  enum class Kind {
    kText,        // takes the next token and stores it unchanged
    kBoolean,     // takes no token; its presence stores true
    kStrAndBool,  // text or boolean, fixed at its first occurrence
    kConversion,  // takes the next token and stores convert(token)
  };

  static ArgType text() { return ArgType(Kind::kText); }
  static ArgType boolean() { return ArgType(Kind::kBoolean); }
  // The "str_and_bool" marker: at its first occurrence in a parse the
  // option becomes text when a token that does not begin with "-" follows,
  // boolean otherwise, and stays so for later occurrences and parses.
  static ArgType str_and_bool() { return ArgType(Kind::kStrAndBool); }
  static ArgType conversion(Conversion convert) {
    return ArgType(Kind::kConversion, std::move(convert));
  }

  // The text kind.
  ArgType() = default;

  Kind kind() const { return kind_; }
  // REQUIRES: kind() is kConversion.
  const Conversion& convert() const { return convert_; }

 private:
  explicit ArgType(Kind kind, Conversion convert = nullptr)
      : kind_(kind), convert_(std::move(convert)) {}

  Kind kind_ = Kind::kText;
  Conversion convert_;
};

// One declared option.
struct ArgInfo {
  std::string long_name;
  std::string description;
  ArgType type = ArgType::text();
  bool required = false;
  // Shown in the help text when not null; never put into a parse result.
  Value default_value = nullptr;
};

// The optional arguments of add_argument.
struct ArgOptions {
  // Value kind. Default: text.
  ArgType arg_type = ArgType::text();
  // Whether parse_args insists on the option. Default: false.
  bool required = false;
  // Shown in the help text. Default: null (none shown).
  Value default_value = nullptr;
};

class ArgumentParser {
 public:
  // The declared options, keyed by short name, in first-declared order.
  using Arguments = std::vector<std::pair<std::string, ArgInfo>>;

  // A parser with no options. Output and exit go through `ctx`, which is
  // copied.
  explicit ArgumentParser(std::string description, const Context& ctx = {});

  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  // Declares an option under `short_name`, replacing an earlier option of
  // that short name in place. Checks nothing: a short name that does not
  // begin with "-" is kept but never matched.
  void add_argument(std::string short_name, std::string long_name,
                    std::string description, ArgOptions options = {});

  // Parses argv[1..argc-1] (argv[0] is the program) and returns a map from
  // long name to value (text, true, or a conversion's result), in order of
  // first appearance; an option given twice keeps its first position and
  // its last value. Options not given have no entry.
  //
  // With no tokens at all, or on "-h" / "--help" (when not declared),
  // writes the help text and ends with status 0. On an unknown token, a
  // missing value or a missing required option, writes its "Error: ..."
  // line and the help text and ends with status 1. Resolves "str_and_bool"
  // options in `arguments` as a side effect.
  ConfigMap parse_args(int argc, const char* const* argv);

  // Writes the description, the usage line, "Options:" and one line per
  // option to ctx.out.
  void print_help() const;

  std::string description;
  Arguments arguments;

 private:
  ArgInfo* find(const std::string& short_name);
  [[noreturn]] void fail(const std::string& message) const;

  Context ctx_;
};

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_ARGUMENT_PARSER_H_
