/*
 * Joins, normalises and splits file paths as text; absolute_path chains two of the other
 * functions, putting the working folder in front of a relative path and then resolving the dots
 * that the join leaves in.
 */
#include "common/paths.h"

#include <filesystem>
#include <vector>

namespace zorv {

std::string join_path(std::string_view folder, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  if (folder.empty() || folder.back() == '/') {
    return std::string(folder) + std::string(path);
  }
  return std::string(folder) + "/" + std::string(path);
}

std::string normal_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing to keep
    } else if (seg == "..") {
      // Leading ".." segments of a relative path pile up, as nothing before them can be cancelled:
      // "a/../../b" pushes "a", pops it, keeps the second ".." and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string absolute_path(std::string_view path) {
  return normal_path(join_path(std::filesystem::current_path().string(), path));
}

std::string folder_part(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // The slash stays in so that "/m.yml" gives "/"; the loop then trims "a//" to "a" but stops at
  // one character.
  std::string_view head = path.substr(0, slash + 1);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

}  // namespace zorv
