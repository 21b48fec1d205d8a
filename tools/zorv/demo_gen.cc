/*
 * Runs the demo generator behind a C entry. Standard exceptions are caught here and handed over as
 * text with status 1, which the caller in default_env.cc throws again.
 */
#include "tools/zorv/demo_gen.h"

#include <exception>
#include <memory>

#include "api/demo_forge/demo_forge.h"
#include "toolkit/sim/sim_zorv_base.h"

extern "C" int zorv_gen_demo(const char* model,
                             const zorv::ConfigMap* demo_forge_cfg,
                             std::string* error) {
  try {
    const std::unique_ptr<zorv::api::ZORVBase> base =
        zorv::sim::open_zorv_base(model);
    zorv::api::demo_forge::gen_cpp(zorv::Value(*demo_forge_cfg), *base);
    return 0;
  } catch (const std::exception& e) {
    *error = e.what();
    return 1;
  }
}
