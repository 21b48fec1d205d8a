// Path text helpers that follow the usual rules for file paths on Linux,
// working on the text alone without consulting the file system.
#ifndef ZORV_COMMON_PATHS_H_
#define ZORV_COMMON_PATHS_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace zorv {

// Joins `path` to `folder`: an absolute `path` replaces the folder; a
// relative one is appended after one '/' (none is added when the folder is
// empty or already ends with one). The result is not normalised.
std::string join_path(std::string_view folder, std::string_view path);

// Lexical normalisation: repeated separators collapse, "." segments drop,
// ".." segments resolve against the segment before them (and vanish at the
// root), and no trailing separator remains except for the root itself. An
// empty or fully cancelled relative path gives ".".
std::string normal_path(std::string_view path);

// `path` made absolute against the current working folder, normalised.
std::string absolute_path(std::string_view path);

// The folder part of `path`: everything before the last '/', without
// trailing separators (kept for the root); "" for a bare file name.
std::string folder_part(std::string_view path);

// `path` in single quotes, as messages name a file: 'models/a.onnx'.
inline std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

}  // namespace zorv

#endif  // ZORV_COMMON_PATHS_H_
