#include "common/working_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"

namespace zorv {

WorkingFolderSwitch::WorkingFolderSwitch(const std::filesystem::path& folder,
                                         const std::string& what) {
  saved_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (saved_ < 0) throw_errno("cannot hold the working folder", ".");
  if (::chdir(folder.c_str()) != 0) {
    const int error = errno;
    ::close(saved_);
    throw errno_error("cannot enter " + what, folder, error);
  }
}

WorkingFolderSwitch::~WorkingFolderSwitch() {
  if (::fchdir(saved_) != 0) {
    // The old folder is held open, so going back fails only when the
    // system refuses it; nothing sensible remains to be done then.
  }
  ::close(saved_);
}

}  // namespace zorv
