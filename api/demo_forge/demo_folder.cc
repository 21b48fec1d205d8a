// The demo folder: a fresh copy of the template tree, made as a draft
// beside its place and put there whole.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "api/demo_forge/internal.h"
#include "common/error.h"
#include "common/errno_error.h"
#include "common/temporary_names.h"

namespace zorv::api::demo_forge {

namespace fs = std::filesystem;

namespace {

// Checks what is at the demo folder's place: nothing, or a folder, which
// is reported as about to be replaced. Never follows a link there.
void check_old_demo_folder(const fs::path& demo_folder,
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
}

}  // namespace

DemoFolderDraft::DemoFolderDraft(fs::path demo_folder)
    : demo_folder_(std::move(demo_folder)) {
  const fs::path parent = demo_folder_.has_parent_path()
                              ? demo_folder_.parent_path()
                              : fs::path(".");
  fs::create_directories(parent);
  const std::string prefix = temporary_prefix(demo_folder_);
  const TemporaryFolderLock lock(parent, prefix);
  for (int attempt = 0; attempt < 100; ++attempt) {
    draft_ = temporary_name(parent, prefix);
    if (::mkdir(draft_.c_str(), 0777) == 0 || errno != EEXIST) break;
  }
  fd_ = ::open(draft_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) throw_errno("cannot create the demo folder", draft_);
  lock_temporary(fd_);
}

DemoFolderDraft::DemoFolderDraft(DemoFolderDraft&& other) noexcept
    : demo_folder_(std::move(other.demo_folder_)),
      draft_(std::move(other.draft_)),
      fd_(std::exchange(other.fd_, -1)),
      placed_(std::exchange(other.placed_, true)) {}

DemoFolderDraft::~DemoFolderDraft() {
  if (!placed_) {
    std::error_code ignored;
    fs::remove_all(draft_, ignored);
  }
  if (fd_ >= 0) ::close(fd_);
}

void DemoFolderDraft::place() {
  // Exchanged with the old folder, the draft's name then holds the old
  // folder, removed below with the draft's lock still held.
  if (::renameat2(AT_FDCWD, draft_.c_str(), AT_FDCWD, demo_folder_.c_str(),
                  RENAME_EXCHANGE) != 0) {
    if (errno != ENOENT && errno != EINVAL) {
      throw_errno("cannot replace the demo folder", demo_folder_);
    }
    // Nothing there yet, or a file system that cannot exchange names.
    if (errno == EINVAL) fs::remove_all(demo_folder_);
    if (::rename(draft_.c_str(), demo_folder_.c_str()) != 0) {
      throw_errno("cannot create the demo folder", demo_folder_);
    }
  }
  placed_ = true;
  std::error_code ignored;
  fs::remove_all(draft_, ignored);
}

DemoFolderDraft _gen_demo_file(const fs::path& demo_folder,
                               const TemplateTree& tree,
                               zorv_log::ZORVLog& zorvLog) {
  check_old_demo_folder(demo_folder, zorvLog);
  DemoFolderDraft draft(demo_folder);
  tree.copy_to(draft.path());
  return draft;
}

}  // namespace zorv::api::demo_forge
