/*
 * Ends the process, turning status 0 into 1 when standard output could not be written:
 * exit_process takes its status from flush_report, while end_process goes through the context's
 * replaceable exit function.
 */
#include "api/zorv_convert/context.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/zorv_convert/report_output.h"
#include "toolkit/sim/sim_zorv.h"

namespace zorv::api::zorv_convert {

void exit_process(int status) { std::exit(flush_report(status)); }

int flush_report(int status) {
  std::cout.flush();
  if (std::cout) return status;
  // The system error is known only when standard output uses an FdOutputBuffer; without one the
  // message says "write failed".
  const auto* report =
      dynamic_cast<const FdOutputBuffer*>(std::cout.rdbuf());
  const int error = report != nullptr ? report->error() : 0;
  std::cerr << "zorv_convert: error: cannot write the report to standard "
               "output: "
            << (error != 0 ? std::strerror(error) : "write failed") << '\n';
  return status == 0 ? 1 : status;
}

ZorvFactory default_zorv_factory() { return sim::make_sim_zorv; }

void end_process(const Context& ctx, int status) {
  ctx.out->flush();
  ctx.exit(status);
  std::abort();
}

}  // namespace zorv::api::zorv_convert
