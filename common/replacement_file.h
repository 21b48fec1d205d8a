// ReplacementFile: writes a file so that it appears whole or not at all.
// The bytes go to a new temporary file beside the target; commit() flushes
// it to disk and renames it over the target, so the target is always either
// the old file or the complete new one. A temporary file that was never
// committed is removed when the object goes away.
//
// Where the file system can make a file without a name (O_TMPFILE), the
// temporary file gets a name only at commit, so a writer that is killed
// leaves nothing behind. Elsewhere it is named ".<target name>.<n>.tmp" and
// locked while its writer lives (common/temporary_names.h); each new
// ReplacementFile for the same target removes such files that no one holds
// any more.
#ifndef ZORV_COMMON_REPLACEMENT_FILE_H_
#define ZORV_COMMON_REPLACEMENT_FILE_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zorv {

class ReplacementFile {
 public:
  // Creates the temporary file beside `target`; `what` names the file in
  // errors ("cannot create <what>", "cannot write <what>"). Throws
  // filesystem_error naming `target` when no temporary file can be made.
  ReplacementFile(std::filesystem::path target, std::string what);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Appends `bytes`. Throws filesystem_error naming the target on failure.
  void write(std::string_view bytes);

  // Appends the whole content of `source`, copied inside the kernel where
  // the file systems allow it and through a buffer where they do not.
  // Returns the number of bytes appended. Throws filesystem_error naming
  // `source` when it cannot be opened or read, and naming the target when
  // writing fails.
  uint64_t append_file(const std::filesystem::path& source);

  // Whether commit waits for the bytes to reach the disk. kNo still
  // replaces the target whole, but after a system crash the new file may
  // be empty: for files that are part of a larger output written without
  // syncing, where one fsync buys nothing.
  enum class Sync { kYes, kNo };

  // Flushes the file to disk (unless `sync` is kNo), closes it and renames
  // it over the target. Throws filesystem_error naming the target on
  // failure; the target is then unchanged.
  //
  // When `meanwhile` is given, it is called on the calling thread, while
  // the file is flushed on another, with a path through which the complete
  // file can be opened for reading (valid during the call only). What it
  // throws is thrown on once the flush has ended; the target is then
  // unchanged.
  void commit(Sync sync = Sync::kYes,
              const std::function<void(const std::filesystem::path&)>&
                  meanwhile = {});

 private:
  // Links the unnamed file under a temporary name in temp_. Throws
  // filesystem_error naming the target on failure.
  void give_name();
  [[noreturn]] void fail(int error);

  std::filesystem::path target_;
  std::string what_;
  std::string prefix_;          // of temporary names: ".<target name>."
  std::filesystem::path temp_;  // empty while the file has no name
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace zorv

#endif  // ZORV_COMMON_REPLACEMENT_FILE_H_
