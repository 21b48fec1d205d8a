// Context: the outside effects of the converter and its command line,
// passed in so that tests run in-process. The defaults write to standard
// output, drive the stand-in toolkit, and end the process after flushing
// standard output. A test passes an ostringstream, a recording toolkit
// factory and an exit function that throws instead of returning.
#ifndef ZORV_API_ZORV_CONVERT_CONTEXT_H_
#define ZORV_API_ZORV_CONVERT_CONTEXT_H_

#include <functional>
#include <iostream>
#include <ostream>

#include "toolkit/zorv.h"

namespace zorv::api::zorv_convert {

// Flushes standard output and ends the process with `status`, or with 1
// instead of 0 after a report that could not be written (flush_report).
[[noreturn]] void exit_process(int status);

// Flushes standard output and gives the status the process should end
// with: `status` itself, or 1 in place of 0 when standard output failed (a
// full disk, a closed pipe), which is then said on standard error.
int flush_report(int status);

// The stand-in toolkit's factory, the default behind the program.
ZorvFactory default_zorv_factory();

struct Context {
  // Receives every message line of the converter and the parser.
  std::ostream* out = &std::cout;
  // Creates the toolkit object of a conversion.
  ZorvFactory make_zorv = default_zorv_factory();
  // Ends the process with a status. It must not return; should a test
  // double return, the caller aborts.
  std::function<void(int status)> exit = exit_process;
};

// Calls ctx.exit(status); never returns.
[[noreturn]] void end_process(const Context& ctx, int status);

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_CONTEXT_H_
