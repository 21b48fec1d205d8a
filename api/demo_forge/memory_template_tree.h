// A template tree held in memory, for tests: files by relative path, each
// with its content and permission bits, or no tree at all.
#ifndef ZORV_API_DEMO_FORGE_MEMORY_TEMPLATE_TREE_H_
#define ZORV_API_DEMO_FORGE_MEMORY_TEMPLATE_TREE_H_

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include "api/demo_forge/template_tree.h"

namespace zorv::api::demo_forge {

class MemoryTemplateTree : public TemplateTree {
 public:
  struct File {
    std::string content;
    std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_write;
  };

  // False: behave as a tree that is not there.
  bool present = true;
  std::map<std::string, File> files;

  void copy_to(const std::filesystem::path& to) const override {
    if (!present) {
      throw std::filesystem::filesystem_error(
          "demo template tree not found", "memory",
          std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::filesystem::create_directories(to);
    for (const auto& [relative, file] : files) {
      const std::filesystem::path target = to / relative;
      std::filesystem::create_directories(target.parent_path());
      std::ofstream(target, std::ios::binary) << file.content;
      std::filesystem::permissions(target, file.perms);
    }
  }
};

}  // namespace zorv::api::demo_forge

#endif  // ZORV_API_DEMO_FORGE_MEMORY_TEMPLATE_TREE_H_
