// Test helpers shared by the converter's tests: a Context whose output is
// kept in memory and whose exit throws instead of ending the process.
#ifndef ZORV_API_ZORV_CONVERT_TEST_UTIL_H_
#define ZORV_API_ZORV_CONVERT_TEST_UTIL_H_

#include <ostream>
#include <utility>

#include "api/zorv_convert/context.h"

namespace zorv::api::zorv_convert {

// Thrown by the exit function of test_context in place of ending the
// process. Not a std::exception, so code under test cannot swallow it.
struct ExitCalled {
  int status;
};

// A Context that writes to *out (which must outlive it), creates toolkit
// objects with `make_zorv` and throws ExitCalled on exit.
inline Context test_context(std::ostream* out,
                            ZorvFactory make_zorv = default_zorv_factory()) {
  return Context{.out = out,
                 .make_zorv = std::move(make_zorv),
                 .exit = [](int status) { throw ExitCalled{status}; }};
}

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_TEST_UTIL_H_
