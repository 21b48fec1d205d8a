// Reader of the YAML model configuration: one YAML document turned into
// plain values (ConfigMap, List, null, booleans, integers, floats, text),
// with the YAML 1.1 implicit typing of plain scalars. No tag ever
// constructs anything but these plain values.
#ifndef ZORV_API_ZORV_CONVERT_YAML_READER_H_
#define ZORV_API_ZORV_CONVERT_YAML_READER_H_

#include <cstddef>
#include <string_view>

#include "common/value.h"

namespace zorv::api::zorv_convert {

// Upper bound on the number of values (every scalar, list and mapping, keys
// included) that a document may expand to once its aliases are followed.
inline constexpr size_t kMaxYamlValues = 1000000;

// Upper bound on how deeply lists and mappings may nest, aliases followed.
inline constexpr int kMaxYamlDepth = 1000;

// Parses `text` as one YAML document. `file_name` names the source in errors.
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
// that would expand to more than kMaxYamlValues values or nest deeper than
// kMaxYamlDepth levels (checked before anything is copied).
Value parse_yaml(std::string_view text, std::string_view file_name);

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_YAML_READER_H_
