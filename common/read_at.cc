/*
 * Both functions loop over one system call but track progress differently: read_at counts the
 * bytes done and adds them to the offset, leaving the descriptor's position alone, while write_all
 * shrinks its view and relies on that position advancing.
 */
#include "common/read_at.h"

#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"

namespace zorv {

size_t read_at(int fd, void* out, size_t size, uint64_t offset,
               const std::string& what, const std::filesystem::path& file) {
  char* bytes = static_cast<char*>(out);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done,
                              static_cast<off_t>(offset + done));
    // Zero means the end of the file, so the caller gets a count below size, not an error.
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno(what, file);
    done += static_cast<size_t>(n);
  }
  return done;
}

void write_all(int fd, std::string_view bytes, const std::string& what,
               const std::filesystem::path& file) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      throw_errno(what, file);
    }
  }
}

}  // namespace zorv
