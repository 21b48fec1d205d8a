/*
 * Runs one conversion in three phases over a shared ConversionState: configure() reads the YAML
 * file, picks the model name, creates the toolkit object and sets it up; load_build_export() and
 * evaluate() then work from that state. A value returned by one of the first two phases ends the
 * conversion with that value, and std::nullopt lets the next phase start. The paths and the
 * platform name are checked before the configuration file is opened, and configure_toolkit() calls
 * the toolkit's config() only after the settings were read and echoed.
 */
#include "api/zorv_convert/convert_model.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "api/zorv_convert/internal.h"
#include "api/zorv_convert/model_config.h"
#include "api/zorv_convert/name_checks.h"
#include "api/zorv_convert/number_text.h"
#include "common/error.h"
#include "common/paths.h"
#include "common/split.h"
#include "common/utf8.h"

namespace zorv::api::zorv_convert {
namespace {

const char kRule[] = "=========================================";

bool exists(const std::string& path) {
  // The error_code overload does not throw, so a path that cannot be examined counts as absent.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Splits channel_mean_value at every single space into numbers: all but
// the last are the channel means, and the last is the scale of every
// channel.
void means_from_channel_mean_value(const std::string& text, Value& mean_vals,
                                   Value& std_vals) {
  // "0 0 0 255" gives means [0, 0, 0] and scales [255, 255, 255]; a lone "128" is all scale and
  // gives two empty lists. Two spaces in a row make an empty piece, which parse_float rejects.
  List numbers;
  for (std::string_view piece : split_at(text, ' ')) {
    numbers.push_back(parse_float(piece, "channel_mean_value '" + text + "'"));
  }
  Value scale = numbers.back();
  numbers.pop_back();
  mean_vals = numbers;
  std_vals = List(numbers.size(), scale);
  // A lone -1 stands for "no value".
  for (Value* v : {&mean_vals, &std_vals}) {
    // Each list is judged on its own: "-1 255" makes the means null and keeps the scales as [255].
    const List& l = v->as_list();
    if (l.size() == 1 && l[0].as_double() == -1.0) *v = Value();
  }
}

// `fallback` covers an absent key only; a key written with a null value yields that null.
Value setting(const ConfigMap& configs, std::string_view key, Value fallback) {
  const Value* v = configs.find(key);
  return v ? *v : fallback;
}

void configure_toolkit(ConversionState& c, const ConfigMap& configs) {
  Value mean_vals, std_vals;
  // Either list alone is ignored, and channel_mean_value is then required.
  if (configs.contains("mean_values") && configs.contains("std_values")) {
    mean_vals = configs.get("mean_values");
    std_vals = configs.get("std_values");
  } else {
    const std::string& text = configs.at("channel_mean_value", "configs")
                                  .as_text("channel_mean_value");
    means_from_channel_mean_value(text, mean_vals, std_vals);
  }
  ConfigArgs a{
      .mean_values = mean_vals,
      .std_values = std_vals,
      .quant_img_RGB2BGR = str2bool(setting(configs, "quant_img_RGB2BGR", false)),
      .quantized_dtype = setting(configs, "quantized_dtype", "asymmetric_quantized-8"),
      .quantized_algorithm = setting(configs, "quantized_algorithm", "normal"),
      .target_platform = c.target_platform(),
      .quantized_method = setting(configs, "quantized_method", "channel"),
      .optimization_level = setting(configs, "optimization_level", 3),
      .model_pruning = str2bool(setting(configs, "model_pruning", false)),
      .quantize_weight = str2bool(setting(configs, "quantize_weight", false)),
      .single_core_mode = str2bool(setting(configs, "single_core_mode", false)),
      .configs = configs,
  };
  if (a.quantized_dtype == Value("asymmetric_quantized-u8")) {
    a.quantized_dtype = "asymmetric_quantized-8";
  }
  say(c, "mean_values:" + text_form(a.mean_values));
  say(c, "std_values:" + text_form(a.std_values));
  say(c, "quant_img_RGB2BGR: " + text_form(a.quant_img_RGB2BGR));
  // A missing `quantize` key throws here, before config() is called.
  say(c, "quantize: " + text_form(c.model.at("quantize", "models")));
  say(c, "quantized_dtype: " + text_form(a.quantized_dtype));
  say(c, "quantized_algorithm: " + text_form(a.quantized_algorithm));
  say(c, "target_platform: " + a.target_platform);
  say(c, "quantized_method: " + text_form(a.quantized_method));
  say(c, "optimization_level: " + text_form(a.optimization_level));
  c.zorv->config(a);
}

}  // namespace

std::optional<int> configure(ConversionState& c) {
  const ConvertModelArgs& args = c.args;
  if (!args.config_path || !args.target_platform || !args.out_path) {
    say(c, "parameter error");
    return -1;
  }
  // Checked ahead of exists(), so a path holding a NUL byte is an error rather than a file
  // reported as absent.
  check_path_text(*args.config_path, "config_path");
  check_path_text(*args.out_path, "out_path");
  if (!valid_utf8(*args.target_platform)) {
    throw ValueError("target_platform " + quoted_text(*args.target_platform) +
                     " is not valid UTF-8 text");
  }
  c.yaml_config_file =
      args.config_path->empty() ? "model_config.yml" : *args.config_path;
  if (!exists(c.yaml_config_file)) {
    say(c, "model config " + c.yaml_config_file + " not exist!");
    return -1;
  }
  c.config_dir = absolute_path(folder_part(c.yaml_config_file));
  say(c, kRule);
  say(c, "convert_model:");
  say(c, "  config_path=" + *args.config_path);
  say(c, "  config_dir=" + c.config_dir);
  say(c, "  out_path=" + c.out_path());
  say(c, "  target_platform=" + c.target_platform());
  say(c, kRule);
  Value document = parse_model_config(c.yaml_config_file, *c.ctx.out);
  say(c, kRule);
  c.zorv_version = get_zorv_version(c.target_platform());

  ConfigMap& top = document.as_map(c.yaml_config_file);
  top.at("models", c.yaml_config_file);  // throws when absent
  Value& models = *top.find("models");
  if (models.is_null()) {
    say(c, "Error: has not valid model config in " + c.yaml_config_file);
    return -1;
  }
  // Taken from the document, not copied: it may be large.
  c.model = std::move(models.as_map("models"));
  // Refers into c.model, so it has to be taken after the move above.
  const ConfigMap& configs =
      c.model.at("configs", "models").as_map("configs");

  // The argument wins over the file's `name`; either one is checked, as it becomes part of the
  // output path.
  if (args.model_name) {
    c.model_name = *args.model_name;
    check_model_name(c.model_name, "model_name");
  } else if (const Value* name = c.model.find("name")) {
    c.model_name = name->as_text("name");
    check_model_name(c.model_name, "name");
  } else {
    say(c, "error\xEF\xBC\x81\xEF\xBC\x81\xEF\xBC\x81 Please provide the model name");
    return -1;
  }
  c.zorv = c.ctx.make_zorv(flag(args.verbose, "verbose"));
  if (c.zorv_version == 1) {
    say(c, "Currently not supported for zorv-toolkit1.");
    // Not a failure: loading, building and exporting still run, without config() having been
    // called.
    return std::nullopt;
  }
  configure_toolkit(c, configs);
  return std::nullopt;
}

std::optional<int> convert_model(const ConvertModelArgs& args,
                                 const Context& ctx) {
  // The state keeps references to `args` and `ctx`, which must outlive it.
  ConversionState c{.args = args, .ctx = ctx};
  if (std::optional<int> result = configure(c)) return result;
  if (std::optional<int> result = load_build_export(c)) return result;
  // Gives no result: a failed device step ends the process instead.
  evaluate(c);
  return std::nullopt;
}

}  // namespace zorv::api::zorv_convert
