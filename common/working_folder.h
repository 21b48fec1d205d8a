// WorkingFolderSwitch: makes a folder the process's working folder for the
// object's lifetime, and goes back to the folder that was current before,
// whatever happens meanwhile (the old folder is held open, so it is found
// again even when it was renamed). The working folder belongs to the whole
// process: no other thread may rely on it meanwhile.
#ifndef ZORV_COMMON_WORKING_FOLDER_H_
#define ZORV_COMMON_WORKING_FOLDER_H_

#include <filesystem>
#include <string>

namespace zorv {

class WorkingFolderSwitch {
 public:
  // Enters `folder`. `what` names it in errors ("cannot enter <what>").
  // Throws filesystem_error with the system's reason when the current
  // folder cannot be held or `folder` cannot be entered; nothing has
  // changed then.
  explicit WorkingFolderSwitch(const std::filesystem::path& folder,
                               const std::string& what = "the folder");
  ~WorkingFolderSwitch();
  WorkingFolderSwitch(const WorkingFolderSwitch&) = delete;
  WorkingFolderSwitch& operator=(const WorkingFolderSwitch&) = delete;

 private:
  int saved_;  // the folder that was current, held open
};

}  // namespace zorv

#endif  // ZORV_COMMON_WORKING_FOLDER_H_
