#include "common/file_copy.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "common/errno_error.h"
#include "common/read_at.h"

namespace zorv {

namespace fs = std::filesystem;

namespace {

// Errors with which a file system declines an in-kernel copy that a plain
// read and write can still do.
bool copy_declined(int error) {
  return error == EXDEV || error == ENOSYS || error == EINVAL ||
         error == EOPNOTSUPP;
}

uint64_t copy_by_buffer(int in, int out, const fs::path& source,
                        const fs::path& target, const std::string& write_what) {
  // Left unfilled: mostly this read only confirms the end of the file.
  constexpr size_t kSize = size_t{1} << 20;
  const std::unique_ptr<char[]> buffer =
      std::make_unique_for_overwrite<char[]>(kSize);
  uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.get(), kSize);
    if (n == 0) return copied;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read", source);
    }
    write_all(out, std::string_view(buffer.get(), static_cast<size_t>(n)),
              write_what, target);
    copied += static_cast<uint64_t>(n);
  }
}

}  // namespace

uint64_t copy_contents(int in, int out, const fs::path& source,
                       const fs::path& target, const std::string& write_what) {
  uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr,
                                        size_t{1} << 30, 0);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
    } else if (n == 0 || copy_declined(errno)) {
      // Some file systems report a premature end rather than refusing; a
      // buffered read confirms the end.
      return copied + copy_by_buffer(in, out, source, target, write_what);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EBADF || errno == EISDIR) {
      throw_errno("cannot read", source);
    } else {
      throw_errno(write_what, target);
    }
  }
}

}  // namespace zorv
