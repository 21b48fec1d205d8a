// The entry of libzorv_demo_gen.so, which `zorv demo` opens on first use:
// it links the toolkit and the demo generator, which the other sub-commands
// never need.
#ifndef ZORV_TOOLS_ZORV_DEMO_GEN_H_
#define ZORV_TOOLS_ZORV_DEMO_GEN_H_

#include <string>

#include "common/value.h"

// Opens `model` as the toolkit's core object and calls the demo generator
// with `demo_forge_cfg`. Returns 0, or 1 with the reason in *error.
extern "C" int zorv_gen_demo(const char* model,
                             const zorv::ConfigMap* demo_forge_cfg,
                             std::string* error);

#endif  // ZORV_TOOLS_ZORV_DEMO_GEN_H_
