// A file in a private temporary folder that fuzz targets rewrite with each
// input, for readers that take a path. The folder goes away with the object.
#ifndef ZORV_FUZZ_SCRATCH_FILE_H_
#define ZORV_FUZZ_SCRATCH_FILE_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/scoped_temp_dir.h"

namespace zorv::fuzz {

class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) : path_((folder_.path() / name).string()) {}

  // Replaces the file's content with `size` bytes at `data`; returns its path.
  const std::string& write(const uint8_t* data, size_t size) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) std::abort();
    return path_;
  }

 private:
  ScopedTempDir folder_;
  std::string path_;
};

}  // namespace zorv::fuzz

#endif  // ZORV_FUZZ_SCRATCH_FILE_H_
