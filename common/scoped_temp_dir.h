// ScopedTempDir: a fresh folder under the system's temporary folder for a
// test that touches the real disk, removed with everything in it when the
// object goes away.
#ifndef ZORV_COMMON_SCOPED_TEMP_DIR_H_
#define ZORV_COMMON_SCOPED_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/working_folder.h"

namespace zorv {

class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "zorv_test_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `relative` inside the folder, creating parent
  // folders; returns the file's full path.
  std::filesystem::path write(const std::string& relative,
                              std::string_view content) const {
    std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// Makes a folder the working folder for the object's lifetime.
using ScopedWorkingFolder = WorkingFolderSwitch;

}  // namespace zorv

#endif  // ZORV_COMMON_SCOPED_TEMP_DIR_H_
