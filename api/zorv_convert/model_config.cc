#include "api/zorv_convert/model_config.h"

#include "api/zorv_convert/yaml_reader.h"
#include "common/ascii.h"
#include "common/error.h"
#include "common/utf8.h"
#include "common/whole_file.h"

namespace zorv::api::zorv_convert {
namespace {

// Text with CRLF and CR line breaks turned into LF.
std::string universal_newlines(const std::string& raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text += raw[i];
    }
  }
  return text;
}

// The model configuration is small text; a larger file is refused before
// it is read.
constexpr size_t kMaxConfigBytes = 64 << 20;

}  // namespace

int get_zorv_version(std::string_view target_platform) {
  for (std::string_view first : {"qx2100", "qx3390", "qx1010", "qx1020"}) {
    if (target_platform == first) return 1;
  }
  return 2;
}

Value parse_model_config(const std::string& yaml_config_file,
                         std::ostream& out) {
  std::string raw = read_whole_file(yaml_config_file, "the model configuration",
                                    kMaxConfigBytes);
  if (!valid_utf8(raw)) {
    throw FormatError(yaml_config_file + ": the file is not valid UTF-8 text");
  }
  std::string text = universal_newlines(raw);
  out << text << '\n';
  return parse_yaml(text, yaml_config_file);
}

void fix_dict_bool_value(ConfigMap& items_dict) {
  for (auto& [key, value] : items_dict) {
    if (!value.is_text()) continue;
    const std::string& t = value.as_text();
    if (t == "True" || t == "true") {
      value = true;
    } else if (t == "False" || t == "false") {
      value = false;
    }
  }
}

Value str2bool(const Value& v) {
  if (v.is_bool()) return v;
  if (!v.is_text()) {
    throw TypeError("expected a boolean or a text, found " +
                    std::string(kind_name(v.kind())) + " " + text_form(v));
  }
  const std::string lower = ascii_lower(v.as_text());
  for (const char* yes : {"yes", "true", "t", "y", "1"}) {
    if (lower == yes) return true;
  }
  for (const char* no : {"no", "false", "f", "n", "0"}) {
    if (lower == no) return false;
  }
  if (lower == "debug") return "debug";
  throw ArgumentTypeError("Boolean value expected.");
}

std::vector<Sample> get_input_paths(const std::string& dataset) {
  return read_dataset_list(dataset);
}

}  // namespace zorv::api::zorv_convert
