// Helpers that read and normalise what a conversion starts from: the
// toolkit generation of a target platform, the YAML model configuration,
// boolean-like settings and the dataset list file.
#ifndef ZORV_API_ZORV_CONVERT_MODEL_CONFIG_H_
#define ZORV_API_ZORV_CONVERT_MODEL_CONFIG_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/dataset_list.h"
#include "common/value.h"

namespace zorv::api::zorv_convert {

// 1 for the first-generation platforms "qx2100", "qx3390", "qx1010" and
// "qx1020" (compared exactly), 2 for every other name.
int get_zorv_version(std::string_view target_platform);

// Reads the model configuration `yaml_config_file` as UTF-8 text, writes
// the text followed by one line break to `out`, and returns the parsed
// document: a ConfigMap, a List, a scalar, or null for an empty document.
// Line breaks are read as LF whatever the file uses. Throws
// filesystem_error when the file cannot be opened or read, FormatError
// naming the file when it is not a regular file or holds more than
// kMaxYamlFileBytes (refused before it is read; nothing is echoed then),
// and FormatError naming the file, line and column for text that is not
// UTF-8 (not echoed either) or not valid YAML (echoed first).
Value parse_model_config(const std::string& yaml_config_file, std::ostream& out);

// Turns the text values "True"/"true" and "False"/"false" of `items_dict`
// into booleans, in place; nested lists and mappings are not visited.
void fix_dict_bool_value(ConfigMap& items_dict);

// A boolean stays as it is; the texts yes/true/t/y/1 and no/false/f/n/0, in
// any letter case, give true and false; "debug" in any case gives the text
// "debug". Throws ArgumentTypeError("Boolean value expected.") for any other
// text, and TypeError for a value that is neither boolean nor text.
Value str2bool(const Value& v);

// The dataset list of `dataset`: at most one sample of absolute paths.
// See read_dataset_list for the format, the working-folder switch and the
// errors.
std::vector<Sample> get_input_paths(const std::string& dataset);

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_MODEL_CONFIG_H_
