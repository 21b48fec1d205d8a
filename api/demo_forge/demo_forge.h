// demo_forge: writes a ready-to-run C++ deployment demo for a built model.
//
// gen_cpp copies the demo template tree installed with the toolkit into
// "<path>/zorv_deploy_demo", optionally adds the first dataset sample and
// the golden outputs the toolkit's runtime computes for it, and writes the
// launcher run.sh. It reports through the toolkit's logger only and never
// writes to standard output.
#ifndef ZORV_API_DEMO_FORGE_DEMO_FORGE_H_
#define ZORV_API_DEMO_FORGE_DEMO_FORGE_H_

#include "api/demo_forge/template_tree.h"
#include "common/value.h"
#include "toolkit/zorv_base.h"
#include "toolkit/zorv_log.h"
#include "toolkit/zorv_utils.h"

namespace zorv::api::demo_forge {

// The toolkit modules the generator reports through and reads datasets
// with, and the template tree it copies. Tests bind doubles; a module
// left empty is the toolkit's own, from the workstation toolkit that
// libdemo_forge loads.
struct Bindings {
  // Receives every report. Must outlive the call. Null: the toolkit's
  // logger (zorv_log::zorvLog(), standard error).
  zorv_log::ZORVLog* zorvLog = nullptr;
  // Reads the dataset list file the model was built with. Empty: the
  // toolkit's reader (zorv_utils::get_input_paths).
  zorv_utils::GetInputPaths get_input_paths;
  // The demo template tree copied into every demo folder. Must outlive the
  // call.
  const TemplateTree* template_tree = &installed_template_tree();
};

// Generates the demo folder for the model held by `base`, following the
// generator configuration `demo_forge_cfg` ("path": text, "prepare_data":
// boolean, "zorv_name": text). Configuration findings are reported, not
// thrown. Returns 0 after logging the success message. Throws on any failed
// step (a configuration that is not a mapping, a key that is missing when
// it is read, a non-text "path", a file-system failure, a toolkit failure);
// whatever was written before the failure stays on disk.
int gen_cpp(const Value& demo_forge_cfg, ZORVBase& base,
            const Bindings& bindings = {});

}  // namespace zorv::api::demo_forge

#endif  // ZORV_API_DEMO_FORGE_DEMO_FORGE_H_
