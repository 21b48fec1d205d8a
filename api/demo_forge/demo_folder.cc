// The demo folder: a fresh copy of the template tree installed beside this
// library.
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

void _gen_demo_file(const fs::path& demo_folder, zorv_log::ZORVLog& zorvLog) {
  remove_old_demo_folder(demo_folder, zorvLog);
  const fs::path templ = _template_dir();
  if (!fs::is_directory(templ)) {
    throw fs::filesystem_error(
        "demo template tree not found", templ,
        std::make_error_code(std::errc::no_such_file_or_directory));
  }
  _copy_tree(templ, demo_folder);
}

}  // namespace zorv::api::demo_forge
