// Typing of YAML scalars: the YAML 1.1 implicit types of plain scalars and
// the standard scalar tags. These functions throw FormatError without a
// position; the reader puts the scalar's position in front.
#ifndef ZORV_API_ZORV_CONVERT_YAML_SCALAR_H_
#define ZORV_API_ZORV_CONVERT_YAML_SCALAR_H_

#include <string_view>

#include "common/value.h"

namespace zorv::api::zorv_convert {

// The standard tags, and kNone for a node without a tag.
enum class YamlTag { kNone, kStr, kInt, kFloat, kBool, kNull, kSeq, kMap };

// The standard tag written as `name` ("!!str", "!!int", ...), or kNone for
// any other name.
YamlTag standard_tag(std::string_view name);

// The value of a plain, untagged scalar: null, boolean, integer or float
// where its text has one of those forms, text otherwise. Throws FormatError
// for an integer beyond 64 bits.
Value plain_scalar(std::string_view s);

// The value of a scalar that carries one of the standard scalar tags.
// Throws FormatError when the text is not a value of that tag.
Value tagged_scalar(YamlTag tag, std::string_view s);

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_YAML_SCALAR_H_
