// Reading a whole file into memory, safely: only regular files are read
// (a device such as /dev/zero would never end, a FIFO would wait for a
// writer), and only up to a size the caller sets.
#ifndef ZORV_COMMON_WHOLE_FILE_H_
#define ZORV_COMMON_WHOLE_FILE_H_

#include <cstddef>
#include <string>

namespace zorv {

// The bytes of the regular file `path`. `what` names the file in errors
// ("cannot read <what>"). Throws filesystem_error with the system's reason
// when the file cannot be opened or read, and FormatError naming the file
// when it is not a regular file or holds more than `max_bytes` bytes
// (checked before anything is read).
std::string read_whole_file(const std::string& path, const std::string& what,
                            size_t max_bytes);

}  // namespace zorv

#endif  // ZORV_COMMON_WHOLE_FILE_H_
