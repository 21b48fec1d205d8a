// zorv demo: the deployment demo for a model file, with the lean form of
// the model file beside run.sh.
#include <filesystem>
#include <memory>
#include <ostream>
#include <system_error>

#include "runtime/model_strip.h"
#include "tools/zorv/commands.h"

namespace zorv::tools {

namespace fs = std::filesystem;

int demo(const DemoOptions& options, Env& env) {
  // The header is checked first, so that a file that is no model file is
  // refused before any folder is touched.
  const std::unique_ptr<model_file::ModelSource> model =
      env.open_model(options.model);
  const std::string zorv_name = options.model.filename().string();
  env.gen_demo(options.model, ConfigMap{{"path", options.out_dir.string()},
                                        {"prepare_data", options.prepare_data},
                                        {"zorv_name", zorv_name}});
  const fs::path demo_folder = options.out_dir / "zorv_deploy_demo";
  bool stripped = false;
  try {
    stripped = !model_file::write_stripped_model_file(
                    *model, demo_folder / zorv_name)
                    .empty();
  } catch (...) {
    // A demo without its model would not run: none is left.
    std::error_code ignored;
    fs::remove_all(demo_folder, ignored);
    throw;
  }
  if (stripped) {
    *env.out << "the demo's model file holds the int8 graph alone\n";
  }
  *env.out << "demo written to " << demo_folder.string()
           << "; build it with its build.sh, then run it there with: sh run.sh\n";
  return 0;
}

}  // namespace zorv::tools
