#include "common/replacement_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>

#include "common/errno_error.h"
#include "common/file_copy.h"
#include "common/read_at.h"
#include "common/scoped_fd.h"

namespace zorv {

namespace fs = std::filesystem;

namespace {

// ".<target name>.<random>.tmp", the target name cut short where needed so
// that the whole stays within the longest name a folder entry may have.
std::string temp_name(const std::string& target_name, unsigned random) {
  std::string suffix(1, '.');
  suffix += std::to_string(random);
  suffix += ".tmp";
  const size_t room = NAME_MAX - 1 - suffix.size();
  std::string name(1, '.');
  name.append(target_name, 0, std::min(room, target_name.size()));
  name += suffix;
  return name;
}

}  // namespace

ReplacementFile::ReplacementFile(fs::path target, std::string what)
    : target_(std::move(target)), what_(std::move(what)) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = target_.parent_path() / temp_name(target_.filename().string(),
                                              random());
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    throw_errno("cannot create " + what_, target_);
  }
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

void ReplacementFile::write(std::string_view bytes) {
  write_all(fd_, bytes, "cannot write " + what_, target_);
}

uint64_t ReplacementFile::append_file(const fs::path& source) {
  ScopedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw_errno("cannot read", source);
  return copy_contents(in.get(), fd_, source, target_, "cannot write " + what_);
}

void ReplacementFile::commit(Sync sync) {
  if (sync == Sync::kYes && ::fsync(fd_) != 0) fail(errno);
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) fail(errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
  committed_ = true;
}

void ReplacementFile::fail(int error) {
  throw errno_error("cannot write " + what_, target_, error);
}

}  // namespace zorv
