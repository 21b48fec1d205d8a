// A file in a private temporary folder that fuzz targets rewrite with each
// input, for readers that take a path. The folder goes away with the object.
#ifndef ZORV_FUZZ_SCRATCH_FILE_H_
#define ZORV_FUZZ_SCRATCH_FILE_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/scoped_temp_dir.h"

namespace zorv::fuzz {

class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) : path_((folder_.path() / name).string()) {}

  // Replaces the file's content with `size` bytes at `data`; returns its path.
  // The file is overwritten and then cut to size, not emptied first: some
  // file systems flush a file to disk when it is emptied and rewritten,
  // which would slow every run a hundredfold.
  const std::string& write(const uint8_t* data, size_t size) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ::ftruncate(fd, static_cast<off_t>(size)) != 0 || ::close(fd) != 0) {
      std::abort();
    }
    return path_;
  }

 private:
  ScopedTempDir folder_;
  std::string path_;
};

}  // namespace zorv::fuzz

#endif  // ZORV_FUZZ_SCRATCH_FILE_H_
