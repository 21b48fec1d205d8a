#include "toolkit/sim/sim_zorv.h"

namespace zorv::sim {

std::unique_ptr<api::ZORV> make_sim_zorv(bool) { return nullptr; }

}  // namespace zorv::sim
