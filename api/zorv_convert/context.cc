#include "api/zorv_convert/context.h"

#include <cstdlib>

#include "toolkit/sim/sim_zorv.h"

namespace zorv::api::zorv_convert {

void exit_process(int status) {
  std::cout.flush();
  std::exit(status);
}

ZorvFactory default_zorv_factory() { return sim::make_sim_zorv; }

void end_process(const Context& ctx, int status) {
  ctx.out->flush();
  ctx.exit(status);
  std::abort();
}

}  // namespace zorv::api::zorv_convert
