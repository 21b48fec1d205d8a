// Temporary entries beside a file or folder being replaced: named
// "<prefix><n>.tmp" (n a decimal number) in the same folder, and locked
// (flock) by their writer for as long as it lives, so that an entry left
// by a writer that was killed can be told from one still being written.
#ifndef ZORV_COMMON_TEMPORARY_NAMES_H_
#define ZORV_COMMON_TEMPORARY_NAMES_H_

#include <filesystem>
#include <string>

namespace zorv {

// ".<name>." for the temporaries of `target`, the name cut short where
// needed so that a whole temporary name fits in a folder entry.
std::string temporary_prefix(const std::filesystem::path& target);

// "<folder>/<prefix><random n>.tmp".
std::filesystem::path temporary_name(const std::filesystem::path& folder,
                                     const std::string& prefix);

// Held while a writer makes and locks its temporary entry in `folder`. On
// construction, removes the entries "<prefix><n>.tmp" of the folder that
// no one holds locked (a folder with all it holds), unless someone else is
// making or cleaning a temporary there, or the folder is itself a live
// temporary. Removal and locking are best effort: where the folder cannot
// be opened or locked, nothing is removed.
class TemporaryFolderLock {
 public:
  TemporaryFolderLock(const std::filesystem::path& folder,
                      const std::string& prefix);
  ~TemporaryFolderLock();
  TemporaryFolderLock(const TemporaryFolderLock&) = delete;
  TemporaryFolderLock& operator=(const TemporaryFolderLock&) = delete;

 private:
  int fd_;
};

// Locks the open entry `fd` as a live temporary; false when the lock
// cannot be taken.
bool lock_temporary(int fd);

}  // namespace zorv

#endif  // ZORV_COMMON_TEMPORARY_NAMES_H_
