// Reads and writes that go on through short transfers and interruptions:
// positioned reads until the bytes asked for or the file's end, and writes
// of every byte given.
#ifndef ZORV_COMMON_READ_AT_H_
#define ZORV_COMMON_READ_AT_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorv {

// Reads up to `size` bytes at `offset` of the open file `fd` into `out`,
// through short reads and interruptions; returns how many there were before
// the end of the file. Throws filesystem_error `what` naming `file` when a
// read fails.
size_t read_at(int fd, void* out, size_t size, uint64_t offset,
               const std::string& what, const std::filesystem::path& file);

// Writes all of `bytes` at the current position of the open file `fd`.
// Throws filesystem_error `what` naming `file` when a write fails.
void write_all(int fd, std::string_view bytes, const std::string& what,
               const std::filesystem::path& file);

}  // namespace zorv

#endif  // ZORV_COMMON_READ_AT_H_
