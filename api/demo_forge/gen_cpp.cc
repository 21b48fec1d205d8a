// The generator's entry: check, demo folder, data, launcher, report.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/demo_forge/demo_forge.h"
#include "api/demo_forge/internal.h"

namespace zorv::api::demo_forge {
namespace {

constexpr const char* kDemoFolderName = "zorv_deploy_demo";

std::string success_message() {
  const std::string name = kDemoFolderName;
  return "Generate cpp code success. Folder named \"./" + name +
         "\" should be created. Please follow the introduction of \"./" + name +
         "/README.md\" to execute the demo.";
}

}  // namespace

int gen_cpp(const Value& demo_forge_cfg, ZORVBase& base,
            const Bindings& given) {
  const Bindings bindings = _with_defaults(given);
  zorv_log::ZORVLog& log = *bindings.zorvLog;
  _check_cfg(demo_forge_cfg, log);
  const ConfigMap& cfg = demo_forge_cfg.as_map("demo_forge_cfg");

  // Read before the draft exists, so a missing or non-text path fails with nothing written. An
  // empty path leaves just the folder name, relative to the working folder.
  const std::string& path = cfg.at("path", "demo_forge_cfg").as_text("path");
  const std::filesystem::path demo_folder =
      std::filesystem::path(path) / kDemoFolderName;
  // From here on, any exception destroys the draft and with it the unfinished files; the old demo
  // folder stays in place until place().
  DemoFolderDraft draft =
      _gen_demo_file(demo_folder, *bindings.template_tree, log);

  std::optional<std::vector<std::string>> input_names;
  // Truthiness rather than a strict boolean: an integer 1 is reported by the check above and still
  // prepares the data.
  if (cfg.at("prepare_data", "demo_forge_cfg").truthy()) {
    input_names = _prepare_data_and_gen_result(draft.path(), base, bindings);
  }
  // Takes the final folder as well as the draft, since the files are written to the draft but the
  // demo will live at demo_folder.
  _gen_run_sh(demo_folder, cfg.at("zorv_name", "demo_forge_cfg"),
              input_names, draft.path());
  // Comes after every file is written, so the demo folder appears complete.
  draft.place();

  log.i(success_message());
  return 0;
}

}  // namespace zorv::api::demo_forge
