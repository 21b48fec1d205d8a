// errno turned into the error the file-system calls of the standard library
// throw, so that every failed system call reads alike.
#ifndef ZORV_COMMON_ERRNO_ERROR_H_
#define ZORV_COMMON_ERRNO_ERROR_H_

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace zorv {

// A filesystem_error naming `what`, `path` and the reason for `error`, an
// errno value; 0 counts as EIO, so that a failure never reads as success.
inline std::filesystem::filesystem_error errno_error(
    const std::string& what, const std::filesystem::path& path, int error) {
  return std::filesystem::filesystem_error(
      what, path, std::error_code(error != 0 ? error : EIO,
                                  std::generic_category()));
}

// Throws errno_error with the current errno.
[[noreturn]] inline void throw_errno(const std::string& what,
                                     const std::filesystem::path& path) {
  throw errno_error(what, path, errno);
}

}  // namespace zorv

#endif  // ZORV_COMMON_ERRNO_ERROR_H_
