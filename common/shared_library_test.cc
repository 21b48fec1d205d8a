/*
 * Runs symbol lookup against the real dynamic loader: one test calls a function found in libc and
 * locates the folder of code linked into the test program, the other provokes three failures and
 * compares their messages, which error_of turns from exceptions into strings.
 */
#include "common/shared_library.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/scoped_temp_dir.h"

namespace zorv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A lookup that succeeds gives "no error", so a failure case that unexpectedly loads is caught by
// its text.
std::string error_of(const std::filesystem::path& file, const char* symbol) {
  try {
    library_symbol(file, symbol);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(SharedLibraryTest, FindsASymbolAndTheFolderOfTheCodeThatHoldsIt) {
  const auto labs = reinterpret_cast<long (*)(long)>(
      library_symbol("libc.so.6", "labs"));
  EXPECT_EQ(labs(-3), 3);
  // error_of is compiled into the test program, so its folder must be the executable's; canonical
  // paths keep symlinks from making equal folders differ.
  EXPECT_EQ(std::filesystem::canonical(
                folder_of(reinterpret_cast<const void*>(&error_of))),
            std::filesystem::canonical("/proc/self/exe").parent_path());
}

// Each failure names the library and gives the dynamic loader's reason.
TEST(SharedLibraryTest, FailuresNameTheLibraryAndTheReason) {
  ScopedTempDir dir;
  const std::filesystem::path missing = dir.path() / "libmissing.so";
  const std::filesystem::path text =
      dir.write("libtext.so", std::string(4096, 'x'));
  const struct {
    std::filesystem::path file;
    const char* symbol;
    std::string start;
    std::string reason;
  } cases[] = {
      {missing, "f", "cannot load library '" + missing.string() + "': ",
       "No such file or directory"},
      {text, "f",
       "cannot load library '" + text.string() + "': ", "invalid ELF header"},
      {"libc.so.6", "zorv_no_such_symbol",
       "library 'libc.so.6' has no symbol 'zorv_no_such_symbol': ",
       "undefined symbol: zorv_no_such_symbol"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(c.file, c.symbol);
    EXPECT_THAT(error, StartsWith(c.start));
    EXPECT_THAT(error, HasSubstr(c.reason));
  }
}

}  // namespace
}  // namespace zorv
