// TemplateTree: the demo template tree as the generator reads it. The
// generator only ever copies the whole tree into a new demo folder; the
// real tree is the one installed with the toolkit, and tests bind an
// in-memory one through Bindings.
#ifndef ZORV_API_DEMO_FORGE_TEMPLATE_TREE_H_
#define ZORV_API_DEMO_FORGE_TEMPLATE_TREE_H_

#include <filesystem>

namespace zorv::api::demo_forge {

class TemplateTree {
 public:
  virtual ~TemplateTree() = default;

  // Copies the whole tree to `to`, creating `to` and its missing parents;
  // files keep their permission bits and modification times. Throws
  // filesystem_error "demo template tree not found" naming the tree's
  // place when there is no tree, and filesystem_error or Error for an
  // entry that cannot be read or written (what was copied stays).
  virtual void copy_to(const std::filesystem::path& to) const = 0;
};

// The tree in the folder `root` on disk. Symbolic links inside it are
// followed and copied as what they point to.
class FolderTemplateTree : public TemplateTree {
 public:
  explicit FolderTemplateTree(std::filesystem::path root)
      : root_(std::move(root)) {}
  void copy_to(const std::filesystem::path& to) const override;

 private:
  std::filesystem::path root_;
};

// The tree installed with the toolkit: "3rdparty/demo_forge" two folders
// above this library's own file, found when a copy is made. Lives as long
// as the process.
const TemplateTree& installed_template_tree();

}  // namespace zorv::api::demo_forge

#endif  // ZORV_API_DEMO_FORGE_TEMPLATE_TREE_H_
