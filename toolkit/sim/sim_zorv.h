// The stand-in toolkit's ZORV: lets the converter run on a workstation
// without the real toolkit. It does honestly what it can (checking model
// files, writing a model container) and fails, with a code and a logged
// reason, what it cannot (reaching a device). Its log goes to standard
// error; it never writes to standard output.
#ifndef ZORV_TOOLKIT_SIM_SIM_ZORV_H_
#define ZORV_TOOLKIT_SIM_SIM_ZORV_H_

#include <memory>

#include "toolkit/zorv.h"

namespace zorv::sim {

// A new stand-in toolkit object; `verbose` enables its information lines.
std::unique_ptr<api::ZORV> make_sim_zorv(bool verbose);

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_SIM_ZORV_H_
