/*
 * Reads a regular file through one descriptor, checking type and size on it before the first read,
 * then reading on to the end with the limit checked again.
 */
#include "common/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/errno_error.h"
#include "common/error.h"
#include "common/read_at.h"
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
  const auto too_large = [&] {
    return FormatError(path + ": " + what + " is larger than the limit of " +
                       std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<unsigned long long>(info.st_size) > max_bytes) {
    throw too_large();
  }
  const std::string read_what = "cannot read " + what;
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  // Cuts the buffer to the count read, in case the file shrank after fstat.
  bytes.resize(read_at(file.get(), bytes.data(), bytes.size(), 0, read_what,
                       path));
  // The file may have grown since it was measured: read on to its end.
  char more[4096];
  for (;;) {
    // Starts at the end of what is held. With a limit of 10, a file that grew from 8 to 12 bytes
    // gives n = 4 here, and 8 + 4 > 10 throws before the append.
    const size_t n =
        read_at(file.get(), more, sizeof more, bytes.size(), read_what, path);
    if (n == 0) break;
    if (bytes.size() + n > max_bytes) throw too_large();
    bytes.append(more, n);
  }
  return bytes;
}

}  // namespace zorv
