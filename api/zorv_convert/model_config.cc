/*
 * Gathers what a conversion starts from. A configuration file is read whole under a size limit,
 * gets LF line breaks and only then is parsed, so the echo and the reported positions both follow
 * the normalised text. The two boolean helpers differ in strictness: one rewrites exact words in a
 * map and leaves everything else, the other takes more words in any case and throws on the rest.
 */
#include "api/zorv_convert/model_config.h"

#include <cstring>
#include <string>

#include "api/zorv_convert/yaml_reader.h"
#include "common/ascii.h"
#include "common/error.h"
#include "common/whole_file.h"

namespace zorv::api::zorv_convert {
namespace {

// Turns CRLF and CR line breaks into LF, in place.
void universal_newlines(std::string& text) {
  size_t out = text.find('\r');
  if (out == std::string::npos) return;
  size_t in = out;
  while (in < text.size()) {
    // text[in] is a CR: it becomes one LF, swallowing an LF after it.
    text[out++] = '\n';
    in += in + 1 < text.size() && text[in + 1] == '\n' ? 2 : 1;
    // The run up to the next CR moves as one block, by memmove because the ranges can overlap. For
    // "a\r\nb", `out` is 2 and `in` is 3 here, so "b" moves down one place and the final size is
    // 3.
    size_t next = text.find('\r', in);
    size_t end = next == std::string::npos ? text.size() : next;
    std::memmove(text.data() + out, text.data() + in, end - in);
    out += end - in;
    in = end;
  }
  text.resize(out);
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
  std::string text = read_whole_file(yaml_config_file, "the model configuration",
                                     kMaxYamlFileBytes);
  universal_newlines(text);
  return parse_yaml(text, yaml_config_file, &out);
}

void fix_dict_bool_value(ConfigMap& items_dict) {
  for (auto& [key, value] : items_dict) {
    if (!value.is_text()) continue;
    const std::string& t = value.as_text();
    if (t == "True" || t == "true") {
      // `t` may refer to the text held in `value`, so it must not be read after this assignment.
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
