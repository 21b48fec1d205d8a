/*
 * Turns a command line into one conversion and the conversion's result into an exit status. The
 * options are declared on a parser, the parse result is keyed by long option name, and those
 * values are then moved into the argument structure that the conversion takes. Lookup is by
 * string, so a long name changed in the declaration must change in the same way where the
 * arguments are filled.
 */
#include "api/zorv_convert/entry.h"

#include <optional>
#include <string>
#include <utility>

namespace zorv::api::zorv_convert {
namespace {

// Treats a missing key and a null value alike, so the caller tests one condition only. The option
// name is passed to as_text to identify the value being read.
std::optional<std::string> text_or_nullopt(const ConfigMap& parsed,
                                           const char* long_name) {
  const Value* value = parsed.find(long_name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return value->as_text(long_name);
}

}  // namespace

void declare_zorv_convert_options(ArgumentParser& parser) {
  parser.add_argument("-i", "--input", "yml config file path",
                      {.required = true});
  parser.add_argument("-o", "--output", "output dir", {.required = true});
  parser.add_argument("-t", "--target_platform",
                      "target_platform, support qx7100/qx7110/qx7120/qx7200",
                      {.arg_type = ArgType::text(), .required = true});
  parser.add_argument("-e", "--eval_perf_memory",
                      "eval model perf and memory, board debugging is "
                      "required, multi adb device use -d, default=false",
                      {.arg_type = ArgType::boolean(), .default_value = false});
  parser.add_argument("-a", "--accuracy_analysis",
                      "Usage: -a \"xx1.jpg xx2.jpg\". Simulator "
                      "accuracy_analysis, if want to turn on board "
                      "accuracy_analysis, please use -d",
                      {.arg_type = ArgType::text()});
  parser.add_argument("-v", "--verbose",
                      "whether to print detailed log information on the "
                      "screen, default=false",
                      {.arg_type = ArgType::boolean(), .default_value = false});
  // This type accepts both forms: a bare -d gives true, while "-d 0123abc" gives the text
  // "0123abc".
  parser.add_argument("-d", "--device_id",
                      "Single adb device usage: -d. Multi adb device "
                      "usage\xEF\xBC\x9A-d device_id",
                      {.arg_type = ArgType::str_and_bool()});
}

ConvertModelArgs convert_model_args(const ConfigMap& parsed) {
  std::optional<std::string> input_path =
      text_or_nullopt(parsed, "--input");
  std::optional<std::string> output_dir = text_or_nullopt(parsed, "--output");
  std::optional<std::string> target_platform =
      text_or_nullopt(parsed, "--target_platform");
  // The four Value fields are passed on unconverted, which keeps null distinct from false and
  // leaves checking their kind to the steps that read them.
  return ConvertModelArgs{
      .config_path = std::move(input_path),
      .target_platform = std::move(target_platform),
      .out_path = std::move(output_dir),
      .model_name = std::nullopt,
      .eval_perf_memory = parsed.get("--eval_perf_memory"),
      .accuracy_analysis = parsed.get("--accuracy_analysis"),
      .verbose = parsed.get("--verbose"),
      .set_input_size_list_str = nullptr,
      .set_configs = nullptr,
      .device_id = parsed.get("--device_id"),
  };
}

int run_zorv_convert(int argc, const char* const* argv, const Context& ctx) {
  ArgumentParser parser("Convert Models", ctx);
  declare_zorv_convert_options(parser);
  const ConfigMap parsed = parser.parse_args(argc, argv);
  const std::optional<int> result =
      convert_model(convert_model_args(parsed), ctx);
  // An empty optional does not equal -1, so a conversion that gives back no number also ends with
  // 0.
  return result == -1 ? 1 : 0;
}

}  // namespace zorv::api::zorv_convert
