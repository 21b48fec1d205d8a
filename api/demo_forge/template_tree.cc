// The template tree on disk, and where the installed one lies.
#include "api/demo_forge/template_tree.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "api/demo_forge/internal.h"
#include "common/error.h"

namespace zorv::api::demo_forge {

namespace fs = std::filesystem;

namespace {

void copy_folder(const fs::path& from, const fs::path& to,
                 std::vector<fs::path>& open_folders);

void copy_entry(const fs::path& from, const fs::path& to,
                std::vector<fs::path>& open_folders) {
  const fs::file_status status = fs::status(from);  // follows links
  switch (status.type()) {
    case fs::file_type::directory:
      copy_folder(from, to, open_folders);
      return;
    case fs::file_type::regular:
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
      fs::permissions(to, status.permissions());
      fs::last_write_time(to, fs::last_write_time(from));
      return;
    case fs::file_type::not_found:
      throw fs::filesystem_error(
          "template entry is a link to nothing", from,
          std::make_error_code(std::errc::no_such_file_or_directory));
    default:
      throw Error("template entry '" + from.string() +
                  "' is neither a file nor a folder");
  }
}

// `open_folders` holds the real paths of the folders being copied, so that
// a link back to one of them is refused instead of copied without end.
void copy_folder(const fs::path& from, const fs::path& to,
                 std::vector<fs::path>& open_folders) {
  const fs::path real = fs::canonical(from);
  if (std::find(open_folders.begin(), open_folders.end(), real) !=
      open_folders.end()) {
    throw Error("template folder '" + from.string() +
                "' links back to a folder that holds it");
  }
  open_folders.push_back(real);
  fs::create_directories(to);
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    copy_entry(entry.path(), to / entry.path().filename(), open_folders);
  }
  open_folders.pop_back();
  // After the contents, so that neither a read-only mode nor the new
  // entries get in the way.
  fs::permissions(to, fs::status(from).permissions());
  fs::last_write_time(to, fs::last_write_time(from));
}

// The installed tree, looked up at each copy.
class InstalledTemplateTree : public TemplateTree {
 public:
  void copy_to(const fs::path& to) const override {
    FolderTemplateTree(_template_dir()).copy_to(to);
  }
};

}  // namespace

fs::path _template_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&_template_dir), &info) == 0 ||
      info.dli_fname == nullptr) {
    throw Error("demo_forge: cannot find the file of its own library");
  }
  const fs::path library = fs::absolute(info.dli_fname);
  return library.parent_path().parent_path() / "3rdparty" / "demo_forge";
}

void _copy_tree(const fs::path& from, const fs::path& to) {
  std::vector<fs::path> open_folders;
  copy_folder(from, to, open_folders);
}

void FolderTemplateTree::copy_to(const fs::path& to) const {
  if (!fs::is_directory(root_)) {
    throw fs::filesystem_error(
        "demo template tree not found", root_,
        std::make_error_code(std::errc::no_such_file_or_directory));
  }
  _copy_tree(root_, to);
}

const TemplateTree& installed_template_tree() {
  static const InstalledTemplateTree tree;
  return tree;
}

}  // namespace zorv::api::demo_forge
