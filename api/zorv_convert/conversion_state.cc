/*
 * Sends report lines to the context's stream without flushing, which end_process does before exit,
 * and reads null switches as false.
 */
#include "api/zorv_convert/conversion_state.h"

namespace zorv::api::zorv_convert {

void say(const ConversionState& c, const std::string& line) {
  *c.ctx.out << line << '\n';
}

bool flag(const Value& v, std::string_view name) {
  return v.is_null() ? false : v.as_bool(name);
}

}  // namespace zorv::api::zorv_convert
