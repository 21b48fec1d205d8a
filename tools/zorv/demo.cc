// zorv demo: the deployment demo for a model file, with the model file
// copied in beside run.sh.
#include <filesystem>
#include <ostream>

#include "tools/zorv/commands.h"

namespace zorv::tools {

namespace fs = std::filesystem;

int demo(const DemoOptions& options, Env& env) {
  // The header is checked first, so that a file that is no model file is
  // refused before any folder is touched.
  env.open_model(options.model);
  const std::string zorv_name = options.model.filename().string();
  env.gen_demo(options.model, ConfigMap{{"path", options.out_dir.string()},
                                        {"prepare_data", options.prepare_data},
                                        {"zorv_name", zorv_name}});
  const fs::path demo_folder = options.out_dir / "zorv_deploy_demo";
  fs::copy_file(options.model, demo_folder / zorv_name,
                fs::copy_options::overwrite_existing);
  *env.out << "demo written to " << demo_folder.string()
           << "; build it with its build.sh, then run it there with: sh run.sh\n";
  return 0;
}

}  // namespace zorv::tools
