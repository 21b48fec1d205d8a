#include "common/replacement_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/errno_error.h"
#include "common/file_copy.h"
#include "common/read_at.h"
#include "common/scoped_fd.h"
#include "common/temporary_names.h"

namespace zorv {

namespace fs = std::filesystem;

namespace {

fs::path folder_of(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

}  // namespace

ReplacementFile::ReplacementFile(fs::path target, std::string what)
    : target_(std::move(target)),
      what_(std::move(what)),
      prefix_(temporary_prefix(target_)) {
  const fs::path folder = folder_of(target_);
  const TemporaryFolderLock lock(folder, prefix_);
  // A file without a name disappears with its writer, whatever ends it.
  // It is given a name through /proc/self/fd, without which it cannot be.
  if (::access("/proc/self/fd", X_OK) == 0) {
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  }
  if (fd_ < 0) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      temp_ = temporary_name(folder, prefix_);
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                   0666);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) {
      temp_.clear();
      throw_errno("cannot create " + what_, target_);
    }
  }
  lock_temporary(fd_);
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void ReplacementFile::write(std::string_view bytes) {
  write_all(fd_, bytes, "cannot write " + what_, target_);
}

uint64_t ReplacementFile::append_file(const fs::path& source) {
  ScopedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw_errno("cannot read", source);
  return copy_contents(in.get(), fd_, source, target_, "cannot write " + what_);
}

void ReplacementFile::commit(
    Sync sync, const std::function<void(const fs::path&)>& meanwhile) {
  int sync_error = 0;
  const auto flush = [&] {
    if (sync == Sync::kYes && ::fsync(fd_) != 0) sync_error = errno;
  };
  if (!meanwhile) {
    flush();
  } else {
    const std::jthread flushing(flush);  // joined also when meanwhile throws
    meanwhile(temp_.empty() ? fs::path("/proc/self/fd/" + std::to_string(fd_))
                            : temp_);
  }
  if (sync_error != 0) fail(sync_error);
  if (temp_.empty()) give_name();
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) fail(errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
  committed_ = true;
}

void ReplacementFile::give_name() {
  // A file replaces the target only through a name of its own: the
  // unnamed file is linked under a temporary name, which commit renames at
  // once. It stays locked until then, so no other writer takes it for an
  // abandoned one.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = temporary_name(folder_of(target_), prefix_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
      return;
    }
    if (errno != EEXIST) break;
  }
  const int error = errno;
  temp_.clear();
  fail(error);
}

void ReplacementFile::fail(int error) {
  throw errno_error("cannot write " + what_, target_, error);
}

}  // namespace zorv
