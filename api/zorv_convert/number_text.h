// Numbers written as text in the model configuration: the pieces of
// channel_mean_value and of the input sizes.
#ifndef ZORV_API_ZORV_CONVERT_NUMBER_TEXT_H_
#define ZORV_API_ZORV_CONVERT_NUMBER_TEXT_H_

#include <cstdint>
#include <string_view>

namespace zorv::api::zorv_convert {

// A decimal floating-point number with optional sign, fraction and
// exponent ("inf" and "nan" too), white space around it allowed. Throws
// NumberFormatError naming `piece` and `context` (the setting it came
// from, such as "channel_mean_value '0 0 255'") when the text is not one.
double parse_float(std::string_view piece, std::string_view context);

// A decimal integer with optional sign, white space around it allowed.
// Throws NumberFormatError naming `piece` and `context` otherwise, or when
// it does not fit in 64 bits.
int64_t parse_int(std::string_view piece, std::string_view context);

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_NUMBER_TEXT_H_
