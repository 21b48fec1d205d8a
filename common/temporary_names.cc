#include "common/temporary_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string_view>
#include <system_error>

#include "common/scoped_fd.h"

namespace zorv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".tmp";

// Whether `name` is "<prefix><digits>.tmp".
bool is_temporary(std::string_view name, const std::string& prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix) ||
      name.size() == prefix.size() + kSuffix.size()) {
    return false;
  }
  return std::all_of(name.begin() + prefix.size(), name.end() - kSuffix.size(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the entry `name` of `folder` (a regular file, or a folder with
// what it holds) when no open descriptor holds it locked.
void remove_if_abandoned(int folder, const fs::path& folder_path,
                         const std::string& name) {
  const ScopedFd fd(::openat(folder, name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened, named;
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 ||
      !(S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode)) ||
      ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return;
  }
  // The name must still be the entry that was found unlocked.
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return;
  }
  if (S_ISREG(opened.st_mode)) {
    ::unlinkat(folder, name.c_str(), 0);
  } else {
    std::error_code ignored;
    fs::remove_all(folder_path / name, ignored);
  }
}

// Removes the abandoned entries "<prefix><n>.tmp" of the open `folder`.
void remove_abandoned(int folder, const fs::path& folder_path,
                      const std::string& prefix) {
  const int listed = ::dup(folder);
  DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (is_temporary(entry->d_name, prefix)) {
      remove_if_abandoned(folder, folder_path, entry->d_name);
    }
  }
  ::closedir(dir);
}

}  // namespace

std::string temporary_prefix(const fs::path& target) {
  // '.', the name, '.', a number of at most 10 digits, ".tmp".
  const size_t room = NAME_MAX - 2 - 10 - kSuffix.size();
  const std::string name = target.filename().string();
  std::string prefix(1, '.');
  prefix.append(name, 0, std::min(room, name.size()));
  return prefix + '.';
}

fs::path temporary_name(const fs::path& folder, const std::string& prefix) {
  static thread_local std::random_device random;
  return folder / (prefix + std::to_string(random()) + std::string(kSuffix));
}

// Locks, all with flock: a live temporary is held shared by its writer; a
// cleaner takes the folder exclusively (without waiting: a folder that is
// itself a live temporary, or where someone is making one, is not cleaned)
// and removes what it can lock exclusively; a writer makes and locks its
// temporary while holding the folder shared.
bool lock_temporary(int fd) { return ::flock(fd, LOCK_SH) == 0; }

TemporaryFolderLock::TemporaryFolderLock(const fs::path& folder,
                                         const std::string& prefix)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) return;
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    remove_abandoned(fd_, folder, prefix);
  }
  if (::flock(fd_, LOCK_SH) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TemporaryFolderLock::~TemporaryFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace zorv
