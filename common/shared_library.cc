#include "common/shared_library.h"

#include <dlfcn.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/paths.h"

namespace zorv {

namespace {

// The dynamic loader's reason for its last failure.
std::string loader_reason() {
  const char* reason = ::dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

std::filesystem::path folder_of(const void* code) {
  Dl_info info{};
  if (::dladdr(code, &info) == 0 || info.dli_fname == nullptr) {
    throw Error(
        "cannot find the folder of this library: the dynamic loader knows "
        "no file holding its code");
  }
  // The program itself is named as it was started, which a search of PATH
  // leaves without a folder.
  const std::string_view file = info.dli_fname;
  if (file.find('/') == std::string_view::npos) {
    return std::filesystem::canonical("/proc/self/exe").parent_path();
  }
  return std::filesystem::absolute(file).parent_path();
}

void* library_symbol(const std::filesystem::path& file, const char* symbol) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw Error("cannot load library " + quoted(file) + ": " + loader_reason());
  }
  ::dlerror();  // clears an older failure: the reason below is dlsym's
  void* entry = ::dlsym(handle, symbol);
  if (entry == nullptr) {
    throw Error("library " + quoted(file) + " has no symbol '" + symbol +
                "': " + loader_reason());
  }
  return entry;
}

}  // namespace zorv
