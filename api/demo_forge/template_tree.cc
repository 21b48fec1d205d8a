// The template tree on disk, and where the installed one lies.
#include "api/demo_forge/template_tree.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "api/demo_forge/internal.h"
#include "common/errno_error.h"
#include "common/error.h"
#include "common/file_copy.h"
#include "common/scoped_fd.h"

namespace zorv::api::demo_forge {

namespace fs = std::filesystem;

namespace {

// A folder being copied, as the kernel knows it, so that a link back to
// it is refused instead of copied without end.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

// Both sides of one entry: the open folders that hold it, its name there,
// and its paths for errors.
struct EntryPlace {
  int from_dir;
  int to_dir;
  const char* name;
  fs::path from;
  fs::path to;
};

// Carries the permission bits and the modification time of `st` over to
// the open file or folder `fd`.
void keep_mode_and_time(int fd, const struct stat& st, const fs::path& to) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::fchmod(fd, st.st_mode & 07777) != 0 || ::futimens(fd, times) != 0) {
    throw_errno("cannot set the mode and time of", to);
  }
}

void copy_file(const EntryPlace& at) {
  ScopedFd in(::openat(at.from_dir, at.name, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
    throw_errno("cannot read", at.from);
  }
  ScopedFd out(::openat(at.to_dir, at.name,
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) throw_errno("cannot create", at.to);
  copy_contents(in.get(), out.get(), at.from, at.to, "cannot write");
  keep_mode_and_time(out.get(), st, at.to);
}

void copy_folder(int from, int to, const fs::path& from_path,
                 const fs::path& to_path, std::vector<FolderId>& open_folders);

void copy_subfolder(const EntryPlace& at, std::vector<FolderId>& open_folders) {
  if (::mkdirat(at.to_dir, at.name, 0700) != 0 && errno != EEXIST) {
    throw_errno("cannot create", at.to);
  }
  ScopedFd from(::openat(at.from_dir, at.name,
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (from.get() < 0) throw_errno("cannot read", at.from);
  ScopedFd to(::openat(at.to_dir, at.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (to.get() < 0) throw_errno("cannot create", at.to);
  copy_folder(from.get(), to.get(), at.from, at.to, open_folders);
}

void copy_entry(const EntryPlace& at, std::vector<FolderId>& open_folders) {
  struct stat st;
  if (::fstatat(at.from_dir, at.name, &st, 0) != 0) {  // follows links
    if (errno == ENOENT) {
      throw fs::filesystem_error(
          "template entry is a link to nothing", at.from,
          std::make_error_code(std::errc::no_such_file_or_directory));
    }
    throw_errno("cannot read", at.from);
  }
  if (S_ISDIR(st.st_mode)) {
    copy_subfolder(at, open_folders);
  } else if (S_ISREG(st.st_mode)) {
    copy_file(at);
  } else {
    throw Error("template entry '" + at.from.string() +
                "' is neither a file nor a folder");
  }
}

// Copies the entries of the open folder `from` into the open folder `to`,
// then gives `to` the mode and time of `from`: after the contents, so that
// neither a read-only mode nor the new entries get in the way.
void copy_folder(int from, int to, const fs::path& from_path,
                 const fs::path& to_path, std::vector<FolderId>& open_folders) {
  struct stat st;
  if (::fstat(from, &st) != 0) throw_errno("cannot read", from_path);
  const FolderId id{st.st_dev, st.st_ino};
  if (std::find(open_folders.begin(), open_folders.end(), id) !=
      open_folders.end()) {
    throw Error("template folder '" + from_path.string() +
                "' links back to a folder that holds it");
  }
  open_folders.push_back(id);
  // The listing gets a descriptor of its own, which closedir closes.
  DIR* listing = ::fdopendir(::fcntl(from, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) throw_errno("cannot read", from_path);
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) throw_errno("cannot read", from_path);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    copy_entry({from, to, entry->d_name, from_path / name, to_path / name},
               open_folders);
  }
  open_folders.pop_back();
  keep_mode_and_time(to, st, to_path);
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
  ScopedFd from_dir(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (from_dir.get() < 0) throw_errno("cannot read", from);
  fs::create_directories(to);
  ScopedFd to_dir(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (to_dir.get() < 0) throw_errno("cannot create", to);
  std::vector<FolderId> open_folders;
  copy_folder(from_dir.get(), to_dir.get(), from, to, open_folders);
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
