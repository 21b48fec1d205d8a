#include "common/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"
#include "common/error.h"
#include "common/scoped_fd.h"

namespace zorv {

std::string read_whole_file(const std::string& path, const std::string& what,
                            size_t max_bytes) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  ScopedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) throw_errno("cannot open " + what, path);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) throw_errno("cannot read " + what, path);
  if (!S_ISREG(info.st_mode)) {
    throw FormatError(path + ": " + what + " is not a regular file");
  }
  if (static_cast<unsigned long long>(info.st_size) > max_bytes) {
    throw FormatError(path + ": " + what + " is larger than the limit of " +
                      std::to_string(max_bytes) + " bytes");
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(info.st_size));  // no regrowth while reading
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read " + what, path);
    }
    // The file may have grown since it was measured.
    if (bytes.size() + static_cast<size_t>(n) > max_bytes) {
      throw FormatError(path + ": " + what + " is larger than the limit of " +
                        std::to_string(max_bytes) + " bytes");
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace zorv
