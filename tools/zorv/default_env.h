// The real outside effects of `zorv`: standard streams, model files opened
// by their header, the runtime library (libzorv_runtime.so), the image
// decoder and the demo generator opened on first use from zorv/api (so that `zorv inspect` starts as fast as a bare program), and
// the steady clock.
#ifndef ZORV_TOOLS_ZORV_DEFAULT_ENV_H_
#define ZORV_TOOLS_ZORV_DEFAULT_ENV_H_

#include "tools/zorv/env.h"

namespace zorv::tools {

Env default_env();

}  // namespace zorv::tools

#endif  // ZORV_TOOLS_ZORV_DEFAULT_ENV_H_
