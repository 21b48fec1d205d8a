// Reader of the YAML model configuration: one YAML document turned into
// plain values (ConfigMap, List, null, booleans, integers, floats, text),
// with the YAML 1.1 implicit typing of plain scalars. No tag ever
// constructs anything but these plain values.
#ifndef ZORV_API_ZORV_CONVERT_YAML_READER_H_
#define ZORV_API_ZORV_CONVERT_YAML_READER_H_

#include <cstddef>
#include <ostream>
#include <string_view>

#include "common/value.h"

namespace zorv::api::zorv_convert {

// Upper bound on the number of values (every scalar, list and mapping, keys
// included) that a document may expand to once its aliases are followed.
inline constexpr size_t kMaxYamlValues = 1000000;

// Upper bound on the bytes of scalar text (keys included) that a document
// may expand to once its aliases are followed: twice the largest model
// configuration file that is read, so that no file within that limit is
// refused for its plain size.
inline constexpr size_t kMaxYamlTextBytes = size_t{128} << 20;

// The largest model configuration file that parse_model_config reads.
inline constexpr size_t kMaxYamlFileBytes = size_t{64} << 20;

// Upper bound on how deeply lists and mappings may nest, aliases followed.
inline constexpr int kMaxYamlDepth = 1000;

// Parses `text` as one YAML document. `file_name` names the source in errors.
// When `echo` is given, `text` and a line break are written to it once the
// text is known to be UTF-8, before it is parsed: text that is not UTF-8 is
// never echoed, text that is not valid YAML is.
// Returns the top-level value: a ConfigMap for a mapping (keys in file
// order, each scalar key in its text form, so `1:` gives "1" and `~:` gives
// "None"), a List for a sequence, a scalar, or null for an empty document.
//
// Plain, untagged scalars are typed: null (~, null, Null, NULL, nothing),
// booleans (yes/no/true/false/on/off in lower, capitalised or upper case),
// integers (decimal, 0b binary, leading-0 octal, 0x hex, base 60 as in
// 1:30), floats (1.5, 1.0e-5, .5, 1:30.5, .inf, .nan); everything else,
// and every quoted or block scalar, is text. The tags !!str, !!int,
// !!float, !!bool, !!null, !!seq and !!map are honoured. A merge key `<<`
// brings in a mapping, or a list of mappings, under the keys written
// beside it; a repeated key keeps its first position and its last value.
//
// Throws zorv::FormatError whose message starts with
// "<file_name>:<line>:<column>: " (both 1-based) for malformed YAML, text
// that is not UTF-8, an unknown tag, a tag that does not fit its node or
// text, a mapping key that is not a scalar, an alias to an unknown anchor
// or to the node that holds it, a merge of something other than mappings,
// an integer beyond 64 bits, a second document in the stream, or a document
// that would expand to more than kMaxYamlValues values or kMaxYamlTextBytes
// bytes of scalar text, or nest deeper than kMaxYamlDepth levels (checked
// before an alias's value is copied).
//
// Time and memory are linear in the size of the result: values are built
// in one pass from the parser's events, and the only extra copy kept is
// that of each anchored value, for its aliases.
Value parse_yaml(std::string_view text, std::string_view file_name,
                 std::ostream* echo = nullptr);

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_YAML_READER_H_
