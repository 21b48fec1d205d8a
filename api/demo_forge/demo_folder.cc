// The demo folder: a fresh copy of the template tree.
#include <filesystem>
#include <string>

#include "api/demo_forge/internal.h"
#include "common/error.h"

namespace zorv::api::demo_forge {

namespace fs = std::filesystem;

namespace {

// Removes the old demo folder after the warning. Never follows a link at
// that path, and never removes anything but a folder.
void remove_old_demo_folder(const fs::path& demo_folder,
                            zorv_log::ZORVLog& zorvLog) {
  const fs::file_status own = fs::symlink_status(demo_folder);
  if (fs::is_symlink(own)) {
    throw Error("demo folder '" + demo_folder.string() +
                "' is a symbolic link; not removing it");
  }
  if (!fs::exists(own)) return;
  zorvLog.w("demo folder " + demo_folder.string() +
            " already exist, will be remove frist");
  if (!fs::is_directory(own)) {
    throw Error("demo folder '" + demo_folder.string() +
                "' is not a folder; not removing it");
  }
  fs::remove_all(demo_folder);
}

}  // namespace

void _gen_demo_file(const fs::path& demo_folder, const TemplateTree& tree,
                    zorv_log::ZORVLog& zorvLog) {
  remove_old_demo_folder(demo_folder, zorvLog);
  tree.copy_to(demo_folder);
}

}  // namespace zorv::api::demo_forge
