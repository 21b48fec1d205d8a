#include "api/zorv_convert/model_config.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "api/zorv_convert/yaml_reader.h"
#include "common/error.h"
#include "common/utf8.h"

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

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error(
        "cannot open the model configuration", path,
        std::error_code(errno, std::generic_category()));
  }
  std::string raw((std::istreambuf_iterator<char>(in)),
                  std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw std::filesystem::filesystem_error(
        "cannot read the model configuration", path,
        std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  return raw;
}

}  // namespace

int get_zorv_version(std::string_view target_platform) {
  for (std::string_view first : {"qx2100", "qx3390", "qx1010", "qx1020"}) {
    if (target_platform == first) return 1;
  }
  return 2;
}

Value parse_model_config(const std::string& yaml_config_file,
                         std::ostream& out) {
  std::string raw = read_whole_file(yaml_config_file);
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
  std::string lower = v.as_text();
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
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
