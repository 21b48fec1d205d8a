// The three phases of one conversion. convert_model runs them in order on
// one ConversionState; each phase returns std::nullopt to go on, or the
// result that convert_model gives back.
#ifndef ZORV_API_ZORV_CONVERT_INTERNAL_H_
#define ZORV_API_ZORV_CONVERT_INTERNAL_H_

#include <optional>

#include "api/zorv_convert/conversion_state.h"

namespace zorv::api::zorv_convert {

// Checks the arguments, reads and echoes the configuration, reports the
// settings, creates the toolkit object and configures it.
std::optional<int> configure(ConversionState& c);

// Loads the source model, builds it and writes the model file.
std::optional<int> load_build_export(ConversionState& c);

// Measures on a device and runs the accuracy analysis when asked; ends the
// process through the context when a device step fails.
void evaluate(ConversionState& c);

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_INTERNAL_H_
