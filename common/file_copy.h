// Copying the bytes of one open file into another.
#ifndef ZORV_COMMON_FILE_COPY_H_
#define ZORV_COMMON_FILE_COPY_H_

#include <cstdint>
#include <filesystem>
#include <string>

namespace zorv {

// Appends what is left of the open file `in` to the open file `out`, inside
// the kernel where the file systems allow it and through a buffer where
// they do not; returns the number of bytes copied. A failed read throws
// filesystem_error "cannot read" naming `source`; a failed write throws
// filesystem_error `write_what` naming `target`.
uint64_t copy_contents(int in, int out, const std::filesystem::path& source,
                       const std::filesystem::path& target,
                       const std::string& write_what);

}  // namespace zorv

#endif  // ZORV_COMMON_FILE_COPY_H_
