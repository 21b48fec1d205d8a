/*
 * Matches command-line tokens against the declared options and gathers their values into a map.
 * Parsing is one pass from left to right in which an option may consume the token after it;
 * required options are checked once the pass is over. Help requests and errors print through the
 * context's stream and then end the process.
 */
#include "api/zorv_convert/argument_parser.h"

#include <ostream>

namespace zorv::api::zorv_convert {
namespace {

bool begins_with_dash(const std::string& token) {
  return !token.empty() && token[0] == '-';
}

}  // namespace

ArgumentParser::ArgumentParser(std::string description, const Context& ctx)
    : description(std::move(description)), ctx_(ctx) {}

void ArgumentParser::add_argument(std::string short_name,
                                  std::string long_name,
                                  std::string description,
                                  ArgOptions options) {
  ArgInfo info{.long_name = std::move(long_name),
               .description = std::move(description),
               .type = std::move(options.arg_type),
               .required = options.required,
               .default_value = std::move(options.default_value)};
  if (ArgInfo* existing = find(short_name)) {
    *existing = std::move(info);
    return;
  }
  arguments.emplace_back(std::move(short_name), std::move(info));
}

ConfigMap ArgumentParser::parse_args(int argc, const char* const* argv) {
  // Comes before the check for required options, so an empty command line shows the help with
  // status 0 even when some are required.
  if (argc <= 1) {
    print_help();
    end_process(ctx_, 0);
  }
  ConfigMap result;
  for (int pos = 1; pos < argc; ++pos) {
    const std::string token = argv[pos];
    ArgInfo* info = begins_with_dash(token) ? find(token) : nullptr;
    // The help tokens are tested only after the lookup has failed, which lets a declared "-h" take
    // precedence.
    if (info == nullptr) {
      if (token == "-h" || token == "--help") {
        print_help();
        end_process(ctx_, 0);
      }
      fail("Error: Unknown argument '" + token + "'");
    }
    // A token such as "-5" counts as an option, not as a value, while an empty token does count as
    // a value.
    const bool value_follows =
        pos + 1 < argc && !begins_with_dash(argv[pos + 1]);
    if (info->type.kind() == ArgType::Kind::kStrAndBool) {
      // Written back into the declaration. If "-v" is first followed by "-o", it becomes boolean,
      // and a later "-v x" stores true and then stops at "x" as an unknown argument.
      info->type = value_follows ? ArgType::text() : ArgType::boolean();
    }
    if (info->type.kind() == ArgType::Kind::kBoolean) {
      result.set(info->long_name, true);
      continue;
    }
    if (!value_follows) {
      fail("Error: Missing value for argument '" + token + "'");
    }
    // Advancing pos here consumes the value, so the loop does not look at it again as an option.
    const std::string value = argv[++pos];
    if (info->type.kind() == ArgType::Kind::kConversion) {
      result.set(info->long_name, info->type.convert()(value));
    } else {
      result.set(info->long_name, value);
    }
  }
  for (const auto& [short_name, info] : arguments) {
    // Goes by long name, so options that share one satisfy the check for each other.
    if (info.required && !result.contains(info.long_name)) {
      fail("Error: Missing required argument '" + short_name + "'");
    }
  }
  return result;
}

void ArgumentParser::print_help() const {
  std::ostream& out = *ctx_.out;
  out << description << '\n'
      << "Usage: python script.py [OPTIONS]\n"
      << "Options:\n";
  for (const auto& [short_name, info] : arguments) {
    out << "  " << short_name << ", " << info.long_name << " : "
        << info.description;
    // A default hides the "(required)" mark when an option has both.
    if (!info.default_value.is_null()) {
      out << " (default: " << text_form(info.default_value) << ")";
    } else if (info.required) {
      out << " (required)";
    }
    out << '\n';
  }
}

// The pointer refers into the vector, so it must not be kept across add_argument, which may move
// the elements.
ArgInfo* ArgumentParser::find(const std::string& short_name) {
  for (auto& [name, info] : arguments) {
    if (name == short_name) return &info;
  }
  return nullptr;
}

void ArgumentParser::fail(const std::string& message) const {
  *ctx_.out << message << '\n';
  print_help();
  // Must not return: parse_args dereferences a null info right after an unknown argument
  // otherwise.
  end_process(ctx_, 1);
}

}  // namespace zorv::api::zorv_convert
